// live: see live.h and Syncer::LiveLoop in syncer.h.
//
// One connection at a time: LiveLoop's own thread dials, reads every message
// and ends the connection. Beside it, per connection, one keep-alive thread
// (joined when the connection ends) and, per accepted request, one delivery
// thread (joined once finished, at the latest when LiveLoop returns).
#include "live.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api.h"
#include "config.h"
#include "fs.h"
#include "json.h"
#include "log.h"
#include "mutex.h"
#include "scan.h"
#include "syncer.h"
#include "ws.h"

namespace qv {

namespace {

constexpr std::string_view kLivePath = "/api/sync/live";
constexpr std::string_view kPing = R"({"t":"ping"})";

// Waits for d, or less when stop is requested.
void waitFor(std::stop_token stop, std::chrono::milliseconds d) {
  Mutex m;
  CondVar cv;
  MutexLock l(m);
  cv.WaitFor(m, stop, d, [] { return false; });
}

// What one connection keeps, fixed when it is made and shared read-only by
// its keep-alive and delivery threads; the last of them to end drops it.
struct Line {
  Config cfg;                     // the configuration the connection was made with
  std::vector<std::string> exts;  // cfg's list, or DefaultExtensions when empty
  std::shared_ptr<API> api;       // cfg's server and token, the upload limit
  std::shared_ptr<wsConn> conn;
};

// The path relative to base when target lies below it; nullopt otherwise.
// Both are clean (no empty, "." or inner ".." components).
std::optional<std::string> below(const std::string& base, const std::string& target) {
  const char sep = fs::separator();
  if (base == ".") {
    if (target.empty() || target.front() == sep || target == ".." ||
        target.starts_with(std::string("..") + sep)) {
      return std::nullopt;
    }
    return target;
  }
  std::string prefix = base;
  if (prefix.back() != sep) prefix.push_back(sep);
  if (target.size() <= prefix.size() || !target.starts_with(prefix)) return std::nullopt;
  return target.substr(prefix.size());
}

// Threads of the delivery tasks. Only LiveLoop's thread touches the list;
// a task marks itself done as its last step, and finished tasks are joined
// whenever a new one starts or a connection ends, so the list holds running
// tasks and at most the few that finished since.
class Deliveries {
 public:
  // Starts fn on a thread of its own. Returns the error when the system
  // cannot start one.
  Result<> Start(std::function<void()> fn) {
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                              fn();
                              done->store(true, std::memory_order_release);
                            }),
                            done});
    } catch (const std::system_error& e) {
      return Fail(std::string("cannot start a delivery: ") + e.what());
    }
    return {};
  }

  // Joins the tasks that have finished.
  void Reap() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        it = tasks_.erase(it);  // joins; the thread has returned from fn
      } else {
        ++it;
      }
    }
  }

  // The destructor joins every task, running ones included: a delivery runs
  // to its end, bounded by the upload limit.

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks_;
};

// True while the current configuration still matches the connection's and
// the mode is "office". The Store's lock is released before mode is asked.
bool stillWanted(Syncer& sy, const Config& made) {
  bool same;
  {
    MutexLock l(sy.st->mu);
    same = sy.st->Cfg.Token == made.Token && sy.st->Cfg.Folder == made.Folder &&
           !sy.st->Cfg.Paused;
  }
  return same && sy.mode() == "office";
}

// The keep-alive task: a ping every period while the connection's conditions
// hold; otherwise (or when a ping cannot be sent) it closes the connection,
// which ends the reading loop. done is the connection's done signal: raising
// it wakes the wait at once and ends the task.
void keepAlive(std::stop_token done, Syncer& sy, std::shared_ptr<const Line> line,
               std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  Mutex m;
  CondVar cv;
  Clock::time_point next = Clock::now() + period;
  for (;;) {
    {
      MutexLock l(m);
      cv.WaitUntil(m, done, next, [] { return false; });
    }
    if (done.stop_requested()) return;
    // A tick; ticks missed while a ping was slow are dropped, as a ticker does.
    const Clock::time_point now = Clock::now();
    while (next <= now) next += period;
    if (!stillWanted(sy, line->cfg) || !line->conn->SendText(kPing)) {
      line->conn->Close();
      return;
    }
  }
}

// One delivery task: resolve, upload, and answer on the line only on failure.
// The line may have ended meanwhile; a failure message then goes nowhere.
void deliver(Syncer& sy, const Line& line, const std::string& rid, const std::string& path) {
  // The file is opened once, by the checks themselves, and sent from that
  // open file: a link swapped in after the checks cannot redirect it.
  Result<fs::InputFile> local = resolveLocal(line.cfg.Folder, path, line.exts);
  if (!local) {
    (void)line.conn->SendText(failMessage(rid, "missing"));
    return;
  }
  Result<> sent = line.api->PutFetched(rid, *local);
  if (!sent) {
    log::Line("live send: " + sent.error().text());
    (void)line.conn->SendText(failMessage(rid, "send failed"));
    return;
  }
  sy.addServed();
}

// Serves one open connection until ReadText fails: reads every message, hands
// each accepted request to a delivery task, and at the end raises the done
// signal, closes the connection and joins the keep-alive task.
void serveLine(Syncer& sy, std::stop_token stop, Config cfg, std::shared_ptr<wsConn> conn,
               const LiveTimings& t, Deliveries& deliveries) {
  // Ending the loop from outside closes the line, which ends the read.
  std::stop_callback onStop(stop, [&conn] { conn->Close(); });

  auto line = std::make_shared<Line>();
  line->exts = cfg.Exts.empty() ? DefaultExtensions : cfg.Exts;
  line->api = NewAPI(cfg.Server, cfg.Token, t.uploadLimit);
  line->cfg = std::move(cfg);
  line->conn = conn;
  std::shared_ptr<const Line> shared = std::move(line);

  std::jthread keeper;
  try {
    keeper = std::jthread(keepAlive, std::ref(sy), shared, t.keepAlive);
  } catch (const std::system_error&) {
    conn->Close();  // a line that cannot be kept alive is not kept
  }

  for (;;) {
    Result<std::string> text = conn->ReadText(t.readTimeout);
    if (!text) break;  // why is neither logged nor shown
    Result<LiveRequest> req = decodeLiveRequest(*text);
    if (!req || req->T != "get" || req->Rid.empty()) continue;
    Result<> started = deliveries.Start(
        [&sy, shared, rid = req->Rid, path = req->Path] { deliver(sy, *shared, rid, path); });
    if (!started) {
      log::Line("live send: " + started.error().text());
      (void)conn->SendText(failMessage(req->Rid, "send failed"));
    }
  }

  keeper.request_stop();  // the done signal
  conn->Close();
  if (keeper.joinable()) keeper.join();
  deliveries.Reap();
}

}  // namespace

std::string Syncer::mode() const {
  MutexLock l(mu);
  return Mode;
}

void Syncer::setLive(bool live, std::string err) {
  StatusWrite l(*this);
  Live = live;
  LiveError = std::move(err);
}

void Syncer::addServed() {
  StatusWrite l(*this);
  ++Served;
}

void Syncer::LiveLoop(std::stop_token stop, LiveTimings timings) {
  Deliveries deliveries;  // declared first: joined after everything else ends
  std::chrono::milliseconds retry = timings.firstRetry;
  while (!stop.stop_requested()) {
    Config cfg;
    {
      MutexLock l(st->mu);
      cfg = st->Cfg;
    }
    // In this order; the mode is asked only when the configuration allows a line.
    if (cfg.Token.empty() || cfg.Folder.empty() || cfg.Paused || mode() != "office") {
      setLive(false, "");
      waitFor(stop, timings.idle);
      continue;
    }
    Result<std::shared_ptr<wsConn>> dialed = dialWS(cfg.Server, kLivePath, cfg.Token);
    if (!dialed) {
      const std::string& why = dialed.error().text();
      setLive(false, "Live line not connected: " + why);
      log::Line("live: " + why);
      waitFor(stop, retry);
      if (retry < timings.doubleBelow) retry *= 2;
      continue;
    }
    setLive(true, "");
    serveLine(*this, stop, std::move(cfg), std::move(*dialed), timings, deliveries);
    setLive(false, "");
    waitFor(stop, timings.pauseAfter);
    retry = timings.firstRetry;
  }
  setLive(false, "");
}

Result<LiveRequest> decodeLiveRequest(std::string_view text) {
  Result<nlohmann::json> doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  json::ObjectReader r(*doc);
  LiveRequest req;
  r.String("t", req.T);
  r.String("rid", req.Rid);
  r.String("path", req.Path);
  if (!r.ok()) return Fail(r.error());
  return req;
}

std::string quote(std::string_view s) { return json::Quote(s); }

std::string failMessage(std::string_view rid, std::string_view error) {
  std::string out = R"({"t":"fail","rid":)";
  json::AppendQuoted(out, rid);
  out += R"(,"error":)";
  json::AppendQuoted(out, error);
  out += '}';
  return out;
}

Result<fs::InputFile> resolveLocal(std::string_view folder, std::string_view rel,
                                   std::span<const std::string> exts) {
  const auto refuse = [] { return Fail(Error("not a file that the folder offers")); };
  const char sep = fs::separator();
  // Both separators are accepted.
  std::string p(rel);
  for (char& c : p) {
    if (c == '\\' || c == '/') c = sep;
  }
  // No drive ("C:", with or without a separator) on any system.
  const char drive = static_cast<char>(p.empty() ? 0 : p[0] | 0x20);
  if (p.size() >= 2 && p[1] == ':' && drive >= 'a' && drive <= 'z') return refuse();
  // No empty or absolute path, no network or device prefix (two
  // separators), every component a plain name (a leading, trailing or doubled
  // separator gives an empty one), and no NUL byte, which would cut the name
  // short where the system reads it, after the name rule had judged the whole
  // ("letter.docx\0.pdf").
  if (!fs::relativeNames(p, fs::pathStyle())) return refuse();
  const std::string joined = fs::joinClean(folder, p);
  const std::optional<std::string> inside = below(fs::cleanPath(folder), joined);
  if (!inside || inside->starts_with("..")) return refuse();
  const size_t slash = joined.rfind(sep);
  const std::string_view name =
      slash == std::string::npos ? std::string_view(joined) : std::string_view(joined).substr(slash + 1);
  if (!wanted(name, exts)) return refuse();
  // The scan lists no link, so none is followed here: not the file, not a
  // folder on the way, not even one that leads back inside the folder.
  Result<fs::InputFile> file = fs::InputFile::OpenBelow(std::string(folder), *inside);
  if (!file) return refuse();
  Result<fs::FileInfo> info = file->Stat();
  if (!info || !info->regular || info->size > MaxFileSize) return refuse();
  return file;
}

}  // namespace qv
