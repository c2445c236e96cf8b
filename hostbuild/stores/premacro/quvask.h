/* A store header that uses a macro of another header of the store's own,
 * which it does not include: its manual page says to include <qvpre.h>
 * first (--with-pre-includes=qvpre.h), and that packs the text member. */
#ifndef PREMACRO_QUVASK_H
#define PREMACRO_QUVASK_H

typedef struct qe_file *QE_FILE;

typedef struct qe_value {
  char qe_kind;
  char *qe_text QE_PACKED;
} QE_VALUE;

QE_FILE QV_OpenFile(const char *mode, const char *path, int *status);
int QV_GetValue(QE_FILE file, const char *section, const char *key,
                QE_VALUE *value, int *status);
QE_VALUE *QV_EncodeString(const char *text, int *status);
int QV_PutValue(QE_FILE file, const char *section, const char *key,
                QE_VALUE *value, int *status);
int QV_FreeVal(QE_VALUE *value, int *status);
int QV_CloseFile(QE_FILE file, int *status);

#endif
