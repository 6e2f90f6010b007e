// The stand-in service: one accept thread, one thread per connection, and the
// business state under one lock that no connection holds while it reads,
// writes or sleeps.
#include "peers/dev_service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>

#include "ascii.h"
#include "json.h"
#include "mutex.h"
#include "peers/dev_service_live.h"
#include "url.h"

namespace qv::dev {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// The pair-code call in Control reports this life to its caller as a literal 900 seconds (15 *
// 60), so the two have to change together.
constexpr auto kPairCodeLife = std::chrono::minutes(15);
// 256 MiB, or 268,435,456 bytes. A larger body makes the parser fail, and Serve then drops the
// connection without an answer.
constexpr size_t kBodyLimit = 256u << 20;
constexpr std::string_view kUnauthorized = "This computer is not connected to Quorvex.";
constexpr std::string_view kRevoked =
    "This computer was disconnected in the Quorvex admin panel. Connect it again.";
constexpr std::string_view kStorageFull =
    "Your Quorvex storage is full. Remove old documents or upgrade your plan.";
constexpr std::string_view kBadCode =
    "That code is not valid. Ask for a new one in the admin panel.";

// Splits a raw query into unescaped keys and values. A key without "=" gets an empty value, and
// the first of two equal keys wins: "a=1&&b&a=2" gives a="1" and b="".
std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // A broken escape is taken as it stands, so that a test sees what came.
    auto unescape = [](std::string_view v) { return QueryUnescape(v).value_or(std::string(v)); };
    std::string key = unescape(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : unescape(part.substr(eq + 1));
    // emplace leaves an existing key alone, which is what makes the first duplicate win.
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// The distribution includes both of its bounds, hence size() - 1; the alphabet must not be empty,
// or that subtraction wraps round.
std::string RandomLetters(std::mt19937_64& rng, size_t n, std::string_view alphabet) {
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(alphabet[pick(rng)]);
  return s;
}

std::string ErrorJson(std::string_view error, std::string_view code) {
  json::Writer w;
  w.BeginObject().Key("error").String(error).Key("code").String(code).EndObject();
  return w.Take();
}

// encoded_size gives the room needed with padding, and encode returns the count it wrote, to which
// the string is then cut.
std::string Base64(std::string_view s) {
  std::string out(beast::detail::base64::encoded_size(s.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), s.data(), s.size()));
  return out;
}

// What a handler wants sent back. Handlers fill it in while they hold the lock; Serve waits out
// the delay and writes it after the lock is gone.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds delay{0};
};

Answer JsonAnswer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// An empty content type tells Serve to leave the Content-Type header out altogether.
Answer Empty(int status) {
  Answer a;
  a.status = status;
  a.contentType.clear();
  return a;
}

// A revoked device stays in the map, so that CheckToken can tell a revoked token from an unknown
// one.
struct Device {
  std::string name;
  bool revoked = false;
};

}  // namespace

// Names are compared without regard to ASCII case; when a header is repeated, the first one in
// arrival order is returned.
std::optional<std::string> Received::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFoldAscii(n, name)) return v;
  }
  return std::nullopt;
}

// Everything the threads share. Three locks split it: connMu for sockets and threads, sleepMu for
// waiting and holds, mu for the business state. Worker threads keep raw pointers to this object,
// so it stays at one heap address until Stop has joined them.
struct DevService::Impl {
  explicit Impl(const Options& o) : opts(o), acceptor(ioc) {}

  Options opts;
  net::io_context ioc;
  tcp::acceptor acceptor;
  // Empty for plain HTTP; Connection picks its stream type by this.
  std::optional<ssl::context> tls;
  uint16_t boundPort = 0;
  std::thread acceptThread;
  // Goes from false to true once and is not set back. Atomic because the loops and the wait
  // predicates read it without a common lock.
  std::atomic<bool> stopping{false};
  // Counts accepted connections and also supplies their ids, so the first id is 1.
  std::atomic<int64_t> connections{0};

  // Open connections (their sockets, to shut them down at Stop) and their
  // threads; finished threads are joined on the next accept.
  Mutex connMu;
  std::map<int64_t, int> openSockets GUARDED_BY(connMu);
  std::list<std::pair<int64_t, std::thread>> threads GUARDED_BY(connMu);
  // A thread cannot join itself, so each one leaves its id here as it ends, for Reap to pick up.
  std::vector<int64_t> finished GUARDED_BY(connMu);

  // Wakes delayed answers at Stop, and requests held at their body.
  std::mutex sleepMu;
  // A std::condition_variable waits on a std::unique_lock<std::mutex>, so sleepMu has to be a
  // plain std::mutex.
  std::condition_variable sleepCv;
  std::optional<std::pair<std::string, std::string>> hold;  // method, path; under sleepMu
  int64_t held = 0;                                          // under sleepMu

  mutable Mutex mu;
  std::mt19937_64 rng GUARDED_BY(mu){std::random_device{}()};
  // Added to the steady clock by Now(), so a test can let a pairing code run out without waiting.
  std::chrono::seconds clockOffset GUARDED_BY(mu){0};
  // Pairing code, in capitals and without separators, to the moment it expires.
  std::map<std::string, std::chrono::steady_clock::time_point> codes GUARDED_BY(mu);
  // Keyed by the bearer token, not by the device name, so two devices may share a name.
  std::map<std::string, Device> devices GUARDED_BY(mu);
  StatusFields status GUARDED_BY(mu);
  bool storageFull GUARDED_BY(mu) = false;
  // Zero means no speed limit. For the stall, a negative number means none, while 0 stalls before
  // any further body byte is read.
  int64_t throttleRate GUARDED_BY(mu) = 0;
  int64_t throttleStall GUARDED_BY(mu) = -1;
  std::deque<Scripted> scripts GUARDED_BY(mu);
  std::deque<Received> requests GUARDED_BY(mu);
  // A path is in files or in stubs but not in both: File() erases it from one when it writes the
  // other. StatusJson relies on this when it adds the two sizes.
  std::map<std::string, StoredFile> files GUARDED_BY(mu);
  std::map<std::string, int64_t> stubs GUARDED_BY(mu);
  std::vector<std::string> deleted GUARDED_BY(mu);
  std::map<std::string, StoredFile> fetched GUARDED_BY(mu);
  std::vector<std::string> commits GUARDED_BY(mu);
  std::vector<std::vector<std::string>> alpn GUARDED_BY(mu);
  std::shared_ptr<LiveHook> live GUARDED_BY(mu);
  // OpenSSL is handed the address of fn as a raw pointer, so this member must stay in place for as
  // long as the TLS context is used.
  struct {
    std::function<void(std::vector<std::string>)> fn;
  } alpnSink;

  std::chrono::steady_clock::time_point Now() const REQUIRES(mu) {
    return std::chrono::steady_clock::now() + clockOffset;
  }

  std::string NewCode() EXCLUDES(mu) {
    MutexLock l(mu);
    std::string code;
    do {
      code = RandomLetters(rng, 8, "ABCDEFGHJKLMNPQRSTUVWXYZ");
    } while (codes.contains(code));
    codes[code] = Now() + kPairCodeLife;
    return code;
  }

  // An empty token asks for a generated one. A token that is already known gets the new name and
  // loses its revoked mark.
  std::string AddDevice(std::string_view name, std::string token) EXCLUDES(mu) {
    MutexLock l(mu);
    if (token.empty()) token = "qvd_" + RandomLetters(rng, 32, "0123456789abcdef");
    devices[token] = Device{std::string(name), false};
    return token;
  }

  // Keeps the newest opts.keepRequests entries and drops from the front, so a long run does not
  // grow without bound.
  void Record(Received r) EXCLUDES(mu) {
    MutexLock l(mu);
    requests.push_back(std::move(r));
    while (requests.size() > opts.keepRequests) requests.pop_front();
  }

  // The first scripted answer that matches, used up by one; nullopt if none.
  std::optional<Answer> TakeScript(std::string_view method, std::string_view path) EXCLUDES(mu) {
    MutexLock l(mu);
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
      // An empty script method matches any method. The path must match exactly and is compared
      // without its query.
      if (!it->method.empty() && it->method != method) continue;
      if (it->path != path) continue;
      Answer a;
      a.status = it->status;
      a.body = it->body;
      // An explicit body wins; the error and code fields build a JSON body when none was given.
      if (a.body.empty() && (it->error || it->code)) {
        json::Writer w;
        w.BeginObject();
        if (it->error) w.Key("error").String(*it->error);
        if (it->code) w.Key("code").String(*it->code);
        w.EndObject();
        a.body = w.Take();
      }
      a.contentType = it->contentType;
      a.headers = it->headers;
      a.delay = it->delay;
      // The countdown comes after the fields are copied, since erase destroys the entry. With
      // times = 2 the first match leaves 1 and the second reaches 0 and removes it; a script with
      // times at 0 or below stays until it is cleared.
      if (it->times > 0 && --it->times == 0) scripts.erase(it);
      return a;
    }
    return std::nullopt;
  }

  // The device name for a bearer token; an answer when the token is refused.
  std::variant<std::string, Answer> CheckToken(const Received& r) EXCLUDES(mu) {
    std::optional<std::string> auth = r.header("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    MutexLock l(mu);
    // The scheme is matched exactly, including its case and the one space. Serve later cuts the
    // same seven characters off for the live hook, so the two must agree.
    if (auth && auth->starts_with(kBearer)) {
      auto it = devices.find(auth->substr(kBearer.size()));
      if (it != devices.end()) {
        if (it->second.revoked) return JsonAnswer(401, ErrorJson(kRevoked, "revoked"));
        return it->second.name;
      }
    }
    return JsonAnswer(401, ErrorJson(kUnauthorized, "unauthorized"));
  }

  std::string StatusJson(const std::string& deviceName) EXCLUDES(mu) {
    MutexLock l(mu);
    const StatusFields& s = status;
    json::Writer w;
    w.BeginObject();
    w.Key("business").String(s.business);
    // A device name set in the status overrides the name the device was paired with.
    w.Key("device").String(s.device.empty() ? deviceName : s.device);
    w.Key("used_bytes").Int(s.used_bytes);
    // Without an explicit count the number follows the store: 3 files and 2 stubs report 5.
    w.Key("files").Int(s.files ? *s.files : static_cast<int64_t>(files.size() + stubs.size()));
    w.Key("limit_gb").Int(s.limit_gb);
    // An unset list leaves the key out here, whereas Pair writes it as null.
    if (s.extensions) {
      w.Key("extensions").BeginArray();
      for (const auto& e : *s.extensions) w.String(e);
      w.EndArray();
    }
    w.Key("latest").String(s.latest);
    if (s.mode) w.Key("mode").String(*s.mode);
    w.Key("support_phone").String(s.support_phone);
    w.Key("support_phone_link").String(s.support_phone_link);
    w.Key("support_email").String(s.support_email);
    w.Key("support_site").String(s.support_site);
    w.EndObject();
    return w.Take();
  }

  // Trades a pairing code for a new device token. A code works once, and a body that does not
  // parse ends in the same bad_code answer as a wrong code.
  Answer Pair(const Received& r) EXCLUDES(mu) {
    Result<nlohmann::json> doc = json::Parse(r.body);
    std::string code, name;
    // On a parse failure code stays empty, and an empty code is not in the map because NewCode
    // makes eight letters.
    if (doc) {
      json::ObjectReader rd(*doc);
      rd.String("code", code);
      rd.String("name", name);
    }
    std::string norm;
    // Drops dashes and spaces and raises the case, so "abcd-efgh" finds "ABCDEFGH".
    for (char c : code) {
      if (c == '-' || c == ' ') continue;
      norm.push_back(UpperAscii(c));
    }
    {
      MutexLock l(mu);
      auto it = codes.find(norm);
      // A code is already dead at the exact moment of its expiry. An expired one is removed here,
      // when somebody tries it.
      if (it == codes.end() || it->second <= Now()) {
        if (it != codes.end()) codes.erase(it);
        return JsonAnswer(400, ErrorJson(kBadCode, "bad_code"));
      }
      // Look-up and removal happen under one lock, so two requests with the same code cannot both
      // pair.
      codes.erase(it);
    }
    // AddDevice takes mu itself, so the lock above must be released first; it is taken again below
    // to read the status.
    std::string token = AddDevice(name, "");
    MutexLock l(mu);
    json::Writer w;
    w.BeginObject().Key("token").String(token).Key("business").String(status.business);
    w.Key("extensions");
    if (status.extensions) {
      w.BeginArray();
      for (const auto& e : *status.extensions) w.String(e);
      w.EndArray();
    } else {
      w.Null();
    }
    w.EndObject();
    return JsonAnswer(200, w.Take());
  }

  // Handles both PUT and DELETE for a path. PUT stores either a real file or, with the stub
  // header, just a size.
  Answer File(const Received& r) EXCLUDES(mu) {
    auto p = r.query.find("path");
    if (p == r.query.end() || p->second.empty()) {
      return JsonAnswer(400, ErrorJson("The path is missing.", "bad_request"));
    }
    const std::string& path = p->second;
    MutexLock l(mu);
    if (r.method == "DELETE") {
      // Adding the two counts runs both erases; a logical "or" would skip the second once the
      // first had found something.
      bool held = files.erase(path) + stubs.erase(path) > 0;
      if (!held) return JsonAnswer(404, ErrorJson("not found", "not_found"));
      deleted.push_back(path);
      return Empty(204);
    }
    // Checked after DELETE, so a full store can still be emptied, but before stubs, which are
    // refused like real uploads.
    if (storageFull) return JsonAnswer(409, ErrorJson(kStorageFull, "storage_full"));
    if (std::optional<std::string> stub = r.header("X-Quorvex-Stub")) {
      // At most 18 digits, so the largest value is 999,999,999,999,999,999, which fits in int64_t.
      // std::stoll throws when out of range, and nothing on this path would catch it.
      bool digits = !stub->empty() && stub->size() <= 18 &&
                    std::all_of(stub->begin(), stub->end(),
                                [](char c) { return c >= '0' && c <= '9'; });
      if (!digits) return JsonAnswer(400, ErrorJson("The stub size is not valid.", "bad_request"));
      files.erase(path);
      stubs[path] = std::stoll(*stub);
      return Empty(204);
    }
    stubs.erase(path);
    StoredFile f;
    // With discardUploads the entry is still made, with its content type and empty content, so
    // tests can see that the path arrived.
    if (!opts.discardUploads) f.content = r.body;
    f.contentType = r.header("Content-Type").value_or("");
    files[path] = std::move(f);
    return Empty(204);
  }

  // Files the body under its request id. A second upload for the same id replaces the first, and
  // the storage-full flag is not consulted.
  Answer Fetched(const Received& r) EXCLUDES(mu) {
    auto rid = r.query.find("rid");
    if (rid == r.query.end() || rid->second.empty()) {
      return JsonAnswer(400, ErrorJson("The request id is missing.", "bad_request"));
    }
    StoredFile f;
    if (!opts.discardUploads) f.content = r.body;
    f.contentType = r.header("Content-Type").value_or("");
    MutexLock l(mu);
    fetched[rid->second] = std::move(f);
    return Empty(204);
  }

  // The body is parsed just to check that it is a JSON object; the text is stored as it came, so
  // tests can compare the exact bytes.
  Answer Commit(const Received& r) EXCLUDES(mu) {
    Result<nlohmann::json> doc = json::Parse(r.body);
    if (!doc || !doc->is_object()) {
      return JsonAnswer(400, ErrorJson("The report is not valid.", "bad_request"));
    }
    MutexLock l(mu);
    commits.push_back(r.body);
    return Empty(204);
  }

  // The business's answer to a call under /api/sync/.
  Answer Business(const Received& r) {
    // Pairing comes before the token check, because a client that is pairing has no token yet.
    if (r.path == "/api/sync/pair") {
      if (r.method != "POST") return JsonAnswer(405, ErrorJson("method not allowed", ""));
      return Pair(r);
    }
    auto who = CheckToken(r);
    // The token is judged before the path, so an unknown path with a bad token answers 401 and not
    // 404.
    if (auto* refused = std::get_if<Answer>(&who)) return *refused;
    const std::string& device = std::get<std::string>(who);
    if (r.path == "/api/sync/status" && r.method == "GET") return JsonAnswer(200, StatusJson(device));
    if (r.path == "/api/sync/file" && (r.method == "PUT" || r.method == "DELETE")) return File(r);
    if (r.path == "/api/sync/fetched" && r.method == "PUT") return Fetched(r);
    if (r.path == "/api/sync/commit" && r.method == "POST") return Commit(r);
    return JsonAnswer(404, ErrorJson("not found", "not_found"));
  }

  Answer Control(const Received& r);

  // Waits for d, or less when the service stops.
  void Sleep(std::chrono::milliseconds d) {
    std::unique_lock l(sleepMu);
    // The predicate ends the wait early at Stop and sends spurious wake-ups back to sleep. Callers
    // that must not go on afterwards check stopping themselves.
    sleepCv.wait_for(l, d, [this] { return stopping.load(); });
  }

  // Waits while a hold matches this request, or until the service stops.
  void WaitAtHold(std::string_view method, std::string_view target) {
    // Holds are set by path alone, so "/x?path=a" is compared as "/x".
    std::string_view path = target.substr(0, target.find('?'));
    std::unique_lock l(sleepMu);
    auto matches = [&] { return hold && hold->first == method && hold->second == path; };
    if (!matches()) return;
    // Held() reads this count, so a test can wait until the request has really arrived before it
    // acts.
    ++held;
    sleepCv.notify_all();
    // Bounded, so that a test that forgets to release cannot hang for ever.
    sleepCv.wait_for(l, std::chrono::seconds(120), [&] { return stopping.load() || !matches(); });
    --held;
  }

  template <class Stream>
  void Serve(Stream& stream, int64_t id);
  // Reads the rest of a request body at about rate bytes a second, and none
  // past stall bytes (the connection then waits until the service stops).
  // False when the connection failed or the service stops.
  template <class Stream, class Parser>
  bool ThrottledBody(Stream& stream, beast::flat_buffer& buf, Parser& parser, int64_t rate,
                     int64_t stall);
  void Connection(tcp::socket sock, int64_t id);
  void AcceptLoop();
  void Reap() EXCLUDES(connMu);
};

namespace {

// Lays the keys present in j over s and returns the result; an absent key leaves its field alone.
// Text of the wrong type becomes empty, while a plain integer of the wrong type is ignored.
StatusFields StatusFromJson(const nlohmann::json& j, StatusFields s) {
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end()) out = it->is_string() ? it->get<std::string>() : "";
  };
  auto integer = [&](const char* key, int64_t& out) {
    if (auto it = j.find(key); it != j.end() && it->is_number_integer()) out = it->get<int64_t>();
  };
  text("business", s.business);
  text("device", s.device);
  integer("used_bytes", s.used_bytes);
  integer("limit_gb", s.limit_gb);
  text("latest", s.latest);
  text("support_phone", s.support_phone);
  text("support_phone_link", s.support_phone_link);
  text("support_email", s.support_email);
  text("support_site", s.support_site);
  if (auto it = j.find("files"); it != j.end()) {
    // Anything but an integer, such as null, clears the override, and StatusJson goes back to
    // counting the stored files.
    if (it->is_number_integer()) s.files = it->get<int64_t>(); else s.files.reset();
  }
  if (auto it = j.find("mode"); it != j.end()) {
    if (it->is_string()) s.mode = it->get<std::string>(); else s.mode.reset();
  }
  if (auto it = j.find("extensions"); it != j.end()) {
    if (it->is_array()) {
      std::vector<std::string> list;
      for (const auto& e : *it) {
        // Entries that are not strings are dropped, and the rest of the list is still used.
        if (e.is_string()) list.push_back(e.get<std::string>());
      }
      s.extensions = std::move(list);
    } else {
      s.extensions.reset();
    }
  }
  return s;
}

// Writes unset optional fields as null instead of leaving them out. StatusFromJson reads null as
// "clear", so a status that is fetched and posted back comes out the same.
nlohmann::ordered_json StatusToJson(const StatusFields& s) {
  nlohmann::ordered_json j;
  j["business"] = s.business;
  j["device"] = s.device;
  j["used_bytes"] = s.used_bytes;
  j["files"] = s.files ? nlohmann::ordered_json(*s.files) : nlohmann::ordered_json(nullptr);
  j["limit_gb"] = s.limit_gb;
  j["extensions"] =
      s.extensions ? nlohmann::ordered_json(*s.extensions) : nlohmann::ordered_json(nullptr);
  j["latest"] = s.latest;
  j["mode"] = s.mode ? nlohmann::ordered_json(*s.mode) : nlohmann::ordered_json(nullptr);
  j["support_phone"] = s.support_phone;
  j["support_phone_link"] = s.support_phone_link;
  j["support_email"] = s.support_email;
  j["support_site"] = s.support_site;
  return j;
}

// Recorded bodies may hold any bytes, and dump() throws on invalid UTF-8 by default; the replace
// handler puts a substitute character there instead.
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The bytes of standard Base64 text; characters outside the alphabet are
// passed over.
std::string FromBase64(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) continue;
    // Collects six bits per character and gives out a byte whenever eight are ready. For "TWE=": T
    // and W make 12 bits, which yield 'M' and leave 4; E makes 10, which yield 'a' and leave 2.
    // The "=" is passed over and the 2 bits are dropped. Older bits fall off the top of acc, which
    // does no harm, as they have been written already.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// value() throws when a key is there with the wrong type; Control, the caller, turns that into a
// 400.
Scripted ScriptFromJson(const nlohmann::json& j) {
  Scripted s;
  s.method = j.value("method", "");
  s.path = j.value("path", "");
  s.status = j.value("status", 200);
  // body_base64 wins over body when both are given; it is the way to script an answer that is not
  // valid text.
  s.body = j.contains("body_base64") ? FromBase64(j.value("body_base64", "")) : j.value("body", "");
  if (auto it = j.find("error"); it != j.end() && it->is_string()) s.error = it->get<std::string>();
  if (auto it = j.find("code"); it != j.end() && it->is_string()) s.code = it->get<std::string>();
  s.contentType = j.value("content_type", "application/json");
  if (auto it = j.find("headers"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) s.headers[k] = v.get<std::string>();
    }
  }
  s.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  // Used once unless told otherwise; 0 makes a script that does not run out.
  s.times = j.value("times", 1);
  return s;
}

}  // namespace

Answer DevService::Impl::Control(const Received& r) {
  // nlohmann throws on type errors in value(); the control API is ours, but a
  // wrong call must answer 400 rather than end the connection.
  try {
    // An empty body counts as {}, so calls without arguments need none. The false turns off parse
    // exceptions, and bad text comes back as a discarded value.
    nlohmann::json in = r.body.empty() ? nlohmann::json::object()
                                       : nlohmann::json::parse(r.body, nullptr, false);
    if (in.is_discarded() || !in.is_object()) return JsonAnswer(400, ErrorJson("bad json", ""));
    const std::string& p = r.path;
    const std::string& m = r.method;
    auto ok = [](nlohmann::ordered_json j) { return JsonAnswer(200, Dump(j)); };
    if (p.starts_with("/_control/live/") || p == "/_control/live") {
      std::shared_ptr<LiveHook> hook;
      {
        MutexLock l(mu);
        // The hook is copied out and called without mu, so it can take its time or call back into
        // the service without a deadlock. The copy also keeps it alive if SetLiveHook swaps it
        // meanwhile.
        hook = live;
      }
      if (!hook) return JsonAnswer(404, ErrorJson("no live line", "not_found"));
      auto [status, body] = hook->Control(m, r.target, r.body);
      return JsonAnswer(status, std::move(body));
    }
    if (p == "/_control/pair-code" && m == "POST") {
      // NewCode and AddDevice lock mu themselves, so this branch and the next must not hold it.
      return ok({{"code", NewCode()}, {"valid_seconds", 900}});
    }
    if (p == "/_control/device" && m == "POST") {
      return ok({{"token", AddDevice(in.value("name", "Office PC"), in.value("token", ""))}});
    }
    if (p == "/_control/revoke" && m == "POST") {
      MutexLock l(mu);
      // Indexing creates a missing entry, so a token not seen before becomes known and revoked.
      devices[in.value("token", "")].revoked = true;
      return ok(nlohmann::ordered_json::object());
    }
    if (p == "/_control/throttle" && m == "POST") {
      MutexLock l(mu);
      // Both defaults mean "off", so a call with an empty body lifts the throttle.
      throttleRate = in.value("bytes_per_second", int64_t{0});
      throttleStall = in.value("stall_after_bytes", int64_t{-1});
      return ok(nlohmann::ordered_json::object());
    }
    if (p == "/_control/storage-full" && m == "POST") {
      MutexLock l(mu);
      storageFull = in.value("full", true);
      return ok(nlohmann::ordered_json::object());
    }
    if (p == "/_control/status") {
      MutexLock l(mu);
      // POST lays its keys over the present status; other methods just read it. Either way the
      // answer is the status as it now stands.
      if (m == "POST") status = StatusFromJson(in, status);
      return ok(StatusToJson(status));
    }
    if (p == "/_control/script") {
      MutexLock l(mu);
      if (m == "DELETE") {
        scripts.clear();
      } else if (m == "POST") {
        scripts.push_back(ScriptFromJson(in));
      }
      // Answers with the number of scripts left, so a GET shows whether they have been used up.
      return ok({{"scripts", scripts.size()}});
    }
    if (p == "/_control/requests") {
      MutexLock l(mu);
      if (m == "DELETE") {
        requests.clear();
        return ok(nlohmann::ordered_json::object());
      }
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const Received& q : requests) {
        nlohmann::ordered_json h = nlohmann::ordered_json::array();
        // Each header becomes a two-element array, which keeps the arrival order and repeated
        // names; an object would lose both.
        for (const auto& [n, v] : q.headers) h.push_back({n, v});
        list.push_back({{"method", q.method},
                        {"target", q.target},
                        {"path", q.path},
                        {"query", q.query},
                        {"headers", h},
                        {"body", q.body},
                        {"body_base64", Base64(q.body)},
                        {"head", q.head},
                        {"body_with_head", q.bodyWithHead},
                        {"head_to_body_us", q.headToBody.count()}});
      }
      return ok(list);
    }
    if (p == "/_control/state" && m == "GET") {
      MutexLock l(mu);
      nlohmann::ordered_json f = nlohmann::ordered_json::object();
      // Lists sizes in place of contents. Under discardUploads the sizes are 0, as the content was
      // not kept.
      for (const auto& [k, v] : files) f[k] = {{"size", v.content.size()}, {"content_type", v.contentType}};
      nlohmann::ordered_json fe = nlohmann::ordered_json::object();
      for (const auto& [k, v] : fetched) fe[k] = {{"size", v.content.size()}, {"content_type", v.contentType}};
      nlohmann::ordered_json c = nlohmann::ordered_json::array();
      for (const auto& body : commits) c.push_back(nlohmann::ordered_json::parse(body, nullptr, false));
      return ok({{"files", f},
                 {"stubs", stubs},
                 {"deleted", deleted},
                 {"fetched", fe},
                 {"commits", c},
                 {"connections", connections.load()}});
    }
    if (p == "/_control/reset" && m == "POST") {
      // Clears what clients sent and what was scripted. Devices, pairing codes, status, throttle,
      // clock and live hook stay, so a paired client can carry on with its token.
      MutexLock l(mu);
      requests.clear();
      scripts.clear();
      files.clear();
      stubs.clear();
      deleted.clear();
      fetched.clear();
      commits.clear();
      return ok(nlohmann::ordered_json::object());
    }
    return JsonAnswer(404, ErrorJson("no such control call", "not_found"));
  } catch (const std::exception& e) {
    return JsonAnswer(400, ErrorJson(e.what(), ""));
  }
}

// Alternates between feeding the parser and reading one more piece, timing each read by the total
// taken so far and not by the last piece, so that small delays do not add up.
template <class Stream, class Parser>
bool DevService::Impl::ThrottledBody(Stream& stream, beast::flat_buffer& buf, Parser& parser,
                                     int64_t rate, int64_t stall) {
  auto start = std::chrono::steady_clock::now();
  int64_t taken = static_cast<int64_t>(buf.size());  // already read with the head
  beast::error_code ec;
  while (!parser.is_done()) {
    if (buf.size() > 0) {
      size_t used = parser.put(buf.data(), ec);
      // need_more means that the parser wants further bytes, so it is not a failure here.
      if (ec == http::error::need_more) ec = {};
      if (ec) return false;
      buf.consume(used);
      if (parser.is_done()) break;
      // One put() may stop after part of the buffer, so the rest is offered again. When nothing
      // was used, the parser needs bytes that have yet to come from the socket.
      if (used > 0) continue;
    }
    // Reached after the buffered bytes were parsed, so a body that is complete within the
    // allowance still succeeds.
    if (stall >= 0 && taken >= stall) {
      while (!stopping) Sleep(std::chrono::seconds(1));
      return false;
    }
    // A fiftieth of a second's worth, so that sleeping between pieces does
    // not slow a fast rate down.
    size_t piece = static_cast<size_t>(std::max<int64_t>(4096, rate / 50));
    // Ends the read at the stall point: with stall = 10,000 and 8,000 taken, at most 2,000 more
    // are asked for. The check above makes sure at least one byte is left.
    if (stall >= 0) piece = static_cast<size_t>(std::min<int64_t>(piece, stall - taken));
    if (rate > 0) {
      // The moment by which this many bytes are allowed: at 100,000 bytes a second, 50,000 taken
      // are due 500 ms after the start. If that moment has passed, the next read follows at once.
      auto due = start + std::chrono::microseconds(taken * 1'000'000 / rate);
      auto now = std::chrono::steady_clock::now();
      // Rounded up, because cutting a wait of 0.4 ms to 0 would read ahead of the rate.
      if (due > now) Sleep(std::chrono::ceil<std::chrono::milliseconds>(due - now));
      if (stopping) return false;
    }
    size_t n = stream.read_some(buf.prepare(piece), ec);
    if (ec) return false;
    buf.commit(n);
    taken += static_cast<int64_t>(n);
  }
  return true;
}

// Handles the requests of one connection in turn: head, optional hold, body, record, answer. buf
// lives across the loop because it may already hold the start of the next request. Any return ends
// the connection.
template <class Stream>
void DevService::Impl::Serve(Stream& stream, int64_t) {
  beast::flat_buffer buf;
  beast::error_code ec;
  for (;;) {
    // The head is located by hand so that the record keeps its exact bytes.
    size_t headEnd = 0;
    for (;;) {
      std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string_view::npos) break;
      // Gives up on a head that has not ended after more than 65,536 bytes.
      if (buf.size() > (64u << 10)) return;
      size_t n = stream.read_some(buf.prepare(16384), ec);
      if (ec) return;
      buf.commit(n);
    }
    // Copied before the parser consumes the buffer; the 4 takes in the blank line that ends the
    // head.
    std::string head(static_cast<const char*>(buf.data().data()), headEnd + 4);
    auto headAt = std::chrono::steady_clock::now();
    // Bytes that came in along with the head: 300 buffered and a head of 200 leave 100.
    auto withHead = static_cast<int64_t>(buf.size() - head.size());

    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    // The buffer already holds the whole head, so this parses it from there.
    http::read_header(stream, buf, parser, ec);
    if (ec) return;
    // Sent before the hold and before any wait for the body, since such a client may send nothing
    // until it has this answer.
    if (EqualFoldAscii(std::string(parser.get()[http::field::expect]), "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      http::write(stream, cont, ec);
      if (ec) return;
    }
    // A request whose head announces no body is complete here, so holds and throttling do not
    // touch it.
    if (!parser.is_done()) {
      WaitAtHold(std::string(parser.get().method_string()), std::string(parser.get().target()));
      if (stopping) return;
      int64_t rate = 0, stall = -1;
      {
        // The throttle is read once per body; a change during an upload applies from the next
        // request on.
        MutexLock l(mu);
        rate = throttleRate;
        stall = throttleStall;
      }
      if (rate > 0 || stall >= 0) {
        if (!ThrottledBody(stream, buf, parser, rate, stall)) return;
      } else {
        http::read(stream, buf, parser, ec);
        if (ec) return;
      }
    }
    http::request<http::string_body> req = parser.release();

    Received r;
    r.headToBody = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - headAt);
    // What followed the head may include the next request, so the count is capped at the body: 100
    // bytes after the head with a body of 20 count as 20.
    r.bodyWithHead = std::min<int64_t>(withHead, static_cast<int64_t>(req.body().size()));
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = ParseQuery(std::string_view(r.target).substr(q + 1));
    for (const auto& f : req.base()) {
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    r.head = std::move(head);
    r.at = std::chrono::steady_clock::now();
    bool control = r.path.starts_with("/_control/");
    r.body = std::move(req.body());

    Answer a;
    // Control calls are not recorded, so a test's own steering does not show up among the client's
    // requests.
    if (control) {
      a = Control(r);
    } else {
      if (opts.discardUploads && r.method == "PUT") {
        // PUT bodies can be large, so the record keeps the rest of the request without the body.
        Received kept = r;
        kept.body.clear();
        Record(std::move(kept));
      } else {
        Record(r);
      }
      // Scripts come first, before token checks and business logic. A scripted PUT to
      // /api/sync/file is recorded but stores nothing.
      if (std::optional<Answer> scripted = TakeScript(r.method, r.path)) {
        a = std::move(*scripted);
      } else if (r.path == "/api/sync/live" && beast::websocket::is_upgrade(req)) {
        auto who = CheckToken(r);
        std::shared_ptr<LiveHook> hook;
        {
          MutexLock l(mu);
          // This copy keeps the hook alive for the whole live connection, even if another one is
          // set meanwhile.
          hook = live;
        }
        if (auto* refused = std::get_if<Answer>(&who)) {
          // Keeps the 401 of the refusal but replaces the JSON body with one line of plain text.
          a = *refused;
          a.contentType = "text/plain; charset=utf-8";
          a.body = std::string(kUnauthorized) + "\n";
        } else if (!hook) {
          a = Answer{404, "404 page not found\n", "text/plain; charset=utf-8", {}, {}};
        } else {
          // CheckToken has accepted the header, so it begins with "Bearer " and cutting 7
          // characters is in range.
          std::string token = r.header("Authorization").value_or("").substr(7);
          // The hook takes over the stream together with any bytes already buffered; once it
          // returns, the connection ends.
          hook->Serve(stream, buf, std::move(req), token);
          return;
        }
      } else if (r.path.starts_with("/api/sync/")) {
        a = Business(r);
      } else {
        a = Answer{404, "404 page not found\n", "text/plain; charset=utf-8", {}, {}};
      }
    }
    // The state has already changed by now, so a delayed answer lets a test see a client whose
    // write took effect before it heard back.
    if (a.delay.count() > 0) Sleep(a.delay);
    if (stopping) return;

    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    if (!a.contentType.empty()) res.set(http::field::content_type, a.contentType);
    // Set after the content type, so a scripted Content-Type header replaces it.
    for (const auto& [k, v] : a.headers) res.set(k, v);
    res.body() = std::move(a.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(stream, res, ec);
    // Otherwise the loop goes round for the next request on the same connection.
    if (ec || !req.keep_alive()) return;
  }
}

void DevService::Impl::Connection(tcp::socket accepted, int64_t id) {
  beast::error_code ec;
  int fd = accepted.native_handle();
  // Each connection gets an I/O context of its own, so that a live hook may
  // run asynchronous operations on this thread without sharing a context
  // with other connections.
  net::io_context own(1);
  // The accepted socket belongs to the shared context, so its descriptor is released there and
  // assigned to a socket on the connection's own context. The number stays the same, which keeps
  // the entry in openSockets valid.
  tcp::socket sock(own);
  const auto protocol = accepted.local_endpoint(ec).protocol();
  if (!ec) {
    int native = accepted.release(ec);
    if (!ec) {
      sock.assign(protocol, native, ec);
      // After release() nothing owns the descriptor, so it must be closed by hand if assign()
      // fails.
      if (ec) ::close(native);
    }
  }
  // Forget is not in place yet, so this exit does its bookkeeping itself; without the id in
  // finished, Reap would not join this thread.
  if (ec) {
    MutexLock l(connMu);
    openSockets.erase(id);
    finished.push_back(id);
    return;
  }
  // Forgets the socket before it closes, so that Stop never shuts down a file
  // descriptor number that has meanwhile been reused.
  struct Forget {
    Impl* impl;
    int64_t id;
    ~Forget() {
      MutexLock l(impl->connMu);
      impl->openSockets.erase(id);
      impl->finished.push_back(id);
    }
  };
  if (tls) {
    TlsStream s(beast::tcp_stream(std::move(sock)), *tls);
    // Declared after the stream and therefore destroyed before it; swapping the two lines would
    // close the socket first.
    Forget forget{this, id};
    s.handshake(ssl::stream_base::server, ec);
    if (!ec) Serve(s, id);
  } else {
    PlainStream s(std::move(sock));
    Forget forget{this, id};
    Serve(s, id);
    s.socket().shutdown(tcp::socket::shutdown_both, ec);
  }
  (void)fd;
}

// Joins connections that have ended. The threads are moved out under the lock and joined without
// it, so that other connections can still sign off meanwhile.
void DevService::Impl::Reap() {
  std::vector<std::thread> done;
  {
    MutexLock l(connMu);
    for (int64_t id : finished) {
      for (auto it = threads.begin(); it != threads.end(); ++it) {
        if (it->first == id) {
          done.push_back(std::move(it->second));
          threads.erase(it);
          break;
        }
      }
    }
    finished.clear();
  }
  for (auto& t : done) t.join();
}

void DevService::Impl::AcceptLoop() {
  for (;;) {
    tcp::socket sock(ioc);
    beast::error_code ec;
    acceptor.accept(sock, ec);
    // Checked before the error, because Stop makes accept fail on purpose.
    if (stopping) return;
    if (ec) {
      // A short pause, so that a lasting error such as running out of descriptors does not spin
      // the loop.
      Sleep(std::chrono::milliseconds(10));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    bool throttled = false;
    {
      MutexLock l(mu);
      throttled = throttleRate > 0 || throttleStall >= 0;
    }
    // With a small kernel buffer, little of the upload is taken in beyond what ThrottledBody has
    // read. It is set at accept time, so connections opened before the throttle keep their size,
    // though their bodies are still paced.
    if (throttled) sock.set_option(net::socket_base::receive_buffer_size(16384), ec);
    int64_t id = ++connections;
    Reap();
    // Held until the thread is in the list. The new thread needs connMu to sign off, so its id
    // cannot reach finished before Reap can find it in threads.
    MutexLock l(connMu);
    // Read before the socket is moved into the thread, which empties sock.
    openSockets[id] = sock.native_handle();
    threads.emplace_back(id, std::thread([this, id, s = std::move(sock)]() mutable {
                           Connection(std::move(s), id);
                         }));
  }
}

namespace {

// Records the protocols a TLS client offers and always picks HTTP/1.1.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  auto* offered = static_cast<std::function<void(std::vector<std::string>)>*>(arg);
  std::vector<std::string> list;
  bool http11 = false;
  // The list is a run of length bytes and names: 2 "h2" 8 "http/1.1" has entries at offsets 0 and
  // 3 and ends at 12. An entry that claims to run past the end stops the walk.
  for (unsigned i = 0; i < inlen;) {
    unsigned n = in[i];
    if (i + 1 + n > inlen) break;
    std::string p(reinterpret_cast<const char*>(in + i + 1), n);
    // OpenSSL reads the choice after this returns, so out must point into the client's list and
    // not at the local copy p.
    if (p == "http/1.1") {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      http11 = true;
    }
    list.push_back(std::move(p));
    i += 1 + n;
  }
  (*offered)(std::move(list));
  // Without http/1.1 in the offer the handshake goes on with no protocol agreed, so a client
  // offering only h2 still connects.
  return http11 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// Returns null and fills error when the certificate, key, address or port cannot be used. The
// socket is listening before the thread starts, so clients may connect as soon as this returns.
std::unique_ptr<DevService> DevService::Start(const Options& opts, std::string* error) {
  auto impl = std::make_unique<Impl>(opts);
  try {
    if (opts.tls) {
      impl->tls.emplace(ssl::context::tls_server);
      impl->tls->use_certificate_chain_file(opts.certFile);
      impl->tls->use_private_key_file(opts.keyFile, ssl::context::pem);
      Impl* p = impl.get();
      impl->alpnSink.fn = [p](std::vector<std::string> list) {
        MutexLock l(p->mu);
        p->alpn.push_back(std::move(list));
      };
      SSL_CTX_set_alpn_select_cb(impl->tls->native_handle(), SelectAlpn, &impl->alpnSink.fn);
    }
    tcp::endpoint ep(net::ip::make_address(opts.host), opts.port);
    impl->acceptor.open(ep.protocol());
    // Lets a service bind a fixed port again while old connections on it are still in TIME_WAIT.
    impl->acceptor.set_option(net::socket_base::reuse_address(true));
    impl->acceptor.bind(ep);
    impl->acceptor.listen(net::socket_base::max_listen_connections);
    // Read back from the socket, because port 0 lets the system choose one.
    impl->boundPort = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return nullptr;
  }
  Impl* p = impl.get();
  // The thread keeps a raw pointer; this holds because Impl stays on the heap when its unique_ptr
  // moves, and Stop joins the thread before Impl goes.
  impl->acceptThread = std::thread([p] { p->AcceptLoop(); });
  return std::unique_ptr<DevService>(new DevService(std::move(impl)));
}

DevService::DevService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevService::~DevService() { Stop(); }

// The order matters: wake the sleepers, end the accept thread so that no connection is added, then
// shut the open sockets down and join their threads.
void DevService::Stop() {
  Impl& i = *impl_;
  // The first call does the work; the destructor's call after an explicit Stop returns here.
  if (i.stopping.exchange(true)) return;
  {
    // Taken and dropped at once. A waiter that saw stopping as false is then surely asleep before
    // the notify; without this it could miss the wake-up and sleep its full time.
    std::lock_guard l(i.sleepMu);
  }
  i.sleepCv.notify_all();
  // A blocking accept returns once the listening socket is shut down.
  ::shutdown(i.acceptor.native_handle(), SHUT_RDWR);
  if (i.acceptThread.joinable()) i.acceptThread.join();
  beast::error_code ec;
  i.acceptor.close(ec);
  std::list<std::pair<int64_t, std::thread>> threads;
  {
    MutexLock l(i.connMu);
    // Shutdown makes blocked reads and writes return, while the descriptor still belongs to its
    // connection, which closes it.
    for (const auto& [id, fd] : i.openSockets) ::shutdown(fd, SHUT_RDWR);
    threads.swap(i.threads);
  }
  // Joined without connMu, because each connection takes that lock to sign off and would otherwise
  // deadlock with this one.
  for (auto& [id, t] : threads) t.join();
}

uint16_t DevService::port() const { return impl_->boundPort; }

std::string DevService::url() const {
  std::string host = impl_->opts.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return (impl_->opts.tls ? "https://" : "http://") + host + ":" + std::to_string(port());
}

std::string DevService::NewPairCode() { return impl_->NewCode(); }

std::string DevService::AddDevice(std::string_view name, std::string token) {
  return impl_->AddDevice(name, std::move(token));
}

void DevService::Revoke(std::string_view token) {
  MutexLock l(impl_->mu);
  // The entry is marked, not erased, so the client is told it was disconnected. A token not seen
  // before is added as revoked.
  impl_->devices[std::string(token)].revoked = true;
}

void DevService::SetStorageFull(bool full) {
  MutexLock l(impl_->mu);
  impl_->storageFull = full;
}

void DevService::SetUploadThrottle(int64_t bytesPerSecond, int64_t stallAfterBytes) {
  MutexLock l(impl_->mu);
  impl_->throttleRate = bytesPerSecond;
  impl_->throttleStall = stallAfterBytes;
}

void DevService::SetStatus(StatusFields fields) {
  MutexLock l(impl_->mu);
  // Replaces the whole status, unlike the control call, which changes just the keys it is given.
  impl_->status = std::move(fields);
}

StatusFields DevService::status() const {
  MutexLock l(impl_->mu);
  return impl_->status;
}

void DevService::AdvanceClock(std::chrono::seconds by) {
  MutexLock l(impl_->mu);
  // Steps add up. Moving on by 15 minutes is enough to end every code issued so far, since expiry
  // counts from the exact moment.
  impl_->clockOffset += by;
}

void DevService::Script(Scripted answer) {
  MutexLock l(impl_->mu);
  impl_->scripts.push_back(std::move(answer));
}

void DevService::HoldBody(std::string method, std::string path) {
  std::lock_guard l(impl_->sleepMu);
  // There is one hold at a time; a second call replaces the first.
  impl_->hold.emplace(std::move(method), std::move(path));
}

int64_t DevService::Held() const {
  std::lock_guard l(impl_->sleepMu);
  return impl_->held;
}

void DevService::ReleaseHeld() {
  {
    std::lock_guard l(impl_->sleepMu);
    impl_->hold.reset();
  }
  // Held requests check again, find no hold that matches, and go on to read their bodies.
  impl_->sleepCv.notify_all();
}

void DevService::ClearScripts() {
  MutexLock l(impl_->mu);
  impl_->scripts.clear();
}

std::vector<Received> DevService::Requests() const {
  MutexLock l(impl_->mu);
  // Copied under the lock, so the caller can look through the list while connections keep adding
  // to the original.
  return {impl_->requests.begin(), impl_->requests.end()};
}

std::vector<Received> DevService::RequestsTo(std::string_view path) const {
  MutexLock l(impl_->mu);
  std::vector<Received> out;
  for (const Received& r : impl_->requests) {
    // path has no query, so one call finds the uploads of all files to the same endpoint.
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void DevService::ClearRequests() {
  MutexLock l(impl_->mu);
  impl_->requests.clear();
}

std::map<std::string, StoredFile> DevService::Files() const {
  MutexLock l(impl_->mu);
  return impl_->files;
}

std::map<std::string, int64_t> DevService::Stubs() const {
  MutexLock l(impl_->mu);
  return impl_->stubs;
}

std::vector<std::string> DevService::Deleted() const {
  MutexLock l(impl_->mu);
  return impl_->deleted;
}

std::map<std::string, StoredFile> DevService::Fetched() const {
  MutexLock l(impl_->mu);
  return impl_->fetched;
}

std::vector<std::string> DevService::Commits() const {
  MutexLock l(impl_->mu);
  return impl_->commits;
}

std::vector<std::vector<std::string>> DevService::AlpnOffered() const {
  MutexLock l(impl_->mu);
  // One inner list per TLS handshake that offered protocols, in the client's order.
  return impl_->alpn;
}

int64_t DevService::ConnectionsAccepted() const { return impl_->connections.load(); }

void DevService::SetLiveHook(std::shared_ptr<LiveHook> hook) {
  // Live connections already being served keep the hook they started with; a null hook makes new
  // ones answer 404.
  MutexLock l(impl_->mu);
  impl_->live = std::move(hook);
}

void DevService::Reset() {
  // Keep this list in step with the reset control call, which clears the same seven containers.
  MutexLock l(impl_->mu);
  impl_->requests.clear();
  impl_->scripts.clear();
  impl_->files.clear();
  impl_->stubs.clear();
  impl_->deleted.clear();
  impl_->fetched.clear();
  impl_->commits.clear();
}

}  // namespace qv::dev
