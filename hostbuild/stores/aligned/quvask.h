/* A store header that aligns its record's text member to 16 bytes by an
 * attribute on the member: the member at offset 16, past where its type
 * alone would put it. */
#ifndef ALIGNED_QUVASK_H
#define ALIGNED_QUVASK_H

typedef struct qg_file *QG_FILE;

typedef struct qg_value {
  int qg_kind;
  char *qg_text __attribute__((__aligned__(16)));
} QG_VALUE;

QG_FILE QV_OpenFile(const char *mode, const char *path, int *status);
int QV_GetValue(QG_FILE file, const char *section, const char *key,
                QG_VALUE *value, int *status);
QG_VALUE *QV_EncodeString(const char *text, int *status);
int QV_PutValue(QG_FILE file, const char *section, const char *key,
                QG_VALUE *value, int *status);
int QV_FreeVal(QG_VALUE *value, int *status);
int QV_CloseFile(QG_FILE file, int *status);

#endif
