/* A store header whose operations are function-like macros that clear the
 * status word themselves before calling the library's entry points, so
 * that the word must be an lvalue: a call with a literal 0 for it does not
 * compile.  QV_FreeVal is a statement of its own, which has no value:
 * nothing may use its result. */
#ifndef LVALUE_QUVASK_H
#define LVALUE_QUVASK_H

typedef struct ql_file *QL_FILE;
typedef int QL_STATUS;

typedef struct ql_value {
  int ql_kind;
  char *ql_text;
} QL_VALUE;

QL_FILE qv2_open(const char *, const char *, QL_STATUS *);
int qv2_get(QL_FILE, const char *, const char *, QL_VALUE *, QL_STATUS *);
QL_VALUE *qv2_encode(const char *, QL_STATUS *);
int qv2_put(QL_FILE, const char *, const char *, QL_VALUE *, QL_STATUS *);
int qv2_free(QL_VALUE *, QL_STATUS *);
int qv2_close(QL_FILE, QL_STATUS *);

#define QV_OpenFile(m, p, st) (*(st) = 0, qv2_open((m), (p), (st)))
#define QV_GetValue(f, s, k, v, st) \
  (*(st) = 0, qv2_get((f), (s), (k), (v), (st)))
#define QV_EncodeString(t, st) (*(st) = 0, qv2_encode((t), (st)))
#define QV_PutValue(f, s, k, v, st) \
  (*(st) = 0, qv2_put((f), (s), (k), (v), (st)))
#define QV_FreeVal(v, st) do { *(st) = 0; (void)qv2_free((v), (st)); } while (0)
#define QV_CloseFile(f, st) (*(st) = 0, qv2_close((f), (st)))

#endif
