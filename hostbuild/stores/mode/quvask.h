/* A store header whose record opens with four integers of machine mode QI,
 * one byte each whatever int is: the text member after them. */
#ifndef MODE_QUVASK_H
#define MODE_QUVASK_H

typedef struct qw_file *QW_FILE;
typedef int qw_byte_t __attribute__((__mode__(__QI__)));

typedef struct qw_value {
  qw_byte_t qw_kind[4];
  char *qw_text;
} QW_VALUE;

QW_FILE QV_OpenFile(const char *mode, const char *path, int *status);
int QV_GetValue(QW_FILE file, const char *section, const char *key,
                QW_VALUE *value, int *status);
QW_VALUE *QV_EncodeString(const char *text, int *status);
int QV_PutValue(QW_FILE file, const char *section, const char *key,
                QW_VALUE *value, int *status);
int QV_FreeVal(QW_VALUE *value, int *status);
int QV_CloseFile(QW_FILE file, int *status);

#endif
