// dev_live: see dev_live.h.
#include "peers/dev_live.h"

#include <deque>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace qv::dev {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// One outgoing action: a text frame, for which code is ignored, or a close frame, for which text
// is ignored.
struct Op {
  enum Kind { kText, kClose } kind = kText;
  std::string text{};
  uint16_t code = 1000;
};

// A line's WebSocket and its queue of outgoing frames; touched only on the
// line's own thread.
template <class Stream>
struct Session {
  explicit Session(Stream& s) : ws(s) {}
  // Holds a reference, not the stream itself, so whoever owns the stream must keep it alive until
  // the session is gone.
  websocket::stream<Stream&> ws;
  std::deque<Op> outbox;
  // True from the moment Enqueue starts a Drain until that Drain finds the outbox empty.
  bool writing = false;
  bool closing = false;  // the service sent a close frame
};

// Beast allows one write at a time: one coroutine sends the queue in turn.
template <class Stream>
awaitable<void> Drain(std::shared_ptr<Session<Stream>> s) {
  while (!s->outbox.empty()) {
    // The frame is moved into the coroutine's own variable because async_write reads op.text while
    // suspended, and Enqueue may change the deque meanwhile.
    Op op = std::move(s->outbox.front());
    s->outbox.pop_front();
    if (op.kind == Op::kText) {
      s->ws.text(true);
      // as_tuple turns a failed write into a returned value, which is dropped here. The loop goes
      // on and empties the outbox, and the reading coroutine is the one that notes the end of the
      // line.
      co_await s->ws.async_write(asio::buffer(op.text),
                                 asio::experimental::as_tuple(use_awaitable));
    } else {
      // Set before the await, since the reader may finish while the close is under way and copies
      // this flag as it leaves.
      s->closing = true;
      co_await s->ws.async_close(websocket::close_reason(op.code),
                                 asio::experimental::as_tuple(use_awaitable));
    }
  }
  // There is no suspension between the last empty() check and this line, so on the line's single
  // thread no frame can slip in and be left without a sender.
  s->writing = false;
}

// Appends a frame and starts a Drain unless one is active. The flag is set here rather than in
// Drain, because co_spawn may start the coroutine later: two calls in a row must still give one
// writer. Must run on the line's own thread.
template <class Stream>
void Enqueue(const std::shared_ptr<Session<Stream>>& s, Op op) {
  s->outbox.push_back(std::move(op));
  if (!s->writing) {
    s->writing = true;
    asio::co_spawn(s->ws.get_executor(), Drain(s), asio::detached);
  }
}

std::pair<int, std::string> Json(int status, const nlohmann::json& j) { return {status, j.dump()}; }

std::pair<int, std::string> NoLine() { return Json(409, {{"error", "no live line"}}); }

// Parsing without exceptions gives a discarded value for broken JSON, and that is not an object,
// so arbitrary text simply yields false. Further keys do not matter: {"t":"ping","n":1} counts as
// a ping.
bool IsPing(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() && j.contains("t") && j["t"] == "ping";
}

// The TLS stream behind a reference, with a teardown of its own that only
// shuts the socket down: clang finds Beast's two ssl_stream teardowns
// ambiguous, and the program does not wait for TLS close_notify anyway.
class TlsRef {
 public:
  using executor_type = TlsStream::executor_type;
  explicit TlsRef(TlsStream& s) : s_(s) {}
  executor_type get_executor() { return s_.get_executor(); }
  TlsStream& stream() { return s_; }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    return s_.read_some(b);
  }
  template <class Buffers>
  size_t read_some(const Buffers& b, beast::error_code& ec) {
    return s_.read_some(b, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    return s_.write_some(b);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, beast::error_code& ec) {
    return s_.write_some(b, ec);
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return s_.async_read_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return s_.async_write_some(b, std::forward<Token>(token));
  }

 private:
  TlsStream& s_;
};

// Beast finds this and the two functions below through argument-dependent lookup on TlsRef, so
// they must stay in its namespace with these names. It shuts down the TCP socket under the TLS
// layer in both directions.
void teardown(beast::role_type, TlsRef& s, beast::error_code& ec) {
  beast::get_lowest_layer(s.stream()).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

// What Beast calls to drop the connection at once.
void beast_close_socket(TlsRef& s) {
  beast::error_code ec;
  beast::get_lowest_layer(s.stream()).socket().close(ec);
}

template <class Handler>
void async_teardown(beast::role_type role, TlsRef& s, Handler&& handler) {
  beast::error_code ec;
  teardown(role, s, ec);
  // The handler is posted, not called here, because an asynchronous operation must not complete
  // inside the call that starts it.
  asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

}  // namespace

// Hands actions from any thread to one line's thread, for as long as the line
// runs. Its own lock is taken alone (never with the LiveLine's).
struct LiveLine::Outlet {
  Mutex mu;
  std::function<void(Op)> post GUARDED_BY(mu);  // empty once the line ended

  // False means the line has ended. True means the action was handed to the line's thread, not
  // that a frame has been sent. Calling post under the lock makes Shut wait for a call in
  // progress.
  bool Post(Op op) EXCLUDES(mu) {
    MutexLock l(mu);
    if (!post) return false;
    post(std::move(op));
    return true;
  }
  void Shut() EXCLUDES(mu) {
    MutexLock l(mu);
    post = nullptr;
  }
};

// The line has to be owned by a shared_ptr, because ServeOn calls shared_from_this.
std::shared_ptr<LiveLine> LiveLine::Install(DevService& svc, size_t keep) {
  auto line = std::make_shared<LiveLine>(keep);
  svc.SetLiveHook(line);
  return line;
}

void LiveLine::Serve(PlainStream& stream, beast::flat_buffer&, UpgradeRequest req,
                     const std::string& token) {
  ServeOn(stream, std::move(req), token);
}

void LiveLine::Serve(TlsStream& stream, beast::flat_buffer&, UpgradeRequest req,
                     const std::string& token) {
  // This wrapper may live on the stack because ServeOn blocks until the line is over.
  TlsRef ref(stream);
  ServeOn(ref, std::move(req), token);
}

// The client sends nothing before it has the 101 answer, so the bytes behind
// the request (the buffer) are always empty and are not looked at.
template <class Stream>
void LiveLine::ServeOn(Stream& stream, UpgradeRequest req, const std::string& token) {
  // The stand-in gives each connection an I/O context of its own.
  auto& ioc = static_cast<asio::io_context&>(
      asio::query(stream.get_executor(), asio::execution::context));
  auto session = std::make_shared<Session<Stream>>(stream);
  beast::error_code ec;
  session->ws.accept(req, ec);
  // A failed handshake leaves no trace in the records, as Opened has not run yet.
  if (ec) return;

  auto outlet = std::make_shared<Outlet>();
  {
    std::weak_ptr<Session<Stream>> weak = session;
    MutexLock l(outlet->mu);
    // Runs on the calling thread and merely queues work on ioc; Enqueue then runs on the line's
    // thread. The weak pointer keeps a late action from prolonging the session's life beyond the
    // stream. The reference to ioc holds good because Shut clears this function before ServeOn
    // returns.
    outlet->post = [&ioc, weak](Op op) {
      asio::post(ioc, [weak, op = std::move(op)]() mutable {
        if (auto s = weak.lock()) Enqueue(s, std::move(op));
      });
    };
  }
  const int64_t id = Opened(token, outlet);

  int closeCode = -1;
  bool byService = false;
  auto self = shared_from_this();
  // The lambda may refer to the local closeCode and byService because ioc.run() below does not
  // return before the coroutine has ended.
  asio::co_spawn(
      ioc,
      [self, session, id, &closeCode, &byService]() -> awaitable<void> {
        for (;;) {
          beast::flat_buffer buf;
          auto [err, n] =
              co_await session->ws.async_read(buf, asio::experimental::as_tuple(use_awaitable));
          (void)n;
          if (err) {
            // Set once a close frame arrived, even when answering it failed
            // because the client had already gone.
            if (session->ws.reason().code != websocket::close_code::none) {
              closeCode = session->ws.reason().code;
            }
            byService = session->closing;
            co_return;
          }
          // Binary messages are neither recorded nor answered.
          if (!session->ws.got_text()) continue;
          std::string text = beast::buffers_to_string(buf.data());
          // Decided before text is moved into Received. With pings unanswered, the text is not
          // parsed at all.
          bool pong = self->answerPings() && IsPing(text);
          self->Received(id, std::move(text));
          if (pong) Enqueue(session, Op{Op::kText, R"({"t":"pong"})"});
        }
      },
      asio::detached);
  // Runs the reader and the writers on the connection's thread, and returns when no work is left.
  ioc.run();
  // Order matters: first no other thread can reach ioc, then the session lets go of the stream,
  // and last Ended wakes the waiters with the final values.
  outlet->Shut();
  session.reset();  // before the stream it refers to goes
  Ended(id, closeCode, byService);
}

int64_t LiveLine::Opened(const std::string& token, std::shared_ptr<Outlet> outlet) {
  MutexLock l(mu_);
  // Ids start at 1, which leaves 0 free for "no line" in Newest and lets WaitOpen's default of 0
  // match the first connection. As the id is drawn and appended under one lock, open_ stays in
  // ascending order and its back is the newest.
  const int64_t id = ++nextId_;
  open_.emplace_back(id, std::move(outlet));
  LiveConnRecord r;
  r.id = id;
  r.token = token;
  r.opened = std::chrono::steady_clock::now();
  conns_.push_back(std::move(r));
  // Drops the oldest record even if that connection is still open; Ended then finds no record to
  // update, and WaitEnded for that id runs into its timeout.
  if (conns_.size() > keep_) conns_.erase(conns_.begin());
  cv_.NotifyAll();
  return id;
}

void LiveLine::Ended(int64_t id, int closeCode, bool byService) {
  MutexLock l(mu_);
  std::erase_if(open_, [id](const auto& o) { return o.first == id; });
  for (LiveConnRecord& r : conns_) {
    if (r.id != id) continue;
    r.open = false;
    r.closeCode = closeCode;
    r.closedByService = byService;
    r.ended = std::chrono::steady_clock::now();
  }
  cv_.NotifyAll();
}

void LiveLine::Received(int64_t id, std::string text) {
  MutexLock l(mu_);
  texts_.push_back(LiveText{id, std::move(text), std::chrono::steady_clock::now()});
  // Drops the older half at once, so that a long run does not shift the whole vector for each new
  // text. With keep_ at 4, the fifth text removes two and leaves three.
  if (texts_.size() > keep_) texts_.erase(texts_.begin(), texts_.begin() + texts_.size() / 2);
  cv_.NotifyAll();
}

bool LiveLine::answerPings() const {
  MutexLock l(mu_);
  return answerPings_;
}

// Returns a copy of the shared pointer, so the caller can post after mu_ is released even if the
// line ends meanwhile; the outlet then refuses the action.
std::pair<int64_t, std::shared_ptr<LiveLine::Outlet>> LiveLine::Newest() const {
  MutexLock l(mu_);
  if (open_.empty()) return {0, nullptr};
  return open_.back();
}

std::optional<int64_t> LiveLine::Send(std::string text) {
  auto [id, outlet] = Newest();
  if (!outlet || !outlet->Post(Op{Op::kText, std::move(text)})) return std::nullopt;
  return id;
}

std::optional<std::string> LiveLine::Get(std::string_view path, std::string rid) {
  if (rid.empty()) {
    // The lock covers just the counter and is released before Send, which takes mu_ again through
    // Newest. A number is used up even if no line turns out to be open.
    MutexLock l(mu_);
    rid = "r";
    rid += std::to_string(++nextRid_);
  }
  // The ordered type keeps the keys as t, rid, path; the plain json type would sort them.
  nlohmann::ordered_json j = {{"t", "get"}, {"rid", rid}, {"path", path}};
  if (!Send(j.dump())) return std::nullopt;
  return rid;
}

bool LiveLine::Close(uint16_t code) {
  auto [id, outlet] = Newest();
  return outlet && outlet->Post(Op{Op::kClose, "", code});
}

void LiveLine::AnswerPings(bool on) {
  MutexLock l(mu_);
  answerPings_ = on;
}

std::optional<int64_t> LiveLine::WaitOpen(std::chrono::milliseconds timeout, int64_t after) {
  MutexLock l(mu_);
  std::optional<int64_t> found;
  cv_.WaitFor(mu_, std::stop_token{}, timeout, [&] {
    mu_.AssertHeld();
    for (const auto& [id, outlet] : open_) {
      if (id > after) found = id;
    }
    return found.has_value();
  });
  return found;
}

std::optional<LiveConnRecord> LiveLine::WaitEnded(int64_t id, std::chrono::milliseconds timeout) {
  MutexLock l(mu_);
  std::optional<LiveConnRecord> found;
  cv_.WaitFor(mu_, std::stop_token{}, timeout, [&] {
    mu_.AssertHeld();
    for (const LiveConnRecord& r : conns_) {
      // The record is copied while the lock is held, as conns_ may change once it is released.
      if (r.id == id && !r.open) found = r;
    }
    return found.has_value();
  });
  return found;
}

// Each check scans the texts from the oldest, so match may see the same text repeatedly and should
// have no side effects. It runs with mu_ held and must not call methods marked EXCLUDES(mu_).
std::optional<LiveText> LiveLine::WaitText(const std::function<bool(const LiveText&)>& match,
                                           std::chrono::milliseconds timeout) {
  MutexLock l(mu_);
  std::optional<LiveText> found;
  cv_.WaitFor(mu_, std::stop_token{}, timeout, [&] {
    mu_.AssertHeld();
    for (const LiveText& t : texts_) {
      if (match(t)) {
        found = t;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<std::string> LiveLine::WaitFail(std::string_view rid,
                                              std::chrono::milliseconds timeout) {
  std::optional<LiveText> t = WaitText(
      [rid](const LiveText& t) {
        nlohmann::json j = nlohmann::json::parse(t.text, nullptr, false);
        // The null default stands in for a missing key and equals neither "fail" nor rid. Reading
        // the values as json also keeps a number under either key from throwing. The is_object
        // test must come first, because value() throws on other types.
        return j.is_object() && j.value("t", nlohmann::json()) == "fail" &&
               j.value("rid", nlohmann::json()) == rid;
      },
      timeout);
  if (!t) return std::nullopt;
  return t->text;
}

std::vector<LiveConnRecord> LiveLine::Connections() const {
  MutexLock l(mu_);
  return conns_;
}

std::vector<LiveText> LiveLine::Texts() const {
  MutexLock l(mu_);
  return texts_;
}

std::optional<int64_t> LiveLine::OpenLine() const {
  auto [id, outlet] = Newest();
  if (!outlet) return std::nullopt;
  return id;
}

std::pair<int, std::string> LiveLine::Control(std::string_view method, std::string_view target,
                                              std::string_view body) {
  // Without a '?' find gives npos, and substr then keeps the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  nlohmann::json in = body.empty() ? nlohmann::json::object()
                                   : nlohmann::json::parse(body, nullptr, false);
  // Broken JSON ends up here too, as its discarded value is not an object. This comes before the
  // path is looked at, so an unknown path with a bad body gets 400, not 404.
  if (!in.is_object()) return Json(400, {{"error", "bad json"}});
  // Treats a value of another type like a missing key. An empty string does count as present, so
  // "text":"" is sent as an empty message.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = in.find(key);
    if (it == in.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (method == "POST" && path == "/_control/live/get") {
    std::optional<std::string> p = text("path");
    if (!p) return Json(400, {{"error", "path missing"}});
    std::optional<int64_t> line = OpenLine();
    std::optional<std::string> rid = Get(*p, text("rid").value_or(""));
    if (!rid || !line) return NoLine();
    return Json(200, {{"rid", *rid}, {"conn", *line}});
  }
  if (method == "POST" && path == "/_control/live/send") {
    std::optional<std::string> t = text("text");
    if (!t) return Json(400, {{"error", "text missing"}});
    std::optional<int64_t> line = Send(*t);
    if (!line) return NoLine();
    return Json(200, {{"conn", *line}});
  }
  if (method == "POST" && path == "/_control/live/close") {
    int code = in.value("code", 1000);
    // Checked as an int before the cast below, which would otherwise wrap: 66536 would become
    // 1000.
    if (code < 1000 || code > 4999) return Json(400, {{"error", "bad close code"}});
    if (!Close(static_cast<uint16_t>(code))) return NoLine();
    return Json(200, nlohmann::json::object());
  }
  if (method == "POST" && path == "/_control/live/options") {
    // A missing or non-boolean value changes nothing, so the call can also be used to read the
    // setting.
    if (auto it = in.find("answer_pings"); it != in.end() && it->is_boolean()) {
      AnswerPings(it->get<bool>());
    }
    return Json(200, {{"answer_pings", answerPings()}});
  }
  if (method == "GET" && path == "/_control/live/state") {
    nlohmann::json conns = nlohmann::json::array();
    // Connections, Texts and OpenLine lock separately, so the three parts of the answer may
    // reflect slightly different moments.
    for (const LiveConnRecord& r : Connections()) {
      conns.push_back({{"id", r.id},
                       {"open", r.open},
                       {"close_code", r.closeCode},
                       {"closed_by_service", r.closedByService}});
    }
    nlohmann::json msgs = nlohmann::json::array();
    for (const LiveText& t : Texts()) msgs.push_back({{"conn", t.conn}, {"text", t.text}});
    std::optional<int64_t> line = OpenLine();
    return Json(200, {{"open", line ? nlohmann::json(*line) : nlohmann::json()},
                      {"connections", conns},
                      {"messages", msgs}});
  }
  // A known path with the wrong method ends here as well.
  return Json(404, {{"error", "no such control call"}});
}

}  // namespace qv::dev
