/* The configuration store's calls, compiled as C against the store's own
 * header, which belongs to a C library and was written for a C compiler.
 * This is the one file of pdlresctl that includes quvask.h.  Each wrapper
 * makes its store call once, with the arguments in the order the store
 * takes them; the handle, the run's one status word and the record a get
 * fills (the tool's own storage) live here.
 *
 * The store's types are taken from its declarations, not from their names,
 * as the configure found them and wrote them into store_types.h
 * (hostbuild/probe.sh):
 *   QUVASK_TYPEOF        the C compiler's typeof, if it has one: the handle
 *                        is what QV_OpenFile returns, the record what
 *                        QV_EncodeString returns a pointer to;
 *   QUVASK_HANDLE_TYPE,  those types by name, where the compiler has no
 *   QUVASK_RECORD_TYPE   typeof (each wins if given);
 *   QUVASK_STATUS_TYPE   the integer type the operations take a pointer to
 *                        for the status word;
 *   QUVASK_TEXT_MEMBER   the record's text member (after the first), a
 *                        pointer to char, unsigned char or signed char,
 *                        read through a cast.
 *
 * Compiled as the store was: with the C flags the administrator gives and
 * no definition of the build's own, so no feature-test macro (the host's
 * header may use the system's own types, caddr_t and u_int, which one
 * would hide, as a strict ISO mode would) and no _FILE_OFFSET_BITS (which
 * would widen an off_t in the store's record on a 32-bit host).  Every
 * name of this file's own at file scope begins with pdl_ (the header may
 * take any other), and a null pointer is written as a cast 0 (the header
 * may define NULL as it likes). */

#include "store_calls.h"

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
/* What a host's header may rely on being included before it: <sys/types.h>
 * and <stdio.h> (POSIX), then the headers QUVASK_PRE_INCLUDES names. */
#include <sys/types.h>
#include <stdio.h>
#include "store_includes.h"

#include "quvask.h"
/* A packing the header leaves in force ends with it: it is not this file's. */
#pragma pack()
#include "store_types.h"

#ifndef QUVASK_STATUS_TYPE
#error "name the status word's type: QUVASK_STATUS_TYPE"
#endif
#ifndef QUVASK_TEXT_MEMBER
#error "name the record's text member: QUVASK_TEXT_MEMBER"
#endif
typedef QUVASK_STATUS_TYPE pdl_status;
/* Typed operands for the typeof of a call, never evaluated: an operation
 * that is a macro may use its arguments as lvalues. */
extern char *pdl_typeof_text;
extern pdl_status *pdl_typeof_status;
#if defined(QUVASK_HANDLE_TYPE)
typedef QUVASK_HANDLE_TYPE pdl_handle;
#elif defined(QUVASK_TYPEOF)
typedef QUVASK_TYPEOF(QV_OpenFile(pdl_typeof_text, pdl_typeof_text,
                                  pdl_typeof_status)) pdl_handle;
#else
#error "name the store handle's type: QUVASK_HANDLE_TYPE"
#endif
#if defined(QUVASK_RECORD_TYPE)
typedef QUVASK_RECORD_TYPE pdl_store_record;
#elif defined(QUVASK_TYPEOF)
typedef QUVASK_TYPEOF(*QV_EncodeString(pdl_typeof_text, pdl_typeof_status))
    pdl_store_record;
#else
#error "name the value record's type: QUVASK_RECORD_TYPE"
#endif

/* What the tool relies on, checked as it is compiled: a negative array
 * size is the error, and the array's name says which promise is broken. */
typedef char the_status_word_must_be_an_integer[sizeof(~(pdl_status)0)];
typedef char the_status_word_must_be_a_32_bit_integer
    [sizeof(pdl_status) * CHAR_BIT == 32 ? 1 : -1];
typedef char the_store_handle_must_be_pointer_sized
    [sizeof(pdl_handle) == sizeof(void *) ? 1 : -1];
typedef char the_text_member_must_not_be_the_records_first
    [offsetof(pdl_store_record, QUVASK_TEXT_MEMBER) > 0 ? 1 : -1];
typedef char the_text_member_must_point_to_one_byte_characters
    [sizeof(*((pdl_store_record *)0)->QUVASK_TEXT_MEMBER) == 1 ? 1 : -1];

/* The run's status word, at the start of a zeroed block that is aligned
 * for any type.  The store must write a 32-bit word there; one that
 * writes a wider word (a long of 64 bits, say) leaves part of its code in
 * the bytes past the word, and on a big-endian host the part the tool
 * reads may then be 0 while the call failed.  No compile can see what the
 * library writes, so after every call the bytes past the word must still
 * be zero; if not, the run ends at once with -1, as after a failed open,
 * and the store is not called again.  A store that keeps to a 32-bit word
 * never writes them.  The block is the last member of the one object that
 * holds this file's state, so that nothing of the tool's lies directly
 * past it. */
union pdl_status_block {
  pdl_status word;
  unsigned char bytes[16];
  /* For the alignment of any type. */
  long double align_long_double;
  long long align_long_long;
  intmax_t align_intmax;
  void *align_pointer;
  void (*align_function)(void);
};
static struct {
  pdl_handle file;
  pdl_store_record got;
  union pdl_status_block status;
} pdl_state;
typedef char the_status_block_must_hold_16_bytes
    [sizeof pdl_state.status >= 16 && sizeof pdl_state.status.bytes >= 16
         ? 1 : -1];

/* Ends the run if the last store call wrote past the 32-bit status word. */
static void pdl_check_status_width(void) {
  /* Through volatile: the store wrote these bytes behind the compiler's
   * back. */
  const volatile unsigned char *bytes = pdl_state.status.bytes;
  size_t i;
  for (i = sizeof pdl_state.status.word; i < sizeof pdl_state.status.bytes;
       ++i) {
    if (bytes[i] != 0) exit(-1);
  }
}

/* A record pointer as the tool holds it, and back; through void *, which
 * any object pointer survives. */
static pdl_record *pdl_held(pdl_store_record *record) {
  return (pdl_record *)(void *)record;
}

static pdl_store_record *pdl_record_of(pdl_record *record) {
  return (pdl_store_record *)(void *)record;
}

int pdl_store_open(char *mode, char *path) {
  pdl_state.status.word = 0;
  pdl_state.file = QV_OpenFile(mode, path, &pdl_state.status.word);
  pdl_check_status_width();
  return pdl_state.status.word == 0;
}

pdl_record *pdl_store_get(char *section, char *key) {
  int found = QV_GetValue(pdl_state.file, section, key, &pdl_state.got,
                          &pdl_state.status.word) != 0;
  pdl_check_status_width();
  return found ? pdl_held(&pdl_state.got) : (pdl_record *)0;
}

char *pdl_record_text(pdl_record *record) {
  /* char, unsigned char or signed char: the same bytes. */
  return (char *)pdl_record_of(record)->QUVASK_TEXT_MEMBER;
}

pdl_record *pdl_store_encode(char *text) {
  pdl_store_record *encoded = QV_EncodeString(text, &pdl_state.status.word);
  pdl_check_status_width();
  return pdl_held(encoded);
}

int pdl_store_put(char *section, char *key, pdl_record *encoded) {
  int stored = QV_PutValue(pdl_state.file, section, key,
                           pdl_record_of(encoded), &pdl_state.status.word) != 0;
  pdl_check_status_width();
  return stored;
}

void pdl_store_free(pdl_record *record) {
  QV_FreeVal(pdl_record_of(record), &pdl_state.status.word);
  pdl_check_status_width();
}

int pdl_store_close(void) {
  int closed = QV_CloseFile(pdl_state.file, &pdl_state.status.word) != 0;
  pdl_check_status_width();
  return closed;
}
