// proxy: see proxy.h. (Stand-in until the service client's own selection
// lands; same rules, without CIDR entries in NO_PROXY.)
#include "proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace qv {
namespace {

std::string env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool loopback(const std::string& host) {
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnvFromProcess() {
  return {env("HTTPS_PROXY", "https_proxy"), env("HTTP_PROXY", "http_proxy"), env("NO_PROXY", "no_proxy")};
}

Result<std::string> ProxyFor(std::string_view url, const ProxyEnv& e) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Fail("proxy: bad URL");
  std::string scheme = lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host;
  if (rest.starts_with("[")) {
    host = std::string(rest.substr(1, rest.find(']') - 1));
  } else {
    host = std::string(rest.substr(0, rest.rfind(':')));
  }
  host = lower(host);
  const std::string& proxy = scheme == "https" ? e.httpsProxy : e.httpProxy;
  if (proxy.empty() || host == "localhost" || loopback(host)) return std::string();
  std::string_view np = e.noProxy;
  while (!np.empty()) {
    size_t comma = np.find(',');
    std::string entry = lower(np.substr(0, comma));
    np = comma == std::string_view::npos ? "" : np.substr(comma + 1);
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return std::string();
    if (size_t c = entry.rfind(':'); c != std::string::npos && entry.find(']') == std::string::npos &&
                                     entry.find(':') == c) {
      entry.resize(c);
    }
    if (entry.starts_with(".")) entry.erase(0, 1);
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return std::string();
  }
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

}  // namespace qv
