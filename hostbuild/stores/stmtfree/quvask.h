/* A store header whose QV_FreeVal is a statement of its own, a macro over
 * the store's entry point that has no value: nothing may use its result. */
#ifndef STMTFREE_QUVASK_H
#define STMTFREE_QUVASK_H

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

#define QV_OpenFile qv2_open
#define QV_GetValue qv2_get
#define QV_EncodeString qv2_encode
#define QV_PutValue qv2_put
#define QV_FreeVal(v, st) do { (void)qv2_free(v, st); } while (0)
#define QV_CloseFile qv2_close

#endif
