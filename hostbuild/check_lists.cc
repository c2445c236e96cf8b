// check-lists: the two PDL lists of a configuration file as the store
// reads them, for make check (check.sh), which judges the tool's edits by
// them: the file's syntax is the store's.  Linked as the tool is, with the
// same store calls (store_calls.o).
//
//   check-lists CONFIG DIR
//
// Opens CONFIG through the store, writes the PDLFilelist text of each of
// PS-PROTECTED and PS-UNPROTECTED into DIR/<section> (its bytes alone; no
// file where the store returns no list), and closes it.  Exit status 0;
// 1 where the store's open or close fails; 2 on a usage error or a file it
// cannot write.

#include <cstdio>
#include <cstring>
#include <string>

#include "store_calls.h"

namespace {

char kMode[] = "";
char kProtected[] = "PS-PROTECTED";
char kUnprotected[] = "PS-UNPROTECTED";
char* const kSections[] = {kProtected, kUnprotected};
char kKey[] = "PDLFilelist";

// Writes `text` alone into `path`.
bool WriteText(const std::string& path, const char* text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == NULL) return false;
  size_t len = std::strlen(text);
  bool ok = std::fwrite(text, 1, len, f) == len;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: check-lists CONFIG DIR\n");
    return 2;
  }
  if (!pdl_store_open(kMode, argv[1])) return 1;
  for (size_t i = 0; i < sizeof kSections / sizeof kSections[0]; ++i) {
    pdl_record* list = pdl_store_get(kSections[i], kKey);
    if (list == NULL) continue;
    bool written = WriteText(std::string(argv[2]) + "/" + kSections[i],
                             pdl_record_text(list));
    pdl_store_free(list);
    if (!written) {
      std::fprintf(stderr, "check-lists: cannot write into %s\n", argv[2]);
      return 2;
    }
  }
  return pdl_store_close() ? 0 : 1;
}
