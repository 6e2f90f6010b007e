// proxy: what the environment sets for the program's connections to the
// service — which HTTP proxy it names for a URL, by the widespread rules for
// HTTPS_PROXY, HTTP_PROXY and NO_PROXY (each also in lower case, the
// upper-case name first), and the extra trusted roots of SSL_CERT_FILE and
// SSL_CERT_DIR; and, where the environment names no proxy, the reading of the
// system's own proxy settings (platform::systemProxySetting gives them as
// they are stored; the rules that pick from them are here). Shared by the
// service client and the live line, so that both decide alike and no
// library's own reading of the environment applies. The environment is read
// through platform::getEnv (UTF-16 on Windows).
//
// Thread rule: pure apart from reading the environment and the system's
// settings; any thread.
#pragma once

#include <string>
#include <string_view>

#include "errors.h"
#include "platform_tls.h"

namespace qv {

struct ProxyEnv {
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
};

// The process environment's proxy settings.
ProxyEnv ProxyEnvFromProcess();

// The process environment's extra trusted roots for the service's TLS (the
// file from SSL_CERT_FILE, the directory from SSL_CERT_DIR, each empty when
// its variable is unset or empty); the one place that reads them.
platform::ExtraRoots ExtraTrustedRoots();

// The proxy URL to use for url ("scheme://host[:port][/...]"), or empty text
// for a direct connection. A proxy value without a scheme is taken as
// http://. Never a proxy for "localhost" or a loopback address. Returns an
// error when the proxy setting cannot be parsed (callers treat it as none).
Result<std::string> ProxyFor(std::string_view url, const ProxyEnv& env);

// The proxy that the service client and the live line use for url: the
// environment's rules (ProxyFor) when HTTPS_PROXY or HTTP_PROXY is set in
// either case, else the system's own proxy settings (none on Linux; on Windows
// the user's fixed proxy with its bypass list, a PAC script, or automatic
// detection), read by ProxyFromSystemList. Empty for a direct connection,
// which loopback always gets; a selection error, or settings that cannot be
// read, count as no proxy.
std::string ProxyForUrl(std::string_view url);

// The proxy that a system proxy setting of the Windows form names for url:
// list is "host:port" for every scheme, or "scheme=host:port" entries
// ("http=p:3128;https=p:3129"), separated by ";" or blanks (the first entry
// that fits counts); bypass lists hosts to reach directly, separated by ";"
// or blanks, "*" matching any run of characters and "<local>" every name
// without a dot. Returns "http://host:port", or empty for a direct
// connection (also for loopback and for a scheme the list does not serve).
std::string ProxyFromSystemList(std::string_view url, std::string_view list,
                                std::string_view bypass);

}  // namespace qv
