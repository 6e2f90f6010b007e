// Helpers of the live line's tests: a temporary office folder, files of a
// given size, waiting for a condition, the log's messages, and the live loop
// run in-process against the stand-in service.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "log.h"
#include "peers/dev_live.h"
#include "peers/dev_service.h"
#include "syncer.h"

namespace qv::live_test {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "qv-live-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes bytes to root/rel, making the folders on the way.
inline void Put(const std::string& root, const std::string& rel, const std::string& bytes) {
  std::filesystem::path p = std::filesystem::path(root) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A sparse file of exactly size bytes at root/rel.
inline void PutSized(const std::string& root, const std::string& rel, int64_t size) {
  Put(root, rel, "");
  std::filesystem::resize_file(std::filesystem::path(root) / rel, static_cast<uintmax_t>(size));
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits up to limit for pred to hold (the test's side only looks, so a short
// sleep between looks is enough).
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The messages of a log file, without the date and time in front
// ("2026/01/31 17:05:09 " is 20 bytes).
inline std::vector<std::string> LogMessages(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadAll(path));
  for (std::string line; std::getline(in, line);) out.push_back(line.size() > 20 ? line.substr(20) : "");
  return out;
}

inline std::vector<std::string> WithPrefix(const std::vector<std::string>& lines,
                                           const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

// The stand-in service with its live line, a store paired with it, a Syncer
// in office mode and the live loop on a thread of its own. The log goes to a
// file of the fixture's.
class LiveRig {
 public:
  explicit LiveRig(dev::Options opts = {}, size_t keep = 100000) {
    std::string err;
    svc = dev::DevService::Start(opts, &err);
    if (!svc) {
      error = err;
      return;
    }
    line = dev::LiveLine::Install(*svc, keep);
    token = svc->AddDevice("Office PC");
    folder = dir.path() + "/Customers";
    std::filesystem::create_directories(folder);
    store = std::make_unique<Store>(dir.path() + "/data");
    {
      MutexLock l(store->mu);
      store->Cfg.Server = svc->url() + "/";
      store->Cfg.Token = token;
      store->Cfg.Folder = folder;
    }
    sy = NewSyncer(store.get());
    SetMode("office");
    logPath = dir.path() + "/sync.log";
    (void)log::Open(logPath);
  }
  ~LiveRig() {
    StopLoop();
    if (svc) svc->Stop();
  }

  void SetMode(const std::string& m) {
    SyncStatus s = sy->Snapshot();
    s.Mode = m;
    sy->TEST_SetStatus(s);
  }
  void Change(const std::function<void(Config&)>& f) {
    MutexLock l(store->mu);
    f(store->Cfg);
  }
  void StartLoop(LiveTimings t) {
    loop = std::jthread([this, t](std::stop_token stop) { sy->LiveLoop(stop, t); });
  }
  void StopLoop() {
    if (loop.joinable()) {
      loop.request_stop();
      loop.join();
    }
  }
  bool Live() const {
    return sy->Snapshot().Live;
  }
  std::string LiveError() const {
    return sy->Snapshot().LiveError;
  }
  int64_t Served() const {
    return sy->Snapshot().Served;
  }
  std::vector<std::string> Log() const { return LogMessages(logPath); }
  // Upgrade requests the service received (attempts, refused ones included).
  std::vector<dev::Received> Attempts() const { return svc->RequestsTo("/api/sync/live"); }

  std::string error;
  TempDir dir;
  std::string folder;
  std::string logPath;
  std::string token;
  std::unique_ptr<dev::DevService> svc;
  std::shared_ptr<dev::LiveLine> line;
  std::unique_ptr<Store> store;
  std::unique_ptr<Syncer> sy;
  std::jthread loop;
};

// The service's answer to uploads of requested files (PUT /api/sync/fetched),
// held back by delay, for the next times uploads.
inline dev::Scripted FetchedAnswer(int status, std::chrono::milliseconds delay = {}, int times = 1) {
  dev::Scripted a;
  a.method = "PUT";
  a.path = "/api/sync/fetched";
  a.status = status;
  a.delay = delay;
  a.times = times;
  return a;
}

// The service refusing the next times upgrade requests of the live line
// (GET /api/sync/live) with status and body.
inline dev::Scripted LiveRefusal(int status, std::string body, std::string contentType, int times = 1) {
  dev::Scripted a;
  a.method = "GET";
  a.path = "/api/sync/live";
  a.status = status;
  a.body = std::move(body);
  a.contentType = std::move(contentType);
  a.times = times;
  return a;
}

// Short durations with the program's proportions where a test does not care.
inline LiveTimings Quick() {
  LiveTimings t;
  t.idle = 50ms;
  t.firstRetry = 100ms;
  t.doubleBelow = 1200ms;
  t.readTimeout = 30s;
  t.keepAlive = 30s;
  t.pauseAfter = 100ms;
  t.uploadLimit = 30s;
  return t;
}

}  // namespace qv::live_test
