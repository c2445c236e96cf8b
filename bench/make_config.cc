// make_config BYTES listed|unlisted: writes a generated configuration of
// about BYTES bytes to standard output.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "generate.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_config BYTES listed|unlisted\n");
    return 2;
  }
  std::string s = bench::GenerateConfig(std::strtoul(argv[1], nullptr, 10),
                                        std::strcmp(argv[2], "listed") == 0);
  std::fwrite(s.data(), 1, s.size(), stdout);
  return 0;
}
