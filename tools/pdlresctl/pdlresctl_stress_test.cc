// The real tool and the store under kills and concurrency, on a scratch
// /opt.  Prints its figures.  With STRESS_NO_LOCK=1 in the environment the
// store's lock is switched off in the editing processes, to show that the
// concurrency test catches lost updates (it then fails).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "generate.h"
#include "quvask.h"
#include "sys.h"
#include "testing/scratch_opt.h"

namespace {

namespace fs = std::filesystem;
using pdltest::kConfig;

// Temp files beside the configuration.
int Temps() {
  int n = 0;
  for (const auto& e :
       fs::directory_iterator(fs::path(kConfig).parent_path())) {
    n += e.path().filename().string().find(".qvtmp.") != std::string::npos;
  }
  return n;
}

// True if some process holds the configuration's lock.
bool Locked() {
  int fd =
      open((fs::path(kConfig).parent_path() / ".server.config.lock").c_str(),
           O_RDWR);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  bool locked = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return locked;
}

int Wait(pid_t pid, bool* killed = nullptr) {
  int status = 0;
  waitpid(pid, &status, 0);
  if (killed != nullptr) *killed = WIFSIGNALED(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StressTest, KilledRunsLeaveTheOldOrTheNewContent) {
  // Three versions: listed, then disabled, then enabled again.
  std::string v0 = bench::GenerateConfig(3 << 20, true);
  pdltest::MakeServerTree(v0.c_str(), true);
  ASSERT_EQ(pdltest::Run(PDLRESCTL, {"pdlresctl", "disable"}).exit_code, 0);
  std::string v1 = pdltest::ReadFile(kConfig);
  ASSERT_EQ(pdltest::Run(PDLRESCTL, {"pdlresctl", "enable"}).exit_code, 0);
  std::string v2 = pdltest::ReadFile(kConfig);
  ASSERT_NE(v0, v1);
  ASSERT_NE(v1, v2);

  // How long a run takes, so that kills land all through it.
  auto start = std::chrono::steady_clock::now();
  pdltest::WriteFile(kConfig, v1);
  ASSERT_EQ(pdltest::Run(PDLRESCTL, {"pdlresctl", "enable"}).exit_code, 0);
  long run_us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();

  std::mt19937 random(20261214);
  int kills = 0, completed = 0, old_kept = 0, new_written = 0;
  for (int i = 0; i < 1000; ++i) {
    bool enable = i % 2 == 1;
    const std::string& before = enable ? v1 : v0;
    const std::string& after = enable ? v2 : v1;
    pdltest::WriteFile(kConfig, before);
    pid_t pid =
        pdltest::Spawn(PDLRESCTL, {"pdlresctl", enable ? "enable" : "disable"});
    usleep(std::uniform_int_distribution<long>(0, run_us * 6 / 5)(random));
    kill(pid, SIGKILL);
    bool killed = false;
    Wait(pid, &killed);
    kills += killed;
    completed += !killed;

    std::string now = pdltest::ReadFile(kConfig);
    ASSERT_TRUE(now == before || now == after)
        << "run " << i << ": " << now.size() << " bytes, neither old nor new";
    old_kept += now == before;
    new_written += now == after;
    ASSERT_FALSE(Locked()) << "run " << i << ": the lock outlived its run";
    // The next run's open sweeps what this one left.
    ASSERT_LE(Temps(), 1) << "run " << i << ": temp files pile up";
  }
  std::printf(
      "tool runs: 1000, killed: %d, completed: %d; old content kept: %d, new "
      "written: %d; temp files left: %d\n",
      kills, completed, old_kept, new_written, Temps());
  EXPECT_GT(kills, 100);
}

// One editing process: `edits` read-modify-writes of its own counter.
// Writes "commits malformed lock_timeouts other" to `report`.
void Editor(int id, int edits, const std::string& report) {
  if (std::getenv("STRESS_NO_LOCK") != nullptr) {
    quvask::sys().lock = [](int, int, struct flock*) { return 0; };
  }
  std::string key = "c" + std::to_string(id);
  int commits = 0, malformed = 0, timeouts = 0, other = 0;
  for (int i = 0; i < edits; ++i) {
    int32_t status = -1;
    QV_Handle h = QV_OpenFile("", kConfig, &status);
    if (status != QV_OK) {
      malformed += status == QV_E_MALFORMED;
      timeouts += status == QV_E_LOCK;
      other += status != QV_E_MALFORMED && status != QV_E_LOCK;
      continue;
    }
    QV_Value v;
    long n = 0;
    if (QV_GetValue(h, "counters", key.c_str(), &v, &status)) {
      n = std::atol(v.text);
      QV_FreeVal(&v, &status);
    }
    std::string next = std::to_string(n + 1);
    QV_PutValue(h, "counters", key.c_str(),
                QV_EncodeString(next.c_str(), &status), &status);
    commits += QV_CloseFile(h, &status);
    usleep(static_cast<useconds_t>(id * 97 + i * 31) % 2000);  // let others in
  }
  FILE* f = std::fopen(report.c_str(), "w");
  std::fprintf(f, "%d %d %d %d\n", commits, malformed, timeouts, other);
  std::fclose(f);
}

TEST(StressTest, ConcurrentEditorsLoseNoUpdate) {
  const int kEditors = 16, kEdits = 40;
  pdltest::MakeServerTree(
      "[counters]\n[PS-PROTECTED]\nPDLFilelist = a.ps RizErer.ps\n"
      "[PS-UNPROTECTED]\nPDLFilelist = b.ps\n",
      true);
  std::vector<pid_t> editors;
  for (int id = 0; id < kEditors; ++id) {
    pid_t pid = fork();
    if (pid == 0) {
      Editor(id, kEdits, "/opt/editor." + std::to_string(id));
      _exit(0);
    }
    editors.push_back(pid);
  }

  // Beside them, tool runs, every third one killed.
  int runs = 0, killed_runs = 0, failed_runs = 0;
  std::mt19937 random(7);
  for (bool editing = true; editing || runs < 20; ++runs) {
    pid_t pid = pdltest::Spawn(PDLRESCTL,
                               {"pdlresctl", runs % 2 ? "enable" : "disable"});
    if (runs % 3 == 2) {
      usleep(std::uniform_int_distribution<int>(0, 3000)(random));
      kill(pid, SIGKILL);
    }
    bool killed = false;
    int code = Wait(pid, &killed);
    killed_runs += killed;
    failed_runs += !killed && code != 0;
    editing = false;
    for (pid_t e : editors)
      editing = editing || waitpid(e, nullptr, WNOHANG) == 0;
  }

  int32_t status = -1;
  QV_Handle h = QV_OpenFile("", kConfig, &status);
  ASSERT_EQ(status, QV_OK) << QV_StatusText(status);
  long commits = 0, lost = 0;
  for (int id = 0; id < kEditors; ++id) {
    int c = 0, malformed = 0, timeouts = 0, other = 0;
    FILE* f = std::fopen(("/opt/editor." + std::to_string(id)).c_str(), "r");
    ASSERT_NE(f, nullptr) << "editor " << id << " did not report";
    ASSERT_EQ(std::fscanf(f, "%d %d %d %d", &c, &malformed, &timeouts, &other),
              4);
    std::fclose(f);
    EXPECT_EQ(malformed, 0) << "editor " << id << " read a torn file";
    EXPECT_EQ(timeouts, 0) << "editor " << id << " waited past the bound";
    EXPECT_EQ(other, 0) << "editor " << id;
    EXPECT_EQ(c, kEdits) << "editor " << id << ": commits failed";
    QV_Value v;
    std::string key = "c" + std::to_string(id);
    long stored = 0;
    if (QV_GetValue(h, "counters", key.c_str(), &v, &status)) {
      stored = std::atol(v.text);
      QV_FreeVal(&v, &status);
    }
    commits += c;
    lost += c - stored;
    EXPECT_EQ(stored, c) << "editor " << id << ": updates lost";
  }
  QV_CloseFile(h, nullptr);
  std::printf(
      "editors: %d, commits: %ld, lost updates: %ld; tool runs beside them: "
      "%d, killed: %d, failed: %d\n",
      kEditors, commits, lost, runs, killed_runs, failed_runs);
  EXPECT_EQ(failed_runs, 0);
}

}  // namespace
