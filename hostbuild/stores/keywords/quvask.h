/* A store header written for a C compiler alone: parameters and a member
 * named with C++ keywords, C99 restrict, an integer handle as wide as a
 * pointer, and a status word that is an enum of 4 bytes. */
#ifndef KEYWORDS_QUVASK_H
#define KEYWORDS_QUVASK_H

#include <stdint.h>

typedef intptr_t QV_HANDLE;

typedef enum {
  QV_STATUS_OK = 0,
  QV_STATUS_FAILED = 1,
  QV_STATUS_LAST = 0x7fffffff
} QV_STATUS;

typedef struct qv_value {
  unsigned char class[4];
  char *text;
} QV_VALUE;

QV_HANDLE QV_OpenFile(const char *restrict new, const char *restrict class,
                      QV_STATUS *restrict this);
int QV_GetValue(QV_HANDLE this, const char *restrict class,
                const char *restrict template, QV_VALUE *restrict new,
                QV_STATUS *restrict delete);
QV_VALUE *QV_EncodeString(const char *restrict typename,
                          QV_STATUS *restrict operator);
int QV_PutValue(QV_HANDLE this, const char *restrict class,
                const char *restrict private, QV_VALUE *restrict new,
                QV_STATUS *restrict throw);
int QV_FreeVal(QV_VALUE *restrict delete, QV_STATUS *restrict catch);
int QV_CloseFile(QV_HANDLE this, QV_STATUS *restrict virtual);

#endif
