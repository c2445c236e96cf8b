// Whole-file reads and writes for tests.

#ifndef TESTING_FILE_CONTENTS_H_
#define TESTING_FILE_CONTENTS_H_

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

}  // namespace testing_files

#endif  // TESTING_FILE_CONTENTS_H_
