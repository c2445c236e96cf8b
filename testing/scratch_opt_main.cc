// main() for tests that run the tool: a private /opt, then the tests.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("scratch-opt", "/opt", "tmpfs", 0, "mode=0755") != 0) {
    std::fprintf(stderr,
                 "cannot mount a private /opt for this test (%s); "
                 "it must run as root\n",
                 std::strerror(errno));
    return 1;
  }
  return RUN_ALL_TESTS();
}
