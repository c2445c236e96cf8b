/* A store header whose operations take the status word as void *: any
 * pointer is taken, so the header does not show the word's type to a
 * compiler; it names it for the reader (QV_STATUS, an int). */
#ifndef VOIDP_QUVASK_H
#define VOIDP_QUVASK_H

typedef void *QV_FILE;
typedef int QV_STATUS; /* what the last argument of each operation points to */

typedef struct {
  void *v_owner;
  char *v_text;
} QV_VAL;

QV_FILE QV_OpenFile(const char *mode, const char *path, void *status);
int QV_GetValue(QV_FILE file, const char *section, const char *key,
                QV_VAL *value, void *status);
QV_VAL *QV_EncodeString(const char *text, void *status);
int QV_PutValue(QV_FILE file, const char *section, const char *key,
                QV_VAL *value, void *status);
int QV_FreeVal(QV_VAL *value, void *status);
int QV_CloseFile(QV_FILE file, void *status);

#endif
