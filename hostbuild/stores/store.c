/* A minimal configuration store behind the test headers in this folder, so
 * that pdlresctl can be built, installed and run against each of them.
 *
 * The variant's names come from the build: STORE_NAME (the variant's),
 * STORE_HANDLE, STORE_RECORD, STORE_STATUS, STORE_TEXT (the record's text
 * member, a pointer to any one-byte character type), STORE_RESULT (what the
 * operations return) and STORE_CTEXT (char or const char).  STORE_NEEDS_AUX:
 * the store calls into libqvaux, as a host's static store may need other
 * libraries.  STORE_WITHOUT_GET: the library lacks QV_GetValue.
 * STORE_STATUS_PARAM: what the operations' status parameter points to, if
 * not STORE_STATUS (void).  STORE_ENTRIES: the header's operations are
 * macros over the entry points qv2_open, qv2_get, qv2_encode, qv2_put,
 * qv2_free and qv2_close, which the store defines.  STORE_WIDE_STATUS: a
 * store that breaks the contract, writing 8 bytes where the status word has
 * 4, the code in the last 4 and the first 4 zero (what a big-endian store
 * writing a 64-bit word leaves; so on either byte order).  STORE_COUNTERS:
 * the header declares the counters got and held, which the store keeps.
 * STORE_KEY: the record's member after the text, which a get points to a
 * copy of the key (a store's own use of it).  STORE_QVPRE: the store's
 * own qvpre.h included before quvask.h, as its manual page says.
 *
 * Its own names (parameters sw, handle, rec) are none a header is likely to
 * give its types, and it writes no NULL, which a header may define anew.
 *
 * The file is read whole at open and written back at close.  Only
 * "[SECTION]" lines and "KEY = VALUE" lines mean anything; a line
 * "#fail-put SECTION" makes every put into SECTION fail, and a line
 * "#fail-open" makes the open fail, though it returns a handle to the file
 * all the same.  Every call is logged, one line each, to the file's path
 * with ".calls" appended, the open with the variant's name; a call whose
 * status word is not the one the open was given says so.
 *
 * Built in the compiler's default mode, as the host's own libraries are,
 * so that a header may use the system's types (caddr_t, u_int); with the
 * headers a header may rely on being included first. */

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

#ifdef STORE_QVPRE
#include "qvpre.h"
#endif
#include "quvask.h"

#ifndef STORE_STATUS_PARAM
#define STORE_STATUS_PARAM STORE_STATUS
#endif

#ifdef STORE_ENTRIES
#undef QV_OpenFile
#undef QV_GetValue
#undef QV_EncodeString
#undef QV_PutValue
#undef QV_FreeVal
#undef QV_CloseFile
#define QV_OpenFile qv2_open
#define QV_GetValue qv2_get
#define QV_EncodeString qv2_encode
#define QV_PutValue qv2_put
#define QV_FreeVal qv2_free
#define QV_CloseFile qv2_close
#endif

enum { kGot = 1, kEncoded = 2 };

struct store {
  char *path;
  char **lines; /* without their LF */
  size_t count;
};

static FILE *g_log;
static const void *g_status; /* the status word the open was given */

/* The record's text, whatever character type it points to. */
#define TEXT_OF(record) ((char *)(record)->STORE_TEXT)

#ifdef STORE_NEEDS_AUX
const char *qvaux_origin(void);
#endif

#ifdef STORE_COUNTERS
long got, held;
#define COUNT(counter, by) ((counter) += (by))
#else
#define COUNT(counter, by) ((void)0)
#endif

static void Log(const char *format, ...) {
  va_list args;
  if (g_log == 0) return;
  va_start(args, format);
  vfprintf(g_log, format, args);
  va_end(args);
  fputc('\n', g_log);
  fflush(g_log);
}

/* Every call after the open: the open's status word, or it says so. */
static void Called(STORE_STATUS_PARAM *sw) {
  if ((const void *)sw != g_status) Log("another status word");
}

/* The status code written into the caller's word. */
static void SetStatus(STORE_STATUS_PARAM *sw, int code) {
#ifdef STORE_WIDE_STATUS
  unsigned char wide[8] = {0};
  STORE_STATUS word = (STORE_STATUS)code;
  memcpy(wide + 4, &word, 4);
  memcpy(sw, wide, 8);
#else
  *(STORE_STATUS *)sw = (STORE_STATUS)code;
#endif
}

static STORE_RESULT Done(STORE_STATUS_PARAM *sw, int ok) {
  SetStatus(sw, ok ? 0 : 1);
  return ok;
}

static char *Copy(const char *s, size_t n) {
  char *p = malloc(n + 1);
  memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

/* The line of `key` in `section`, or -1; *fail_put tells whether puts into
 * the section are to fail. */
static long Find(const struct store *s, const char *section, const char *key,
                 int *fail_put) {
  size_t i, klen = strlen(key);
  int in = 0;
  *fail_put = 0;
  for (i = 0; i < s->count; ++i) {
    const char *l = s->lines[i];
    if (strncmp(l, "#fail-put ", 10) == 0 && strcmp(l + 10, section) == 0)
      *fail_put = 1;
    if (l[0] == '[')
      in = strncmp(l + 1, section, strlen(section)) == 0 &&
           strcmp(l + 1 + strlen(section), "]") == 0;
    else if (in && strncmp(l, key, klen) == 0 &&
             strncmp(l + klen, " = ", 3) == 0)
      return (long)i;
  }
  return -1;
}

STORE_HANDLE QV_OpenFile(STORE_CTEXT *mode, STORE_CTEXT *path,
                         STORE_STATUS_PARAM *sw) {
  struct store *s;
  char *log_path, *line = 0;
  size_t cap = 0, i;
  ssize_t n;
  int code, fail_open = 0;
  FILE *f;

  log_path = malloc(strlen(path) + 7);
  sprintf(log_path, "%s.calls", path);
  g_log = fopen(log_path, "a");
  free(log_path);
  f = fopen(path, "r");
  g_status = sw;
  code = f == 0 || mode[0] != '\0';
#ifdef STORE_NEEDS_AUX
  if (strcmp(qvaux_origin(), "qvaux") != 0) code = 1;
#endif
  if (code != 0) {
    Log("open \"%s\" %s -> %d (%s)", mode, path, code, STORE_NAME);
    SetStatus(sw, code);
    if (f != 0) fclose(f);
    return (STORE_HANDLE)0;
  }
  s = calloc(1, sizeof *s);
  s->path = Copy(path, strlen(path));
  while ((n = getline(&line, &cap, f)) > 0) {
    if (line[n - 1] == '\n') --n;
    s->lines = realloc(s->lines, (s->count + 1) * sizeof *s->lines);
    s->lines[s->count++] = Copy(line, (size_t)n);
  }
  free(line);
  fclose(f);
  for (i = 0; i < s->count; ++i)
    if (strcmp(s->lines[i], "#fail-open") == 0) fail_open = 1;
  Log("open \"%s\" %s -> %d (%s)", mode, path, fail_open, STORE_NAME);
  SetStatus(sw, fail_open);
  return (STORE_HANDLE)s;
}

#ifndef STORE_WITHOUT_GET
STORE_RESULT QV_GetValue(STORE_HANDLE handle, STORE_CTEXT *section,
                         STORE_CTEXT *key, STORE_RECORD *rec,
                         STORE_STATUS_PARAM *sw) {
  const struct store *s = (const struct store *)handle;
  int fail_put;
  Called(sw);
  long i = Find(s, section, key, &fail_put);
  if (i < 0) {
    Log("get %s %s -> 0", section, key);
    return Done(sw, 0);
  }
  memset(rec, 0, sizeof *rec);
  rec->STORE_TEXT = (void *)Copy(s->lines[i] + strlen(key) + 3,
                                 strlen(s->lines[i]) - strlen(key) - 3);
  *(char *)rec = kGot; /* the store's own first byte */
#ifdef STORE_KEY
  rec->STORE_KEY = Copy(key, strlen(key));
#endif
  COUNT(got, 1);
  COUNT(held, 1);
  Log("get %s %s -> 1 [%s]", section, key, TEXT_OF(rec));
  return Done(sw, 1);
}
#endif

STORE_RECORD *QV_EncodeString(STORE_CTEXT *text, STORE_STATUS_PARAM *sw) {
  STORE_RECORD *r = calloc(1, sizeof *r);
  Called(sw);
  r->STORE_TEXT = (void *)Copy(text, strlen(text));
  *(char *)r = kEncoded;
  COUNT(held, 1);
  Log("encode [%s]", text);
  Done(sw, 1);
  return r;
}

STORE_RESULT QV_PutValue(STORE_HANDLE handle, STORE_CTEXT *section,
                         STORE_CTEXT *key, STORE_RECORD *rec,
                         STORE_STATUS_PARAM *sw) {
  struct store *s = (struct store *)handle;
  int fail_put;
  Called(sw);
  long i = Find(s, section, key, &fail_put);
  size_t klen = strlen(key), vlen = strlen(TEXT_OF(rec));
  int ok = i >= 0 && !fail_put && *(char *)rec == kEncoded;
  Log("put %s %s -> %d", section, key, ok);
  if (!ok) return Done(sw, 0);
  free(s->lines[i]);
  s->lines[i] = malloc(klen + 3 + vlen + 1);
  memcpy(s->lines[i], key, klen);
  memcpy(s->lines[i] + klen, " = ", 3);
  memcpy(s->lines[i] + klen + 3, TEXT_OF(rec), vlen + 1);
  COUNT(held, -1);
  free(rec->STORE_TEXT); /* adopted: released at once */
  free(rec);
  return Done(sw, 1);
}

STORE_RESULT QV_FreeVal(STORE_RECORD *rec, STORE_STATUS_PARAM *sw) {
  Called(sw);
  int kind = *(char *)rec;
  Log("free %s", kind == kGot ? "got" : kind == kEncoded ? "encoded" : "?");
  if (kind != kGot && kind != kEncoded) return Done(sw, 0);
  COUNT(held, -1);
  free(rec->STORE_TEXT);
  rec->STORE_TEXT = 0;
#ifdef STORE_KEY
  free(rec->STORE_KEY);
  rec->STORE_KEY = 0;
#endif
  *(char *)rec = 0;
  if (kind == kEncoded) free(rec);
  return Done(sw, 1);
}

STORE_RESULT QV_CloseFile(STORE_HANDLE handle, STORE_STATUS_PARAM *sw) {
  struct store *s = (struct store *)handle;
  char *temp = malloc(strlen(s->path) + 5);
  size_t i;
  int ok;
  FILE *f;
  Called(sw);
  sprintf(temp, "%s.new", s->path);
  f = fopen(temp, "w");
  ok = f != 0;
  for (i = 0; i < s->count; ++i) {
    if (ok) ok = fprintf(f, "%s\n", s->lines[i]) >= 0;
    free(s->lines[i]);
  }
  if (f != 0 && fclose(f) != 0) ok = 0;
  ok = ok && rename(temp, s->path) == 0;
  Log("close -> %d", ok);
  free(temp);
  free(s->lines);
  free(s->path);
  free(s);
  fclose(g_log);
  g_log = 0;
  return Done(sw, ok);
}
