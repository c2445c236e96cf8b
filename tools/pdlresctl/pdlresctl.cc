// pdlresctl: takes the legacy RizErer PostScript resource out of the print
// server's PDL file lists, or puts it back.
//
//   pdlresctl disable   remove "RizErer.ps" from both lists
//   pdlresctl enable    add it to each list that lacks it, if it is installed
//
// The lists are the "PDLFilelist" values of the PS-PROTECTED and
// PS-UNPROTECTED sections of the server configuration, read and written
// only through the configuration store.  Their names are separated by
// blanks (space, tab, newline, vertical tab, form feed, carriage return);
// the name counts only as a whole name.  Exit status 0, or -1 on any
// failure.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The store's calls, made in C against the store's own header.
#include "store_calls.h"

namespace {

// Fixed texts.  Not const: the store calls take char *, as the store's
// header may declare its text parameters without const; nothing writes to
// them.
char kMode[] = "";
char kConfigFile[] = "/opt/TAVkos/configuration/server.config";
const char kResourceFile[] = "/opt/TAVkos/etc/ps/psserver/RizErer.ps";
char kProtected[] = "PS-PROTECTED";
char kUnprotected[] = "PS-UNPROTECTED";
char* const kSections[] = {kProtected, kUnprotected};
char kKey[] = "PDLFilelist";
const char kName[] = "RizErer.ps";
const size_t kNameLen = sizeof kName - 1;

// Whether `c` separates the names of a list: a space, tab, newline,
// vertical tab, form feed or carriage return, the characters isspace
// accepts in the C locale.  Not isspace itself, which goes by the
// process's locale.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// First place at or after `from` where kName stands as a whole name in a
// list: a name of its own, at the list's start or after a blank, and at
// its end or before a blank.  NULL if there is none.  `from` is the list's
// start or the end of a name (a blank or the terminator), never the middle
// of a name, so the walk below starts between names.  One look at each
// byte, with no call that measures the rest of the text, so that a walk
// over every occurrence takes time in proportion to the list.
char* FindName(char* from) {
  char* p = from;
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (*p == '\0') return NULL;
    char* name = p;
    while (*p != '\0' && !IsBlank(*p)) ++p;
    if (static_cast<size_t>(p - name) == kNameLen &&
        std::memcmp(name, kName, kNameLen) == 0) {
      return name;
    }
  }
}

// Removes every whole kName from `text` in place, leaving the blanks
// around each.  Returns whether anything was removed.
//
// One pass, in time linear in the text however often the name stands in
// it: the bytes between the names move left once, straight to their place
// in the shortened text.  The look for the next name reads the text from
// `rest` on, which no move has reached: each removal leaves `out` a whole
// name's length further behind `rest`.
bool RemoveName(char* text) {
  char* out = text;   // the end of the text kept so far
  char* rest = text;  // the first byte neither kept nor removed
  for (char* p = FindName(rest); p; p = FindName(rest)) {
    size_t kept = static_cast<size_t>(p - rest);
    std::memmove(out, rest, kept);
    out += kept;
    rest = p + kNameLen;
  }
  if (rest == text) return false;
  std::memmove(out, rest, std::strlen(rest) + 1);
  return true;
}

// Stores an encoded list as the list of `section`.  On failure the record
// is given back; the caller then ends the run.
bool PutList(char* section, pdl_record* encoded) {
  if (pdl_store_put(section, kKey, encoded)) return true;
  pdl_store_free(encoded);
  return false;
}

// Edits the list of one section.  Returns false if the run must end.
bool EditSection(char* section, bool enable) {
  pdl_record* list = pdl_store_get(section, kKey);
  if (list == NULL) return true;
  char* text = pdl_record_text(list);

  bool ok = true;
  if (!enable) {
    if (RemoveName(text)) {
      ok = PutList(section, pdl_store_encode(text));
    }
  } else if (FindName(text) == NULL) {
    // The old text, a space, the name and its terminator.
    size_t len = std::strlen(text);
    char* grown = static_cast<char*>(std::malloc(len + kNameLen + 2));
    if (grown == NULL) return false;
    std::memcpy(grown, text, len);
    grown[len] = ' ';
    std::memcpy(grown + len + 1, kName, kNameLen + 1);
    pdl_record* encoded = pdl_store_encode(grown);
    std::free(grown);
    ok = PutList(section, encoded);
  }
  if (ok) pdl_store_free(list);
  return ok;
}

int Usage(const char* prog) {
  std::fprintf(stderr, "usage : %s  disable|enable \n", prog);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Started without argument 0, or with an empty one, it names itself.
  const char* prog =
      argc > 0 && argv[0] != NULL && argv[0][0] != '\0' ? argv[0] : "pdlresctl";
  if (argc < 2) return Usage(prog);
  bool enable = std::strcmp(argv[1], "enable") == 0;
  if (!enable && std::strcmp(argv[1], "disable") != 0) {
    std::fprintf(stderr, "%s\n", argv[1]);
    return Usage(prog);
  }

  if (enable && access(kResourceFile, F_OK) != 0) {
    int err = errno;
    std::fprintf(stderr, "RizErer legacy impl not accessable");
    std::fprintf(stderr, "errno == %d , %s ", err, std::strerror(err));
    return -1;
  }

  if (!pdl_store_open(kMode, kConfigFile)) return -1;
  for (size_t i = 0; i < sizeof kSections / sizeof kSections[0]; ++i) {
    if (!EditSection(kSections[i], enable)) return -1;
  }
  return pdl_store_close() ? 0 : -1;
}
