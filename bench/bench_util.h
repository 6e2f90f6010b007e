// bench_util: what the benchmarks that run the program against the stand-in
// service share: timing figures, a stand-in that keeps little, a store in
// step with a tree, the program's environment, and its memory from /proc.
// Linux only, like the benchmarks.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "mutex.h"
#include "peers/dev_service.h"
#include "scan.h"

extern char** environ;

namespace qv::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Where a benchmark works: dir (made if missing), or a fresh folder
// "<name>-XXXXXX" under the temporary directory, to be removed at the end
// (own); the tree goes into folder, the program's data into home.
struct WorkDir {
  std::string dir, folder, home;
  bool own = false;
};
inline std::optional<WorkDir> MakeWorkDir(std::string dir, const std::string& name) {
  WorkDir w;
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
    dir = tmpl;
    w.own = true;
  }
  w.dir = dir;
  w.folder = dir + "/Customers";
  w.home = dir + "/data";
  std::filesystem::create_directories(w.home);
  return w;
}

// The stand-in for a benchmark: it keeps the raw bytes of at most keep
// requests and no uploaded content. nullptr (with a message) when it cannot
// start.
inline std::unique_ptr<dev::DevService> QuietService(size_t keep) {
  dev::Options so;
  so.keepRequests = keep;
  so.discardUploads = true;
  std::string err;
  auto svc = dev::DevService::Start(so, &err);
  if (!svc) std::fprintf(stderr, "stand-in: %s\n", err.c_str());
  return svc;
}

// Pairs st with svc on folder, with the table that a scan of folder sees,
// and saves both files: a tree in step. False (with a message) when the scan
// does not see exactly files files.
inline bool StoreInStep(Store& st, dev::DevService& svc, const std::string& folder, int files) {
  auto snapshot = Scan(folder, DefaultExtensions);
  if (!snapshot || snapshot->size() != static_cast<size_t>(files)) {
    std::fprintf(stderr, "scan saw %zu files\n", snapshot ? snapshot->size() : 0);
    return false;
  }
  MutexLock l(st.mu);
  st.Cfg.Server = svc.url();
  st.Cfg.Token = svc.AddDevice("Bench PC");
  st.Cfg.Folder = folder;
  st.Cfg.LastMode = "copy";
  st.Files = std::move(*snapshot);
  (void)st.SaveConfig();
  (void)st.SaveFiles();
  return true;
}

// The program's environment: this process's without QUORVEX_*, HOME and
// XDG_*, then the data directory home, HOME dir, its autostart entry under
// dir, and extra.
inline std::vector<std::string> ProgramEnv(const std::string& home, const std::string& dir,
                                           const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (v.starts_with("QUORVEX_") || v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
    env.push_back(v);
  }
  env.push_back("QUORVEX_SYNC_HOME=" + home);
  env.push_back("HOME=" + dir);
  env.push_back("XDG_CONFIG_HOME=" + dir + "/xdg");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"), or -1.
inline long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace qv::bench
