// Running the real pdlresctl binary in tests.
//
// The tool's paths are fixed under /opt/TAVkos.  A test program linked with
// scratch_opt_main.cc (or calling EnterScratchOpt) first moves into a
// private mount namespace with an empty tmpfs on /opt, so the machine's own
// /opt is neither seen nor touched, and everything the test writes there
// vanishes with it.  This needs root (CAP_SYS_ADMIN).

#ifndef PDLRESCTL_TESTING_SCRATCH_OPT_H_
#define PDLRESCTL_TESTING_SCRATCH_OPT_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/file_contents.h"

namespace pdltest {

constexpr const char kConfig[] = "/opt/TAVkos/configuration/server.config";
constexpr const char kResource[] = "/opt/TAVkos/etc/ps/psserver/RizErer.ps";

struct Result {
  int exit_code = -1;  // as the shell sees it; -1 if it did not exit
  std::string out;
  std::string err;
};

// Runs `binary` with exactly `argv` (argv[0] included: an empty vector runs
// it with no arguments at all) and the environment `env`.  In a cross
// build it runs through the emulator, with the same argv[0].  With
// PDLRESCTL_TEST_VALGRIND=1 in the test's environment, a native run whose
// argv[0] is a plain name runs under valgrind's memcheck, and any error it
// finds, a definite leak included, gives exit code 99 and its report on
// stderr.
Result Run(const std::string& binary, const std::vector<std::string>& argv,
           const std::vector<std::string>& env = {});

// Starts `binary` with `argv` (through the emulator in a cross build), its
// output discarded; returns its pid.
pid_t Spawn(const std::string& binary, const std::vector<std::string>& argv);

// Moves this process, once, into a private mount namespace, so that the
// mounts it makes vanish with it and are never seen outside.  Needs root.
// False, with the reason in *why, if it cannot.
bool EnterPrivateMounts(std::string* why);

// The same, and an empty tmpfs on /opt (once).
bool EnterScratchOpt(std::string* why);

// Empties /opt, then lays out a server tree: the configuration file with
// `config` (none if nullptr) and, if `resource`, the resource file.
void MakeServerTree(const char* config, bool resource);

using testing_files::ReadFile;
using testing_files::WriteFile;

}  // namespace pdltest

#endif  // PDLRESCTL_TESTING_SCRATCH_OPT_H_
