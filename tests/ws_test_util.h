// ws_test_util: what the WebSocket client's tests on the raw loopback peer
// and against the Boost.Beast server share: the server's side of the upgrade
// (the accept value computed here from the digest on its own, so that a wrong
// digest in the client cannot pass by agreeing with itself) and the proxy
// variables of one test. No state beyond one test.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform_tls.h"
#include "test_util.h"
#include "ws.h"

namespace qv {

// The RFC 6455 accept value, computed here from the digest on its own.
inline std::string acceptFor(const std::string& key) {
  const auto d = platform::Sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  return Base64(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// The value of header name in a request head, or "" when it is not there.
inline std::string headerValue(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

// The 101 answer that upgrades a connection with the given accept value.
inline std::string switching(const std::string& accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

// Sets environment variables for one test and restores them after, the last
// one set first (a name set twice gets its first value back; on Windows
// HTTP_PROXY and http_proxy are one variable).
class EnvGuard {
 public:
  void Set(const char* name, const std::string& value) {
    saved_.push_back(std::make_unique<testutil::ScopedEnv>(name, value));
  }
  ~EnvGuard() {
    while (!saved_.empty()) saved_.pop_back();
  }

 private:
  std::vector<std::unique_ptr<testutil::ScopedEnv>> saved_;
};

// Empties every proxy variable for one test.
inline void clearProxyEnv(EnvGuard& env) {
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    env.Set(n, "");
  }
}

}  // namespace qv
