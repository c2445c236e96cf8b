/* A store header for a shared library: a handle to an incomplete struct,
 * a record whose first member is a pointer, and a status word that is a
 * long where long has 32 bits. */
#ifndef SHARED_QUVASK_H
#define SHARED_QUVASK_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qv_session *QVSESSION;

typedef struct {
  void *owner;
  char *value;
  size_t length;
} QVVALUE;

#if LONG_MAX == 2147483647L
typedef long QVSTATUS;
#else
typedef int32_t QVSTATUS;
#endif

QVSESSION QV_OpenFile(const char *mode, const char *path, QVSTATUS *status);
long QV_GetValue(QVSESSION file, const char *section, const char *key,
                 QVVALUE *value, QVSTATUS *status);
QVVALUE *QV_EncodeString(const char *text, QVSTATUS *status);
long QV_PutValue(QVSESSION file, const char *section, const char *key,
                 QVVALUE *value, QVSTATUS *status);
long QV_FreeVal(QVVALUE *value, QVSTATUS *status);
long QV_CloseFile(QVSESSION file, QVSTATUS *status);

#ifdef __cplusplus
}
#endif

#endif
