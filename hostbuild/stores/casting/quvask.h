/* A store header whose operations are function-like macros that cast each
 * argument to the library's versioned entry points, as a library that
 * renamed them keeps its old callers compiling: any pointer passes as the
 * status word, so the header does not show the word's type to a compiler.
 * The entry points take an int, as its manual page says. */
#ifndef CASTING_QUVASK_H
#define CASTING_QUVASK_H

typedef struct qv2_file *QV2_FILE;
typedef int QV2_STATUS;

typedef struct qv2_value {
  int v_kind;
  char *v_text;
} QV2_VALUE;

QV2_FILE qv2_open(const char *, const char *, QV2_STATUS *);
int qv2_get(QV2_FILE, const char *, const char *, QV2_VALUE *, QV2_STATUS *);
QV2_VALUE *qv2_encode(const char *, QV2_STATUS *);
int qv2_put(QV2_FILE, const char *, const char *, QV2_VALUE *, QV2_STATUS *);
int qv2_free(QV2_VALUE *, QV2_STATUS *);
int qv2_close(QV2_FILE, QV2_STATUS *);

#define QV_OpenFile(m, p, st) \
  qv2_open((const char *)(m), (const char *)(p), (QV2_STATUS *)(st))
#define QV_GetValue(f, s, k, v, st)                                   \
  qv2_get((QV2_FILE)(f), (const char *)(s), (const char *)(k),        \
          (QV2_VALUE *)(v), (QV2_STATUS *)(st))
#define QV_EncodeString(t, st) \
  qv2_encode((const char *)(t), (QV2_STATUS *)(st))
#define QV_PutValue(f, s, k, v, st)                                   \
  qv2_put((QV2_FILE)(f), (const char *)(s), (const char *)(k),        \
          (QV2_VALUE *)(v), (QV2_STATUS *)(st))
#define QV_FreeVal(v, st) qv2_free((QV2_VALUE *)(v), (QV2_STATUS *)(st))
#define QV_CloseFile(f, st) qv2_close((QV2_FILE)(f), (QV2_STATUS *)(st))

#endif
