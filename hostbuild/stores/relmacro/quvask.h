/* A store header whose record is packed by a macro of a header that one
 * of the store's own headers includes beside itself (qv/qvdefs.h includes
 * "qvpack.h", which is qv/qvpack.h). */
#ifndef RELMACRO_QUVASK_H
#define RELMACRO_QUVASK_H

#include "qv/qvdefs.h"

typedef struct qr_file *QR_FILE;

typedef struct qr_value {
  QR_KIND qr_kind;
  char *qr_text;
} QV_PACKED QR_VALUE;

QR_FILE QV_OpenFile(const char *mode, const char *path, int *status);
int QV_GetValue(QR_FILE file, const char *section, const char *key,
                QR_VALUE *value, int *status);
QR_VALUE *QV_EncodeString(const char *text, int *status);
int QV_PutValue(QR_FILE file, const char *section, const char *key,
                QR_VALUE *value, int *status);
int QV_FreeVal(QR_VALUE *value, int *status);
int QV_CloseFile(QR_FILE file, int *status);

#endif
