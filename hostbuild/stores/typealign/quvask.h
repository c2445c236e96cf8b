/* A store header whose text member's type is aligned to 1 on its typedef,
 * which (unlike the attribute on a member) lowers the alignment: the text
 * member at offset 1. */
#ifndef TYPEALIGN_QUVASK_H
#define TYPEALIGN_QUVASK_H

typedef struct qt_file *QT_FILE;
typedef char *qt_text_t __attribute__((aligned(1)));

typedef struct qt_value {
  char qt_kind;
  qt_text_t qt_text;
} QT_VALUE;

QT_FILE QV_OpenFile(const char *mode, const char *path, int *status);
int QV_GetValue(QT_FILE file, const char *section, const char *key,
                QT_VALUE *value, int *status);
QT_VALUE *QV_EncodeString(const char *text, int *status);
int QV_PutValue(QT_FILE file, const char *section, const char *key,
                QT_VALUE *value, int *status);
int QV_FreeVal(QT_VALUE *value, int *status);
int QV_CloseFile(QT_FILE file, int *status);

#endif
