// ws_peer: see ws_peer.h.
#include "peers/ws_peer.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cstdio>
#include <deque>
#include <functional>
#include <thread>

#include "mutex.h"

namespace qv::testpeer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// ---- Certificates -------------------------------------------------------------

namespace {

// Runs a WebSocket server on a thread of its own and lets a test drive it with blocking calls. The
// io thread accepts connections, performs the TLS and WebSocket handshakes and pushes what it sees
// into one inbox per kind of event, from which the test takes records with a timeout. In the other
// direction an action is posted to the io thread, queued on the newest session and written by a
// coroutine. Certificate helpers for the TLS case come first.
struct Freer {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* x) const { X509_free(x); }
};

// The issuer must already carry its subject key identifier when value is "keyid", because the
// identifier is copied from there. The certificate keeps its own copy of ext.
bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer makes the certificate name itself as issuer, as a root does. The result is
// unsigned: extensions have to go in before the signature that covers them, so the caller signs.
std::unique_ptr<X509, Freer> makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer,
                                      EVP_PKEY* issuerKey, long serial) {
  std::unique_ptr<X509, Freer> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  (void)issuerKey;
  return cert;
}

// write returns 1 on success, like the PEM_write functions. fclose stands first in the condition
// so that the file is closed even after a failed write, and its result counts because buffered
// bytes may fail only then.
template <class Write>
bool writePem(const std::string& path, Write write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = write(f) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

bool MakeTestCA(const std::string& dir, const std::vector<std::string>& names, TestCA* out,
                std::string* error) {
  auto fail = [&](const char* what) {
    if (error) *error = what;
    return false;
  };
  std::unique_ptr<EVP_PKEY, Freer> caKey(EVP_EC_gen("P-256"));
  std::unique_ptr<EVP_PKEY, Freer> key(EVP_EC_gen("P-256"));
  if (!caKey || !key) return fail("key generation failed");

  // Shared by all calls in the process, and atomic so that parallel calls get distinct serials:
  // the first call uses 1000 for the CA and 1001 for the server.
  static std::atomic<long> serial{1000};
  auto ca = makeCert(caKey.get(), "ws test CA", nullptr, nullptr, serial++);
  if (!addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
    return fail("CA certificate failed");
  }

  std::string san;
  for (const auto& n : names) {
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    if (!san.empty()) san += ",";
    san += (ip ? "IP:" : "DNS:") + n;
  }
  auto cert = makeCert(key.get(), names.empty() ? "server" : names.front(), ca.get(), caKey.get(),
                       serial++);
  if (!addExt(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(cert.get(), ca.get(), NID_authority_key_identifier, "keyid") ||
      (!san.empty() && !addExt(cert.get(), ca.get(), NID_subject_alt_name, san)) ||
      X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0) {
    return fail("server certificate failed");
  }

  TestCA files{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  if (!writePem(files.caFile, [&](FILE* f) { return PEM_write_X509(f, ca.get()); }) ||
      !writePem(files.certFile, [&](FILE* f) { return PEM_write_X509(f, cert.get()); }) ||
      !writePem(files.keyFile, [&](FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      })) {
    return fail("writing the PEM files failed");
  }
  *out = files;
  return true;
}

// ---- The server ------------------------------------------------------------------

std::string UpgradeSeen::Header(const std::string& name) const {
  // Compares without regard to case and returns the first match. An absent header and one with an
  // empty value both give "".
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return "";
}

namespace {

// data is the payload of a text or ping; code is used by a close alone.
struct Op {
  enum Kind { kText, kPing, kClose } kind;
  std::string data;
  uint16_t code = 0;
};

// Shared by the reading coroutine, the writing coroutine and Impl::current, so the stream lives
// until the last of them lets go.
template <class Stream>
struct Session {
  template <class... Args>
  explicit Session(Args&&... args) : ws(std::forward<Args>(args)...) {}

  websocket::stream<Stream> ws;
  std::deque<Op> outbox;  // touched on the io thread only
  // True from the moment a drain is spawned until it has emptied the outbox; it keeps a second
  // drain from starting.
  bool writing = false;
};

// Beast allows one write operation at a time, so actions queue up and one
// coroutine per session sends them in turn.
template <class Stream>
awaitable<void> drain(std::shared_ptr<Session<Stream>> s) {
  while (!s->outbox.empty()) {
    // Moved into the coroutine's frame because the write uses op.data until it completes.
    Op op = std::move(s->outbox.front());
    s->outbox.pop_front();
    try {
      switch (op.kind) {
        case Op::kText:
          s->ws.text(true);
          co_await s->ws.async_write(asio::buffer(op.data), use_awaitable);
          break;
        case Op::kPing:
          co_await s->ws.async_ping(websocket::ping_data(op.data.c_str()), use_awaitable);
          break;
        case Op::kClose:
          co_await s->ws.async_close(websocket::close_reason(op.code), use_awaitable);
          break;
      }
    } catch (const std::exception&) {
      // After a failed write the stream is of no more use, so the remaining actions are dropped
      // without a report to the sender.
      s->outbox.clear();
    }
  }
  // No suspension lies between the empty check and this line, so on the single io thread no action
  // can slip in and be left without a drain.
  s->writing = false;
}

// One kind of record, with the lock and signal of its own.
template <class T>
class Inbox {
 public:
  void Push(T v) EXCLUDES(mu_) {
    MutexLock l(mu_);
    q_.push_back(std::move(v));
    cv_.NotifyAll();
  }
  // Hands out records oldest first, each once, and returns nullopt when none arrives in time.
  // Inboxes are independent, so the order between, say, a text and a pong is not kept.
  std::optional<T> Next(std::chrono::milliseconds timeout) EXCLUDES(mu_) {
    MutexLock l(mu_);
    bool got = cv_.WaitFor(mu_, std::stop_token{}, timeout, [&] {
      mu_.AssertHeld();
      return !q_.empty();
    });
    if (!got) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::deque<T> q_ GUARDED_BY(mu_);
};

}  // namespace

// The inboxes lock themselves; mu guards just the two fields that pick the newest session. The
// rest is set up before the thread starts or used on the io thread.
struct WsPeer::Impl {
  explicit Impl(WsPeerOptions o) : options(std::move(o)) {}

  WsPeerOptions options;
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  uint16_t port = 0;

  Inbox<UpgradeSeen> upgrades;
  Inbox<std::string> texts;
  Inbox<std::string> pongs;
  Inbox<int> closes;
  Inbox<std::string> serverNames;

  Mutex mu;
  uint64_t sessionId GUARDED_BY(mu) = 0;
  std::function<void(Op)> current GUARDED_BY(mu);  // hands an action to the newest session

  // Copies the function and calls it outside the lock; the copy also keeps the session alive if it
  // ends meanwhile. True means the action was handed over, not that it was sent, and false means
  // there is no open session.
  bool act(Op op) EXCLUDES(mu) {
    std::function<void(Op)> f;
    {
      MutexLock l(mu);
      f = current;
    }
    if (!f) return false;
    f(std::move(op));
    return true;
  }

  template <class Stream>
  awaitable<void> runWs(std::shared_ptr<Session<Stream>> s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The request is read by hand from the layer below the WebSocket, so that its target and
    // headers can be recorded before async_accept answers it.
    co_await http::async_read(s->ws.next_layer(), buf, req, use_awaitable);
    UpgradeSeen seen;
    seen.target = std::string(req.target());
    for (const auto& f : req) seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // Beast calls this from within a read, so pongs are noticed because the loop below keeps a
    // read pending.
    s->ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.Push(std::string(payload));
    });
    co_await s->ws.async_accept(req, use_awaitable);

    uint64_t id;
    {
      MutexLock l(mu);
      id = ++sessionId;
      auto exec = s->ws.get_executor();
      // Runs on the caller's thread, so it only posts; the outbox and the flag are then touched on
      // the io thread. Of two quick sends, the first starts a drain and the second, finding
      // writing set, just joins the queue.
      current = [s, exec](Op op) {
        asio::post(exec, [s, op = std::move(op)]() mutable {
          s->outbox.push_back(std::move(op));
          if (!s->writing) {
            s->writing = true;
            asio::co_spawn(s->ws.get_executor(), drain(s), asio::detached);
          }
        });
      };
    }
    upgrades.Push(std::move(seen));  // only now can actions reach this session
    // Stays -1 when the connection ends without a close frame.
    int closeCode = -1;
    for (;;) {
      try {
        buf.clear();
        co_await s->ws.async_read(buf, use_awaitable);
        // Binary messages are read and dropped.
        if (s->ws.got_text()) texts.Push(beast::buffers_to_string(buf.data()));
      } catch (const boost::system::system_error&) {
        // Set once a close frame arrived, even when answering it failed
        // because the client had already gone.
        if (s->ws.reason().code != websocket::close_code::none) closeCode = s->ws.reason().code;
        break;
      }
    }
    {
      MutexLock l(mu);
      // A newer session may have taken over. If session 1 ends after session 2 was accepted,
      // sessionId is 2, the ids differ and session 2 stays reachable.
      if (sessionId == id) current = nullptr;
    }
    closes.Push(closeCode);
  }

  awaitable<void> serve(tcp::socket sock) {
    try {
      if (options.tls) {
        // asio's own SSL stream: with clang, Beast 1.81's ssl_stream wrapper
        // declares its WebSocket teardown twice (an ambiguous call).
        auto s = std::make_shared<Session<asio::ssl::stream<beast::tcp_stream>>>(std::move(sock), ssl);
        // The server name callback fires inside this handshake, so a name is recorded even if the
        // handshake then fails.
        co_await s->ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_awaitable);
        co_await runWs(s);
      } else {
        auto s = std::make_shared<Session<beast::tcp_stream>>(std::move(sock));
        co_await runWs(s);
      }
    } catch (const std::exception&) {
      // a client that failed its handshake: nothing to record
    }
  }

  awaitable<void> acceptLoop() {
    for (;;) {
      tcp::socket sock = co_await acceptor.async_accept(use_awaitable);
      // Each connection gets its own coroutine, so accepting goes on while earlier sessions are
      // open.
      asio::co_spawn(io, serve(std::move(sock)), asio::detached);
    }
  }
};

// The certificate, address and bind steps throw on failure, and all of them come before the thread
// is started.
WsPeer::WsPeer(WsPeerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  Impl& im = *impl_;
  if (im.options.tls) {
    im.ssl.use_certificate_chain_file(im.options.certFile);
    im.ssl.use_private_key_file(im.options.keyFile, asio::ssl::context::pem);
    // Runs for every ClientHello, with or without a server name in it.
    SSL_CTX_set_tlsext_servername_callback(im.ssl.native_handle(), +[](SSL* s, int*, void* arg) {
      const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
      // Pushes "" when the client sent no name, so a test can tell that from no handshake at all,
      // which leaves the inbox empty.
      static_cast<Impl*>(arg)->serverNames.Push(name ? name : "");
      return SSL_TLSEXT_ERR_OK;
    });
    SSL_CTX_set_tlsext_servername_arg(im.ssl.native_handle(), &im);
  }
  tcp::endpoint ep(asio::ip::make_address(im.options.listenHost), im.options.port);
  im.acceptor.open(ep.protocol());
  im.acceptor.set_option(tcp::acceptor::reuse_address(true));
  im.acceptor.bind(ep);
  im.acceptor.listen();
  // Asked of the socket because with port 0 the system picks the number.
  im.port = im.acceptor.local_endpoint().port();
  // Spawned before run() so that the io_context has work; run() would otherwise return at once.
  asio::co_spawn(im.io, im.acceptLoop(), asio::detached);
  im.thread = std::thread([&im] { im.io.run(); });
}

WsPeer::~WsPeer() {
  // Pending operations are abandoned, so sessions still open here leave no close record. After the
  // join nothing else runs on the io thread.
  impl_->io.stop();
  impl_->thread.join();
  {
    MutexLock l(impl_->mu);
    impl_->current = nullptr;  // holds the last session
  }
}

uint16_t WsPeer::port() const { return impl_->port; }

std::string WsPeer::baseURL(const std::string& host) const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(impl_->options.tls ? "https://" : "http://") + h + ":" + std::to_string(impl_->port);
}

std::optional<UpgradeSeen> WsPeer::NextUpgrade(std::chrono::milliseconds t) { return impl_->upgrades.Next(t); }
std::optional<std::string> WsPeer::NextText(std::chrono::milliseconds t) { return impl_->texts.Next(t); }
std::optional<std::string> WsPeer::NextPong(std::chrono::milliseconds t) { return impl_->pongs.Next(t); }
std::optional<std::string> WsPeer::NextServerName(std::chrono::milliseconds t) {
  return impl_->serverNames.Next(t);
}
std::optional<int> WsPeer::NextClose(std::chrono::milliseconds t) { return impl_->closes.Next(t); }

// Wait for NextUpgrade first: until a session is registered this returns false and the text is
// lost.
bool WsPeer::SendText(std::string text) { return impl_->act({Op::kText, std::move(text)}); }
bool WsPeer::SendPing(std::string payload) { return impl_->act({Op::kPing, std::move(payload)}); }
bool WsPeer::SendClose(uint16_t code) { return impl_->act({Op::kClose, "", code}); }

}  // namespace qv::testpeer
