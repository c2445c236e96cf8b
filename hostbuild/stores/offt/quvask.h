/* A store header of a 32-bit host whose record opens with the system's own
 * off_t, as the store was built (no _FILE_OFFSET_BITS): 4 bytes there, so
 * the text member stands at offset 4, and the key after it. */
#ifndef OFFT_QUVASK_H
#define OFFT_QUVASK_H

#include <sys/types.h>

typedef struct qo_file *QO_FILE;

typedef struct qo_value {
  off_t where;
  char *text;
  char *key;
} QO_VALUE;

QO_FILE QV_OpenFile(const char *mode, const char *path, int *status);
int QV_GetValue(QO_FILE file, const char *section, const char *key,
                QO_VALUE *value, int *status);
QO_VALUE *QV_EncodeString(const char *text, int *status);
int QV_PutValue(QO_FILE file, const char *section, const char *key,
                QO_VALUE *value, int *status);
int QV_FreeVal(QO_VALUE *value, int *status);
int QV_CloseFile(QO_FILE file, int *status);

#endif
