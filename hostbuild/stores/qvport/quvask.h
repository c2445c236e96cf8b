/* A store header whose record is packed by a macro of another header of
 * the store's own, installed beside it: nothing in this file's own text
 * says that the text member stands at offset 2. */
#ifndef QVPORT_QUVASK_H
#define QVPORT_QUVASK_H

#include <qvport.h>

typedef struct qp_file *QP_FILE;

typedef struct qp_value {
  short qp_kind;
  char *qp_text;
} QVPORT_PACKED QP_VALUE;

QP_FILE QV_OpenFile(const char *mode, const char *path, int *status);
int QV_GetValue(QP_FILE file, const char *section, const char *key,
                QP_VALUE *value, int *status);
QP_VALUE *QV_EncodeString(const char *text, int *status);
int QV_PutValue(QP_FILE file, const char *section, const char *key,
                QP_VALUE *value, int *status);
int QV_FreeVal(QP_VALUE *value, int *status);
int QV_CloseFile(QP_FILE file, int *status);

#endif
