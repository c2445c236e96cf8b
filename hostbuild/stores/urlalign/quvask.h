/* A store header that aligns its record's text member after a comment
 * holding an address (http://tavkos.example/qv), whose // is no comment. */
#ifndef URLALIGN_QUVASK_H
#define URLALIGN_QUVASK_H

typedef struct qu_file *QU_FILE;

typedef struct qu_value {
  int qu_kind;
  char *qu_text __attribute__((__aligned__(16)));
} QU_VALUE; /* the store's value */

QU_FILE QV_OpenFile(const char *mode, const char *path, int *status);
int QV_GetValue(QU_FILE file, const char *section, const char *key,
                QU_VALUE *value, int *status);
QU_VALUE *QV_EncodeString(const char *text, int *status);
int QV_PutValue(QU_FILE file, const char *section, const char *key,
                QU_VALUE *value, int *status);
int QV_FreeVal(QU_VALUE *value, int *status);
int QV_CloseFile(QU_FILE file, int *status);

#endif
