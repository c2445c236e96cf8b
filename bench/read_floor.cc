// The least a run that checks every line can do: reads the file 128 KiB at
// a time, hashes every byte with the store's XXH64 and finds each line's
// end and first byte, and nothing else.  bench/compare.sh times it beside
// the tool.
//   read_floor FILE

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "store_file.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) return 1;
  constexpr size_t kPiece = size_t{128} * 1024;
  std::unique_ptr<char[]> buf(new char[kPiece]);
  quvask::Checksum sum;
  size_t lines = 0, comments = 0;
  size_t kept = 0;  // the unfinished line, moved to the front
  for (off_t at = 0;;) {
    ssize_t got = pread(fd, buf.get() + kept, kPiece - kept, at);
    if (got < 0) return 1;
    if (got == 0) break;
    sum.Add(buf.get() + kept, static_cast<size_t>(got));
    at += got;
    const char* p = buf.get();
    const char* end = p + kept + got;
    while (const void* nl =
               std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      ++lines;
      comments += *p == '#';
      p = static_cast<const char*>(nl) + 1;
    }
    kept = static_cast<size_t>(end - p);
    if (kept == kPiece) kept = 0;  // a line longer than the buffer
    std::memmove(buf.get(), p, kept);
  }
  close(fd);
  return sum.Digest() == 0 && lines == comments;  // uses every result
}
