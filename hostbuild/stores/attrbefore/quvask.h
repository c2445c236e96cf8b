/* A store header that packs its record by the packed attribute written on
 * the struct before its body: the text member at offset 1, where only a
 * compiler that honours the attribute looks for it. */
#ifndef ATTRBEFORE_QUVASK_H
#define ATTRBEFORE_QUVASK_H

typedef struct qa_file *QA_FILE;

typedef struct __attribute__((packed)) qa_value {
  char qa_kind;
  char *qa_text;
  int qa_length;
} QA_VALUE;

QA_FILE QV_OpenFile(const char *mode, const char *path, int *status);
int QV_GetValue(QA_FILE file, const char *section, const char *key,
                QA_VALUE *value, int *status);
QA_VALUE *QV_EncodeString(const char *text, int *status);
int QV_PutValue(QA_FILE file, const char *section, const char *key,
                QA_VALUE *value, int *status);
int QV_FreeVal(QA_VALUE *value, int *status);
int QV_CloseFile(QA_FILE file, int *status);

#endif
