/* A store header unlike the bundled one in every way the tool must
 * tolerate: other type names, a void * handle, a record with another first
 * member and more members after the text, non-const text parameters, a
 * plain int status word, and no C++ guards. */
#ifndef RENAMED_QUVASK_H
#define RENAMED_QUVASK_H

typedef void *CfgHandle;

typedef struct CfgRecord {
  long rec_tag;
  char *rec_text;
  unsigned rec_flags;
  double rec_stamp;
} CfgRecord;

CfgHandle QV_OpenFile(char *mode, char *path, int *status);
int QV_GetValue(CfgHandle file, char *section, char *key, CfgRecord *value,
                int *status);
CfgRecord *QV_EncodeString(char *text, int *status);
int QV_PutValue(CfgHandle file, char *section, char *key, CfgRecord *value,
                int *status);
int QV_FreeVal(CfgRecord *value, int *status);
int QV_CloseFile(CfgHandle file, int *status);

#endif
