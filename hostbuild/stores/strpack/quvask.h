/* A store header that packs its record after a string holding a comment's
 * opening (the files the store reads), which only a reader that knows
 * strings from comments sees through. */
#ifndef STRPACK_QUVASK_H
#define STRPACK_QUVASK_H

#define QS_CONFIG_FILES "/opt/TAVkos/configuration/*.config"

typedef struct qs_file *QS_FILE;
typedef struct __attribute__((packed)) qs_value {
  char qs_kind;
  char *qs_text;
} QS_VALUE; /* a value: the store's kind byte, then the text */

QS_FILE QV_OpenFile(const char *mode, const char *path, int *status);
int QV_GetValue(QS_FILE file, const char *section, const char *key,
                QS_VALUE *value, int *status);
QS_VALUE *QV_EncodeString(const char *text, int *status);
int QV_PutValue(QS_FILE file, const char *section, const char *key,
                QS_VALUE *value, int *status);
int QV_FreeVal(QS_VALUE *value, int *status);
int QV_CloseFile(QS_FILE file, int *status);

#endif
