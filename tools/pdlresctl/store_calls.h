/* The configuration store's six calls as pdlresctl makes them, in types of
 * the tool's own.  store_calls.c, the one file that sees the store's
 * header, keeps the store's handle, the run's status word and the record a
 * get fills; the tool sees a record only as a pdl_record pointer.
 *
 * A store that writes more than the 32-bit status word, at any call, ends
 * the run there: the process exits with -1 and the store is not called
 * again. */
#ifndef PDLRESCTL_STORE_CALLS_H_
#define PDLRESCTL_STORE_CALLS_H_

#ifdef __cplusplus
extern "C" {
#endif

/* A value record of the store: the one a get filled, or one an encode
 * made. */
typedef struct pdl_record pdl_record;

/* QV_OpenFile(mode, path, &status), the status word set to 0 first.
 * Non-zero when the status word is 0 afterwards. */
int pdl_store_open(char *mode, char *path);

/* QV_GetValue(handle, section, key, &record, &status), into the tool's one
 * record.  That record, or NULL when the get returns 0. */
pdl_record *pdl_store_get(char *section, char *key);

/* The record's text: its second member. */
char *pdl_record_text(pdl_record *record);

/* QV_EncodeString(text, &status): the new record, as the store gave it. */
pdl_record *pdl_store_encode(char *text);

/* QV_PutValue(handle, section, key, encoded, &status): non-zero when it
 * succeeded. */
int pdl_store_put(char *section, char *key, pdl_record *encoded);

/* QV_FreeVal(record, &status); its result is not used. */
void pdl_store_free(pdl_record *record);

/* QV_CloseFile(handle, &status): non-zero when the file was closed with
 * its changes in place. */
int pdl_store_close(void);

#ifdef __cplusplus
}
#endif

#endif /* PDLRESCTL_STORE_CALLS_H_ */
