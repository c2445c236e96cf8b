/* A store header whose operations are macros for versioned symbols, some
 * object-like, some function-like; unnamed parameters; an unsigned status
 * word; C++ guards.  Its static library needs another one, libqvaux. */
#ifndef VERSIONED_QUVASK_H
#define VERSIONED_QUVASK_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void *qv_session_t;

typedef struct {
  unsigned short version;
  char *text;
  unsigned short length;
} qv_value_t;

#define QV_OpenFile QV_OpenFile_v2
#define QV_EncodeString QV_EncodeString_v2
#define QV_CloseFile QV_CloseFile_v2
#define QV_GetValue(f, s, k, v, st) qv_get_value_2(f, s, k, v, st)
#define QV_PutValue(f, s, k, v, st) qv_put_value_2(f, s, k, v, st)
#define QV_FreeVal(v, st) qv_free_val_2(v, st)

qv_session_t QV_OpenFile_v2(const char *, const char *, unsigned int *);
int qv_get_value_2(qv_session_t, const char *, const char *, qv_value_t *,
                   unsigned int *);
qv_value_t *QV_EncodeString_v2(const char *, unsigned int *);
int qv_put_value_2(qv_session_t, const char *, const char *, qv_value_t *,
                   unsigned int *);
int qv_free_val_2(qv_value_t *, unsigned int *);
int QV_CloseFile_v2(qv_session_t, unsigned int *);

#ifdef __cplusplus
}
#endif

#endif
