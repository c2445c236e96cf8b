/* A store header whose record points to its text as unsigned char *: the
 * value's NUL-terminated text all the same. */
#ifndef UCHAR_QUVASK_H
#define UCHAR_QUVASK_H

typedef struct qv_conn *qv_conn_t;

typedef struct qv_datum {
  int type;
  unsigned char *text;
  int size;
} qv_datum_t;

qv_conn_t QV_OpenFile(const char *mode, const char *path, int *status);
int QV_GetValue(qv_conn_t conn, const char *section, const char *key,
                qv_datum_t *value, int *status);
qv_datum_t *QV_EncodeString(const char *text, int *status);
int QV_PutValue(qv_conn_t conn, const char *section, const char *key,
                qv_datum_t *value, int *status);
int QV_FreeVal(qv_datum_t *value, int *status);
int QV_CloseFile(qv_conn_t conn, int *status);

#endif
