// Whole-file reads and writes for tests.

#ifndef TESTING_FILE_CONTENTS_H_
#define TESTING_FILE_CONTENTS_H_

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testing_files {

// The file's bytes; empty if it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file's bytes, in place.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sets the file's times well into the past, so that any write shows.
// False if it cannot.
inline bool AgeFile(const std::string& path) {
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  return utimensat(AT_FDCWD, path.c_str(), old_times, 0) == 0;
}

}  // namespace testing_files

#endif  // TESTING_FILE_CONTENTS_H_
