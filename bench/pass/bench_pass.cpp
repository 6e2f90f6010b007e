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
// /proc, with its resident memory once the pass is over. The last lines are
// "peak MiB: M" (with --program) and "pass/find ratio: R".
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
#include <string_view>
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


}  // namespace

int main(int argc, char** argv) {
  int files = 100000;
  int rounds = 5;
  std::string dir;
  std::string program;
  int changedRounds = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--files") files = std::atoi(argv[i + 1]);
    else if (k == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (k == "--dir") dir = argv[i + 1];
    else if (k == "--program") program = argv[i + 1];
    else if (k == "--changed") changedRounds = std::max(0, std::atoi(argv[i + 1]));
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
  // Passes after one change, as the folder watch starts them: only the
  // changed file's folder is walked. Each must send exactly that file, and a
  // whole pass after it nothing more.
  std::vector<double> changedT;
  for (int r = 0; r < changedRounds; ++r) {
    char rel[96];
    const int i = (r * 7919 + files / 2) % files;
    std::snprintf(rel, sizeof rel, "C%04d/2026/%s/document-%06d.pdf", i / 1000,
                  kTypes[(i / 100) % 10], i);
    const std::string relPath = rel;
    const std::string folderOf = relPath.substr(0, relPath.rfind('/'));
    {
      std::ofstream(stdfs::path(folder) / relPath, std::ios::binary) << "%PDF-1.4 changed " << r;
      // An hour old, so that the upload records it as settled.
      const auto t = stdfs::last_write_time(stdfs::path(folder) / relPath) - std::chrono::hours(1);
      stdfs::last_write_time(stdfs::path(folder) / relPath, t);
    }
    svc->ClearRequests();
    const auto a = Clock::now();
    sy->RunOnce(qv::PassScope::Folders({folderOf}));
    changedT.push_back(qv::bench::Seconds(Clock::now() - a));
    const qv::SyncStatus s = sy->Snapshot();
    const auto puts = svc->RequestsTo("/api/sync/file");
    if (!s.LastError.empty() || s.LastSent != 1 || s.LastDeleted != 0 || puts.size() != 1 ||
        puts[0].query.at("path") != relPath) {
      std::fprintf(stderr, "the changed pass sent %lld files: %s\n",
                   static_cast<long long>(s.LastSent), s.LastError.c_str());
      return 1;
    }
    sy->RunOnce();
    if (sy->Snapshot().LastSent != 0 || sy->Snapshot().LastDeleted != 0) {
      std::fprintf(stderr, "a whole pass after the changed one still sent files\n");
      return 1;
    }
  }
  if (changedRounds > 0) {
    std::printf("changed pass: median %.4f s over %d rounds\n", Median(changedT), changedRounds);
  }

  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("pass: median %.3f s over %d rounds\n", Median(passT), rounds);
  std::printf("find: median %.3f s over %d rounds\n", Median(findT), rounds);
  std::printf("bench process peak resident memory: %.1f MiB\n", ru.ru_maxrss / 1024.0);

  double peakMiB = -1;  // of the program after its first pass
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
    // The commit is sent before the pass lets its memory go: wait for the
    // resident size to settle.
    long rss = qv::bench::StatusKiB(pid, "VmRSS");
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const long now = qv::bench::StatusKiB(pid, "VmRSS");
      if (now == rss) break;
      rss = now;
    }
    const long kib = qv::bench::StatusKiB(pid, "VmHWM");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (svc->Commits().empty() || kib < 0) {
      std::fprintf(stderr, "the program made no pass\n");
      return 1;
    }
    size_t tableBytes = 0;
    {
      qv::MutexLock l(st.mu);
      tableBytes = st.Files.heapBytes();
    }
    std::printf("table: %.1f MiB (%zu entries)\n", tableBytes / 1048576.0, static_cast<size_t>(files));
    std::printf("program resident memory after its first pass: %.1f MiB\n", rss / 1024.0);
    peakMiB = kib / 1024.0;
  }
  if (ownDir) stdfs::remove_all(dir);
  if (peakMiB >= 0) std::printf("peak MiB: %.1f\n", peakMiB);
  std::printf("pass/find ratio: %.2f\n", Median(passT) / Median(findT));
  if (changedRounds > 0) {
    std::printf("changed-pass/full-pass ratio: %.3f\n", Median(changedT) / Median(passT));
  }
  return 0;
}
