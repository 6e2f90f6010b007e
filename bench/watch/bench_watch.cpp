// bench_watch: what watching the folder costs and what it gains, on a tree of
// FILES files (default 100,000) in 5,000 folders that is already in step with
// the stand-in service.
//
//   bench_watch --program PATH [--files N] [--idle S] [--samples K] [--dir D]
//
// The program is started on the tree with its loop's period at an hour
// (QUORVEX_TEST_LOOP_SECONDS), so that nothing but the watch starts a pass.
// Measured: the time of its first pass (which sets the watch); its CPU ticks
// over S seconds (default 60) while nothing changes; its resident memory and
// its inotify watches, and the memory that the watch of the same tree takes
// in this process; then K times (default 20) a new file written and closed in
// a folder of the tree, and the time from the close to the file's PUT at the
// stand-in (each file written once spacing has passed since the previous
// pass began, so that each sample shows the settling and the pass, not the
// wait between passes). The last line compares the median with what the
// minute tick alone gives on average: half its period plus a pass.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_util.h"
#include "config.h"
#include "peers/dev_service.h"
#include "scan.h"
#include "watch.h"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using qv::bench::Clock;
using qv::bench::Median;
using qv::bench::Seconds;
using qv::bench::StatusKiB;

// User plus system CPU ticks of a process so far, or -1.
long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string f;
  std::vector<std::string> fields;
  while (rest >> f) fields.push_back(f);
  // Fields 14 and 15 of the file; the list starts at field 3.
  if (fields.size() < 13) return -1;
  return std::stol(fields[11]) + std::stol(fields[12]);
}

// The inotify watches that a process holds, counted in its descriptors' fdinfo.
long inotifyWatches(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", ec)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("inotify wd:")) ++n;
    }
  }
  return n;
}

long selfRssKiB() { return StatusKiB(getpid(), "VmRSS"); }

}  // namespace

int main(int argc, char** argv) {
  int files = 100000;
  int idle = 60;
  int samples = 20;
  std::string dir;
  std::string program;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--files") files = std::max(1, std::atoi(argv[i + 1]));
    else if (k == "--idle") idle = std::max(1, std::atoi(argv[i + 1]));
    else if (k == "--samples") samples = std::max(1, std::atoi(argv[i + 1]));
    else if (k == "--dir") dir = argv[i + 1];
    else if (k == "--program") program = argv[i + 1];
  }
  if (program.empty()) {
    std::fprintf(stderr, "usage: bench_watch --program PATH [--files N] [--idle S] [--samples K] [--dir D]\n");
    return 2;
  }
  const std::optional<qv::bench::WorkDir> work = qv::bench::MakeWorkDir(dir, "qv-bench-watch");
  if (!work) return 1;
  dir = work->dir;
  const bool ownDir = work->own;
  const std::string& folder = work->folder;
  const std::string& home = work->home;

  // 100 customers, one year, 48 document folders each: 5,000 folders in all.
  constexpr int kCustomers = 100;
  constexpr int kTypes = 48;
  std::vector<std::string> leaves;
  for (int c = 0; c < kCustomers; ++c) {
    for (int t = 0; t < kTypes; ++t) {
      char rel[64];
      std::snprintf(rel, sizeof rel, "C%04d/2026/Type%02d", c, t);
      leaves.emplace_back(rel);
      stdfs::create_directories(stdfs::path(folder) / rel);
    }
  }
  const auto t0 = Clock::now();
  for (int i = 0; i < files; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "/document-%06d.pdf", i);
    std::ofstream(folder + "/" + leaves[static_cast<size_t>(i) % leaves.size()] + name, std::ios::binary)
        << "%PDF-1.4 " << i;
  }
  std::printf("tree: %d files in %zu folders made in %.2f s\n", files, leaves.size() + 2 * kCustomers,
              Seconds(Clock::now() - t0));

  // The memory of a watch of this tree, in this process.
  {
    const long before = selfRssKiB();
    qv::WatchOptions options;
    qv::FolderWatch watch([] {}, options);
    watch.Follow(qv::WatchTarget{.folder = folder, .exts = qv::DefaultExtensions});
    const long after = selfRssKiB();
    std::printf("watch of the tree in this process: %ld inotify watches, %.1f MiB resident more\n",
                inotifyWatches(getpid()), (after - before) / 1024.0);
  }

  auto svc = qv::bench::QuietService(1000);
  if (!svc) return 1;
  qv::Store st(home);
  if (!qv::bench::StoreInStep(st, *svc, folder, files)) return 1;

  std::vector<std::string> env = qv::bench::ProgramEnv(home, dir, {"QUORVEX_TEST_LOOP_SECONDS=3600"});
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = program, flag = "--background";
  char* args[] = {prog.data(), flag.data(), nullptr};
  pid_t pid = 0;
  const auto started = Clock::now();
  if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, args, envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return 1;
  }
  auto waitFor = [](const std::function<bool()>& done, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };
  auto stop = [&](int status) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    if (ownDir) stdfs::remove_all(dir);
    return status;
  };
  if (!waitFor([&] { return !svc->Commits().empty(); }, 300s)) {
    std::fprintf(stderr, "the program made no pass\n");
    return stop(1);
  }
  const double firstPass = Seconds(Clock::now() - started);
  std::printf("program: first pass (the watch set before it) done %.2f s after the start\n", firstPass);
  // Past the spacing after that pass, then quiet.
  std::this_thread::sleep_for(qv::WatchTimings{}.spacing);
  const long ticks0 = cpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  const long ticks1 = cpuTicks(pid);
  std::printf("idle: %ld CPU ticks (of %ld per second) over %d s with nothing changing\n", ticks1 - ticks0,
              sysconf(_SC_CLK_TCK), idle);
  std::printf("program: %.1f MiB resident, %ld inotify watches\n", StatusKiB(pid, "VmRSS") / 1024.0,
              inotifyWatches(pid));

  std::vector<double> latency;
  for (int k = 0; k < samples; ++k) {
    svc->ClearRequests();
    const std::string rel = leaves[static_cast<size_t>(k * 97) % leaves.size()] + "/new-" + std::to_string(k) + ".pdf";
    {
      std::ofstream out(folder + "/" + rel, std::ios::binary);
      out << "%PDF-1.4 new " << k;
    }
    const auto closed = Clock::now();
    Clock::time_point put{};
    if (!waitFor(
            [&] {
              for (const auto& r : svc->RequestsTo("/api/sync/file")) {
                if (r.method == "PUT" && r.query.count("path") == 1 && r.query.at("path") == rel) {
                  put = r.at;
                  return true;
                }
              }
              return false;
            },
            120s)) {
      std::fprintf(stderr, "%s never reached the stand-in\n", rel.c_str());
      return stop(1);
    }
    latency.push_back(Seconds(put - closed));
    // The next file once spacing has passed since this pass began.
    const auto statuses = svc->RequestsTo("/api/sync/status");
    const auto began = statuses.empty() ? put : statuses.back().at;
    std::this_thread::sleep_until(began + qv::WatchTimings{}.spacing + 100ms);
  }
  const double med = Median(latency);
  std::printf("close to PUT: median %.2f s over %d files (min %.2f, max %.2f)\n", med, samples,
              *std::min_element(latency.begin(), latency.end()), *std::max_element(latency.begin(), latency.end()));
  // Without the watch a file waits for the next minute tick: half a minute on
  // average, plus the pass (the first pass's time stands for it).
  const double tick = 30.0 + firstPass;
  std::printf("watch/tick latency ratio: %.3f\n", med / tick);
  return stop(0);
}
