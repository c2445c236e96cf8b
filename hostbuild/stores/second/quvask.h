/* A store header whose record keeps the value's text in its second member,
 * data, and has a third member named text (the store's own copy of the
 * value as written in the file): a name alone does not tell which holds
 * the value. */
#ifndef SECOND_QUVASK_H
#define SECOND_QUVASK_H

typedef struct qs_file *QS_FILE;

typedef struct qs_value {
  int tag;
  char *data;
  char *text;
} QS_VALUE;

QS_FILE QV_OpenFile(const char *mode, const char *path, int *status);
int QV_GetValue(QS_FILE file, const char *section, const char *key,
                QS_VALUE *value, int *status);
QS_VALUE *QV_EncodeString(const char *text, int *status);
int QV_PutValue(QS_FILE file, const char *section, const char *key,
                QS_VALUE *value, int *status);
int QV_FreeVal(QS_VALUE *value, int *status);
int QV_CloseFile(QS_FILE file, int *status);

#endif
