// bench_pass: one full pass over a tree that is already in step with the
// service (the table holds every file, the stand-in answers), timed against
// `find` listing the same tree with each file's size and time in the same run.
//
//   bench_pass [--files N] [--dir D] [--rounds R] [--program PATH]
//
// The tree is made under D (a fresh temporary directory by default) as
// C<k>/2026/<type>/<name>.pdf. Each round runs find once and the pass once; the
// medians are compared. With --program, the real program is then started on
// the same tree (data directory, state.json of every file, the stand-in's
// address) and its peak resident memory after its first pass is read from
// /proc. The last line is "pass/find ratio: R".
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_util.h"
#include "config.h"
#include "json.h"
#include "peers/dev_service.h"
#include "scan.h"
#include "syncer.h"

namespace {

namespace stdfs = std::filesystem;
using qv::bench::Clock;
using qv::bench::Median;
using qv::bench::Seconds;

// Runs argv with standard output to /dev/null; its exit status, or -1.
int run(std::vector<std::string> args, const std::vector<std::string>* env = nullptr,
        pid_t* started = nullptr) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  if (env != nullptr) {
    envCopy = *env;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(),
                              env != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  if (started != nullptr) {
    *started = pid;
    return 0;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// VmHWM of a running process in KiB, or -1.
long peakKiB(pid_t pid) { return qv::bench::StatusKiB(pid, "VmHWM"); }

}  // namespace

int main(int argc, char** argv) {
  int files = 100000;
  int rounds = 5;
  std::string dir;
  std::string program;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--files") files = std::atoi(argv[i + 1]);
    else if (k == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (k == "--dir") dir = argv[i + 1];
    else if (k == "--program") program = argv[i + 1];
  }
  const std::optional<qv::bench::WorkDir> work = qv::bench::MakeWorkDir(dir, "qv-bench-pass");
  if (!work) return 1;
  dir = work->dir;
  const bool ownDir = work->own;
  const std::string& folder = work->folder;
  const std::string& home = work->home;

  // 100 files per leaf folder, ten document types per customer.
  static const char* kTypes[] = {"Invoices", "Receipts", "Payroll", "Tax",  "Bank",
                                 "Letters",  "Contracts", "Reports", "Misc", "Scans"};
  const auto t0 = Clock::now();
  for (int i = 0; i < files; ++i) {
    char rel[96];
    std::snprintf(rel, sizeof rel, "C%04d/2026/%s/document-%06d.pdf", i / 1000,
                  kTypes[(i / 100) % 10], i);
    const stdfs::path p = stdfs::path(folder) / rel;
    if (i % 100 == 0) stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << "%PDF-1.4 " << i;
  }
  std::printf("tree: %d files made in %.2f s\n", files, Seconds(Clock::now() - t0));

  auto svc = qv::bench::QuietService(16);
  if (!svc) return 1;
  // The table in step: exactly what a scan sees.
  qv::Store st(home);
  if (!qv::bench::StoreInStep(st, *svc, folder, files)) return 1;
  auto sy = qv::NewSyncer(&st);

  const std::vector<std::string> find = {"find", folder, "-type", "f", "-printf", "%P %s %T@\n"};
  run(find);  // warm the cache for both
  sy->RunOnce();
  std::vector<double> passT, findT;
  for (int r = 0; r < rounds; ++r) {
    auto a = Clock::now();
    if (run(find) != 0) {
      std::fprintf(stderr, "find failed\n");
      return 1;
    }
    findT.push_back(Seconds(Clock::now() - a));
    a = Clock::now();
    sy->RunOnce();
    passT.push_back(Seconds(Clock::now() - a));
  }
  {
    const qv::SyncStatus s = sy->Snapshot();
    if (!s.LastError.empty() || s.LastSent != 0 || s.LastDeleted != 0) {
      std::fprintf(stderr, "the tree was not in step: %s, sent %lld\n", s.LastError.c_str(),
                   static_cast<long long>(s.LastSent));
      return 1;
    }
  }
  const auto commits = svc->Commits();
  if (commits.empty() || commits.back().find("\"files\":" + std::to_string(files)) == std::string::npos) {
    std::fprintf(stderr, "last commit: %s\n", commits.empty() ? "none" : commits.back().c_str());
    return 1;
  }
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("pass: median %.3f s over %d rounds\n", Median(passT), rounds);
  std::printf("find: median %.3f s over %d rounds\n", Median(findT), rounds);
  std::printf("bench process peak resident memory: %.1f MiB\n", ru.ru_maxrss / 1024.0);

  if (!program.empty()) {
    // The real program on the same tree: its first pass finds it in step.
    svc->Reset();
    const std::vector<std::string> env = qv::bench::ProgramEnv(home, dir);
    pid_t pid = 0;
    if (run({program, "--background"}, &env, &pid) != 0) {
      std::fprintf(stderr, "cannot start %s\n", program.c_str());
      return 1;
    }
    const auto end = Clock::now() + std::chrono::seconds(120);
    while (svc->Commits().empty() && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const long kib = peakKiB(pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (svc->Commits().empty() || kib < 0) {
      std::fprintf(stderr, "the program made no pass\n");
      return 1;
    }
    std::printf("program peak resident memory after its first pass: %.1f MiB\n", kib / 1024.0);
  }
  if (ownDir) stdfs::remove_all(dir);
  std::printf("pass/find ratio: %.2f\n", Median(passT) / Median(findT));
  return 0;
}
