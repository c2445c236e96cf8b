// pdlresctl: takes the legacy RizErer PostScript resource out of the print
// server's PDL file lists, or puts it back.
//
//   pdlresctl disable   remove "RizErer.ps" from both lists
//   pdlresctl enable    add it to each list that lacks it, if it is installed
//
// The lists are the "PDLFilelist" values of the PS-PROTECTED and
// PS-UNPROTECTED sections of the server configuration, read and written
// only through the configuration store.  Exit status 0, or -1 on any
// failure.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

// The print server's own header may lack C++ guards.
extern "C" {
#include "quvask.h"
}

// The name the store's header gives the value record's text member: its
// second field, a pointer to the NUL-terminated text.
#ifndef QUVASK_TEXT_MEMBER
#define QUVASK_TEXT_MEMBER text
#endif

namespace {

// The store's types, read off the declarations of its operations, so that
// the tool depends on none of the header's type names.
template <typename R, typename... A>
R ResultOf(R (*)(A...));
template <typename R, typename H, typename S>
S StatusOf(R (*)(H, S*));

typedef decltype(ResultOf(&QV_OpenFile)) Handle;
typedef std::remove_pointer<decltype(ResultOf(&QV_EncodeString))>::type Record;
typedef decltype(StatusOf(&QV_CloseFile)) Status;

static_assert(std::is_integral<Status>::value && sizeof(Status) == 4,
              "quvask.h: the status word must be a 32-bit integer");
static_assert(sizeof(Handle) == sizeof(void*),
              "quvask.h: the store handle must be pointer-sized");
static_assert(
    std::is_same<decltype(std::declval<Record&>().QUVASK_TEXT_MEMBER),
                 char*>::value,
    "quvask.h: QUVASK_TEXT_MEMBER must name the record's char * text member");

// Fixed texts.  Not const, since the store's header may declare its text
// parameters without const; nothing writes to them.
char kMode[] = "";
char kConfigFile[] = "/opt/TAVkos/configuration/server.config";
const char kResourceFile[] = "/opt/TAVkos/etc/ps/psserver/RizErer.ps";
char kProtected[] = "PS-PROTECTED";
char kUnprotected[] = "PS-UNPROTECTED";
char* const kSections[] = {kProtected, kUnprotected};
char kKey[] = "PDLFilelist";
const char kName[] = "RizErer.ps";
const size_t kNameLen = sizeof kName - 1;

// First place at or after `from` where kName stands as a whole name in the
// space-separated list `text`, or nullptr.
char* FindName(char* text, char* from) {
  for (char* p = std::strstr(from, kName); p; p = std::strstr(p + 1, kName)) {
    bool starts = p == text || p[-1] == ' ';
    bool ends = p[kNameLen] == '\0' || p[kNameLen] == ' ';
    if (starts && ends) return p;
  }
  return nullptr;
}

// Removes every whole kName from `text` in place, leaving the spaces
// around each.  Returns whether anything was removed.
bool RemoveName(char* text) {
  bool removed = false;
  for (char* p = FindName(text, text); p; p = FindName(text, p)) {
    std::memmove(p, p + kNameLen, std::strlen(p + kNameLen) + 1);
    removed = true;
  }
  return removed;
}

// Stores an encoded list as the list of `section`.  On failure the record
// is given back; the caller then ends the run.
bool PutList(Handle file, char* section, Record* encoded, Status* status) {
  if (QV_PutValue(file, section, kKey, encoded, status)) return true;
  QV_FreeVal(encoded, status);
  return false;
}

// Edits the list of one section.  Returns false if the run must end.
bool EditSection(Handle file, char* section, bool enable, Status* status) {
  Record list;
  if (!QV_GetValue(file, section, kKey, &list, status)) return true;
  char* text = list.QUVASK_TEXT_MEMBER;

  bool ok = true;
  if (!enable) {
    if (RemoveName(text)) {
      ok = PutList(file, section, QV_EncodeString(text, status), status);
    }
  } else if (FindName(text, text) == nullptr) {
    // The old text, a space, the name and its terminator.
    size_t len = std::strlen(text);
    char* grown = static_cast<char*>(std::malloc(len + kNameLen + 2));
    if (grown == nullptr) return false;
    std::memcpy(grown, text, len);
    grown[len] = ' ';
    std::memcpy(grown + len + 1, kName, kNameLen + 1);
    Record* encoded = QV_EncodeString(grown, status);
    std::free(grown);
    ok = PutList(file, section, encoded, status);
  }
  if (ok) QV_FreeVal(&list, status);
  return ok;
}

int Usage(const char* prog) {
  std::fprintf(stderr, "usage : %s  disable|enable \n", prog);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Started without argument 0, or with an empty one, it names itself.
  const char* prog = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0'
                         ? argv[0]
                         : "pdlresctl";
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

  Status status = 0;
  Handle file = QV_OpenFile(kMode, kConfigFile, &status);
  if (status != 0) return -1;
  for (char* section : kSections) {
    if (!EditSection(file, section, enable, &status)) return -1;
  }
  return QV_CloseFile(file, &status) ? 0 : -1;
}
