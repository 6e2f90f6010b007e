// ws_peer: a WebSocket server for tests, built on Boost.Beast (an
// implementation this project did not write), plain or over TLS, on a loopback
// port of its own. It accepts one connection after another, records what each
// client sent (upgrade request, text messages, pongs, close codes) and sends
// texts, pings and closes on request. Also: throw-away TLS certificates.
//
// Thread rule: every public method may be called from any thread; the peer
// runs its sockets on one thread of its own and guards what it records.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::testpeer {

struct TestCA {
  std::string caFile;    // the CA certificate (PEM), for SSL_CERT_FILE
  std::string certFile;  // server certificate signed by the CA
  std::string keyFile;   // the server certificate's key
};

// Writes ca.pem, server.pem and server.key into dir (which must exist). The
// server certificate names every entry of names (DNS names or IP addresses).
// Returns false and sets *error on failure. Every call makes a new CA.
bool MakeTestCA(const std::string& dir, const std::vector<std::string>& names, TestCA* out,
                std::string* error);

struct WsPeerOptions {
  std::string listenHost = "127.0.0.1";
  bool tls = false;
  std::string certFile;  // for tls
  std::string keyFile;
  uint16_t port = 0;     // 0: any free port
};

// The upgrade request as the peer parsed it.
struct UpgradeSeen {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string Header(const std::string& name) const;         // letter case ignored
};

class WsPeer {
 public:
  explicit WsPeer(WsPeerOptions options = {});
  ~WsPeer();  // closes every connection and stops
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://...", with the host given.
  std::string baseURL(const std::string& host = "127.0.0.1") const;

  // What clients sent, oldest first; each waits up to timeout for the next.
  // An upgrade shows here once the connection is open for the actions below.
  std::optional<UpgradeSeen> NextUpgrade(std::chrono::milliseconds timeout);
  std::optional<std::string> NextText(std::chrono::milliseconds timeout);
  std::optional<std::string> NextPong(std::chrono::milliseconds timeout);
  // The server name a TLS client sent (SNI); "" for a client that sent none.
  std::optional<std::string> NextServerName(std::chrono::milliseconds timeout);
  // The close code of the client's close frame, once the connection ended; -1
  // when the connection ended without one.
  std::optional<int> NextClose(std::chrono::milliseconds timeout);

  // Actions on the newest open connection (wait for its NextUpgrade first);
  // false when there is none.
  bool SendText(std::string text);
  bool SendPing(std::string payload);
  bool SendClose(uint16_t code);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::testpeer
