/* A store header that packs its records to 2 bytes and leaves the pragma
 * in force at its end, as some headers of the time did: the text member
 * stands at offset 2, where only a compiler that packs the record looks
 * for it. */
#ifndef PACKED_QUVASK_H
#define PACKED_QUVASK_H

#pragma pack(2)

typedef struct qv_pfile *QV_PFILE;

typedef struct qv_pvalue {
  char pv_kind;
  char *pv_text;
  long pv_length;
} QV_PVALUE;

QV_PFILE QV_OpenFile(const char *mode, const char *path, int *status);
int QV_GetValue(QV_PFILE file, const char *section, const char *key,
                QV_PVALUE *value, int *status);
QV_PVALUE *QV_EncodeString(const char *text, int *status);
int QV_PutValue(QV_PFILE file, const char *section, const char *key,
                QV_PVALUE *value, int *status);
int QV_FreeVal(QV_PVALUE *value, int *status);
int QV_CloseFile(QV_PFILE file, int *status);

#endif
