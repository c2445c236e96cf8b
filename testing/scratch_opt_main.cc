// main() for tests that run the tool: a private /opt, then the tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testing/scratch_opt.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string why;
  if (!pdltest::EnterScratchOpt(&why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
