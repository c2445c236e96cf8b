/* A store header in the old style: declarations without prototypes, so
 * nothing says what the status word is (the tool passes a 32-bit integer),
 * and the record a struct declared by its tag alone. */
#ifndef KR_QUVASK_H
#define KR_QUVASK_H

struct qv_file;

struct qv_value {
  int kind;
  char *text;
};

struct qv_file *QV_OpenFile();
int QV_GetValue();
struct qv_value *QV_EncodeString();
int QV_PutValue();
int QV_FreeVal();
int QV_CloseFile();

#endif
