// proxy: what the environment sets for the program's connections to the
// service — which HTTP proxy it names for a URL, by the widespread rules for
// HTTPS_PROXY, HTTP_PROXY and NO_PROXY (each also in lower case, the
// upper-case name first), and the extra trusted roots of SSL_CERT_FILE and
// SSL_CERT_DIR. Shared by the service client and the live line, so that both
// decide alike and no library's own reading of the environment applies. The
// environment is read through platform::getEnv (UTF-16 on Windows).
//
// Thread rule: pure apart from reading the environment; any thread.
#pragma once

#include <string>
#include <string_view>

#include "errors.h"

namespace qv {

struct ProxyEnv {
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
};

// The process environment's proxy settings.
ProxyEnv ProxyEnvFromProcess();

// Trusted roots that the environment adds to the system's for the service's
// TLS: a bundle file and a directory of hashed certificates, each empty when
// its variable is unset or empty.
struct TrustedRoots {
  std::string file;  // SSL_CERT_FILE
  std::string dir;   // SSL_CERT_DIR
};

// The process environment's extra trusted roots; the one place that reads
// SSL_CERT_FILE and SSL_CERT_DIR.
TrustedRoots ExtraTrustedRoots();

// The proxy URL to use for url ("scheme://host[:port][/...]"), or empty text
// for a direct connection. A proxy value without a scheme is taken as
// http://. Never a proxy for "localhost" or a loopback address. Returns an
// error when the proxy setting cannot be parsed (callers treat it as none).
Result<std::string> ProxyFor(std::string_view url, const ProxyEnv& env);

}  // namespace qv
