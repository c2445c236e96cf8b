/* A store header of an older style with short common names: a status type
 * named status, a handle type named file, counters named got and held, and
 * its own NULL, a null char pointer. */
#ifndef SHORTNAMES_QUVASK_H
#define SHORTNAMES_QUVASK_H

typedef int status;
typedef struct qn_file *file;

typedef struct qn_value {
  char kind;
  char *text;
} value;

extern long got;  /* values read since the store was loaded */
extern long held; /* records not yet freed */

#undef NULL
#define NULL ((char *)0)

file QV_OpenFile(char *mode, char *path, status *st);
int QV_GetValue(file f, char *section, char *key, value *v, status *st);
value *QV_EncodeString(char *text, status *st);
int QV_PutValue(file f, char *section, char *key, value *v, status *st);
int QV_FreeVal(value *v, status *st);
int QV_CloseFile(file f, status *st);

#endif
