#include "scratch_opt.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "emulator.h"

namespace pdltest {
namespace {

std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
  close(fd);
  return s;
}

std::vector<char*> Pointers(const std::vector<std::string>& v) {
  std::vector<char*> p;
  for (const std::string& s : v) p.push_back(const_cast<char*>(s.c_str()));
  p.push_back(nullptr);
  return p;
}

// The emulator's command line, empty in a native build.
const std::vector<std::string> kEmulator = {PDLRESCTL_EMULATOR};

// What to execute to start `binary` as `argv`: the binary itself, or the
// emulator with the binary, argv[0] given by its -0 option (an empty one
// for a start without arguments, as Linux makes of it).
std::string Command(const std::string& binary,
                    const std::vector<std::string>& argv,
                    std::vector<std::string>* args) {
  if (kEmulator.empty()) {
    *args = argv;
    return binary;
  }
  *args = kEmulator;
  args->push_back("-0");
  args->push_back(argv.empty() ? "" : argv[0]);
  args->push_back(binary);
  if (!argv.empty()) args->insert(args->end(), argv.begin() + 1, argv.end());
  return kEmulator[0];
}

const char kValgrindLog[] = "/opt/valgrind.log";

// The command line that runs `binary` as `argv` under valgrind: a link
// named argv[0] on valgrind's PATH keeps argv[0] as it was.
std::vector<std::string> UnderValgrind(const std::string& binary,
                                       const std::vector<std::string>& argv,
                                       std::vector<std::string>* env) {
  std::filesystem::create_directories("/opt/valgrind-bin");
  std::string link = "/opt/valgrind-bin/" + argv[0];
  std::filesystem::remove(link);
  std::filesystem::create_symlink(binary, link);
  env->push_back("PATH=/opt/valgrind-bin:/usr/bin:/bin");
  std::vector<std::string> v = {"/usr/bin/valgrind",
                                "-q",
                                "--error-exitcode=99",
                                "--leak-check=full",
                                "--errors-for-leak-kinds=definite",
                                std::string("--log-file=") + kValgrindLog};
  v.insert(v.end(), argv.begin(), argv.end());
  return v;
}

}  // namespace

Result Run(const std::string& binary, const std::vector<std::string>& argv,
           const std::vector<std::string>& env) {
  const char* valgrind = std::getenv("PDLRESCTL_TEST_VALGRIND");
  if (valgrind != nullptr && std::string(valgrind) == "1" &&
      kEmulator.empty() && !argv.empty() &&
      argv[0].find('/') == std::string::npos) {
    std::vector<std::string> venv = env;
    std::vector<std::string> vargv = UnderValgrind(binary, argv, &venv);
    Result r = Run(vargv[0], vargv, venv);
    if (r.exit_code == 99) r.err += "\nvalgrind:\n" + ReadFile(kValgrindLog);
    return r;
  }
  int out[2], err[2];
  Result r;
  if (pipe(out) != 0 || pipe(err) != 0) return r;
  std::vector<std::string> command;
  std::string exe = Command(binary, argv, &command);
  std::vector<char*> args = Pointers(command), envp = Pointers(env);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    execve(exe.c_str(), args.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // The tool writes a few bytes at most; no pipe can fill up.
  r.err = Drain(err[0]);
  r.out = Drain(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

pid_t Spawn(const std::string& binary, const std::vector<std::string>& argv) {
  std::vector<std::string> command;
  std::string exe = Command(binary, argv, &command);
  std::vector<char*> args = Pointers(command);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(exe.c_str(), args.data());
    _exit(127);
  }
  return pid;
}

bool EnterPrivateMounts(std::string* why) {
  static bool entered = false;
  if (!entered &&
      (unshare(CLONE_NEWNS) != 0 ||
       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
    *why = std::string("no private mount namespace (") + std::strerror(errno) +
           "); run as root";
    return false;
  }
  entered = true;
  return true;
}

bool EnterScratchOpt(std::string* why) {
  static bool mounted = false;
  if (mounted) return true;
  if (!EnterPrivateMounts(why)) return false;
  if (mount("scratch-opt", "/opt", "tmpfs", 0, "mode=0755") != 0) {
    *why = std::string("cannot mount a scratch /opt: ") + std::strerror(errno);
    return false;
  }
  mounted = true;
  return true;
}

void MakeServerTree(const char* config, bool resource) {
  namespace fs = std::filesystem;
  fs::remove_all("/opt/TAVkos");
  fs::create_directories(fs::path(kConfig).parent_path());
  fs::create_directories(fs::path(kResource).parent_path());
  if (config != nullptr) WriteFile(kConfig, config);
  if (resource) WriteFile(kResource, "%!PS\n");
}

}  // namespace pdltest
