/* A store header that packs its record by the packed attribute written
 * after the struct's body, before the typedef's name: the text member at
 * offset 1. */
#ifndef ATTRAFTER_QUVASK_H
#define ATTRAFTER_QUVASK_H

typedef void *QB_FILE;

typedef struct {
  unsigned char qb_kind;
  char *qb_text;
} __attribute__ ((__packed__)) QB_VALUE;

QB_FILE QV_OpenFile(char *mode, char *path, unsigned *status);
int QV_GetValue(QB_FILE file, char *section, char *key, QB_VALUE *value,
                unsigned *status);
QB_VALUE *QV_EncodeString(char *text, unsigned *status);
int QV_PutValue(QB_FILE file, char *section, char *key, QB_VALUE *value,
                unsigned *status);
int QV_FreeVal(QB_VALUE *value, unsigned *status);
int QV_CloseFile(QB_FILE file, unsigned *status);

#endif
