/* A store header that packs only its record's text member, by the packed
 * attribute on the member: the member at offset 1, the struct otherwise
 * laid out as usual. */
#ifndef ATTRMEMBER_QUVASK_H
#define ATTRMEMBER_QUVASK_H

typedef struct qm_file *QM_FILE;

typedef struct qm_value {
  char qm_kind;
  char *qm_text __attribute__((packed));
  long qm_length;
} QM_VALUE;

QM_FILE QV_OpenFile(const char *mode, const char *path, int *status);
int QV_GetValue(QM_FILE file, const char *section, const char *key,
                QM_VALUE *value, int *status);
QM_VALUE *QV_EncodeString(const char *text, int *status);
int QV_PutValue(QM_FILE file, const char *section, const char *key,
                QM_VALUE *value, int *status);
int QV_FreeVal(QM_VALUE *value, int *status);
int QV_CloseFile(QM_FILE file, int *status);

#endif
