/*
 * Chooses the proxy for a URL and answers with an empty string when the connection should be
 * direct. ProxyForUrl tries the environment first and turns to the system's setting only when
 * neither proxy variable holds a value. Both routes split the URL with SplitUrl and share Bypass,
 * which keeps loopback hosts direct; the environment route also hands it the NO_PROXY list, while
 * the system's bypass list has wildcard rules of its own. Nothing is cached, so each ProxyForUrl
 * call reads the variables anew.
 */
#include "proxy.h"

#include <array>
#include <optional>
#include <vector>

#include "ascii.h"
#include "platform.h"
#include "text.h"
#include "url.h"

namespace qv {

namespace {

// The first of the two variables that is set and not empty.
std::string EnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (std::string v = platform::getEnv(name); !v.empty()) return v;
  }
  return "";
}

// An IPv4 address sits in the last four of the 16 bytes, so b[12] is its first number and all of
// 127.x.x.x counts. For IPv6 only ::1 does.
bool IsLoopback(const IP& ip) {
  if (ip.v4) return ip.b[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.b[i] != 0) return false;
  }
  return ip.b[15] == 1;
}

struct Cidr {
  IP net;
  int bits = 0;
  bool Contains(const IP& ip) const {
    if (ip.v4 != net.v4) return false;
    int offset = net.v4 ? 12 : 0;
    for (int i = 0; i < bits; ++i) {
      int byte = offset + i / 8;
      unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
      if ((ip.b[byte] & mask) != (net.b[byte] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> ParseCidr(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  std::string_view bits = s.substr(slash + 1);
  // At most three digits keeps n below 1000, so the sum cannot overflow before the range check.
  if (!ip || bits.empty() || bits.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if ((bits.size() > 1 && bits[0] == '0') || n > (ip->v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*ip, n};
}

// The parts of a URL that proxy selection looks at.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::string port;    // as written, else the scheme's default
};

std::optional<UrlParts> SplitUrl(std::string_view url) {
  Result<URL> u = ParseURL(url);
  if (!u) return std::nullopt;
  return UrlParts{u->scheme, ToLowerAscii(u->host), u->port.empty() ? DefaultPort(u->scheme) : u->port};
}

// A proxy value as a URL: used as it stands when it has a scheme and a host,
// else taken as http://value.
Result<std::string> ParseProxy(std::string_view value) {
  for (char c : value) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // refused as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return Fail("invalid proxy address \"" + std::string(value) + "\"");
    }
  }
  std::string url(value);
  size_t sep = url.find("://");
  bool hasScheme = sep != std::string::npos && sep > 0 &&
                   url.find_first_of("/?#@") > sep;
  if (!hasScheme) url = "http://" + url;
  auto parts = SplitUrl(url);
  if (!parts || parts->host.empty()) {
    return Fail("invalid proxy address \"" + std::string(value) + "\"");
  }
  return url;
}

// Whether NO_PROXY leaves host:port to a direct connection.
bool Bypass(const std::string& host, const std::string& port, std::string_view noProxy) {
  if (host == "localhost") return true;
  std::optional<IP> ip = ParseIP(host);
  if (ip && IsLoopback(*ip)) return true;
  while (true) {
    size_t comma = noProxy.find(',');
    std::string entry = ToLowerAscii(TrimSpace(noProxy.substr(0, comma)));
    if (!entry.empty()) {
      if (entry == "*") return true;
      // An entry that parses as a network is settled here; when it does not contain the host it is
      // not tried as a name.
      if (auto cidr = ParseCidr(entry)) {
        if (ip && cidr->Contains(*ip)) return true;
      } else {
        std::string phost = entry, pport;
        if (auto hp = SplitHostPort(entry)) {
          phost = std::move(hp->host);
          pport = std::move(hp->port);
        } else if (phost.size() > 2 && phost.front() == '[' && phost.back() == ']') {
          phost = phost.substr(1, phost.size() - 2);  // "[v6]" without a port
        }
        if (!phost.empty()) {
          if (auto pip = ParseIP(phost)) {
            // Comparing parsed bytes lets different spellings of one address match. An entry
            // without a port covers every port.
            if (ip && pip->b == ip->b && (pport.empty() || pport == port)) return true;
          } else {
            // "example.com" matches it and its sub-domains; ".example.com"
            // and "*.example.com" only the sub-domains.
            if (phost.starts_with("*.")) phost.erase(0, 1);
            // The leading dot keeps matches on label borders: "example.com" becomes
            // ".example.com", which "a.example.com" ends with and "notexample.com" does not. The
            // bare host is then compared without that dot.
            bool matchHost = phost.front() != '.';
            if (matchHost) phost.insert(phost.begin(), '.');
            bool hit = host.ends_with(phost) ||
                       (matchHost && std::string_view(host) == std::string_view(phost).substr(1));
            if (hit && (pport.empty() || pport == port)) return true;
          }
        }
      }
    }
    if (comma == std::string_view::npos) break;
    noProxy.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnvFromProcess() {
  return ProxyEnv{EnvAny("HTTPS_PROXY", "https_proxy"), EnvAny("HTTP_PROXY", "http_proxy"),
                  EnvAny("NO_PROXY", "no_proxy")};
}

platform::ExtraRoots ExtraTrustedRoots() {
  return platform::ExtraRoots{platform::getEnv("SSL_CERT_FILE"), platform::getEnv("SSL_CERT_DIR")};
}

Result<std::string> ProxyFor(std::string_view url, const ProxyEnv& env) {
  std::optional<UrlParts> u = SplitUrl(url);
  if (!u) return std::string();
  const std::string* value = nullptr;
  if (u->scheme == "https") {
    value = &env.httpsProxy;
  } else if (u->scheme == "http") {
    value = &env.httpProxy;
  }
  if (value == nullptr || value->empty()) return std::string();
  // The value is parsed before Bypass is asked, so a malformed proxy address is reported even for
  // a host that would go direct.
  Result<std::string> proxy = ParseProxy(*value);
  if (!proxy) return proxy;
  if (u->host.empty() || Bypass(u->host, u->port, env.noProxy)) return std::string();
  return proxy;
}

namespace {

// "*" matches any run of characters; the rest compares without regard to case.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && LowerAscii(pattern[p]) == LowerAscii(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The entries of a Windows proxy or bypass list.
std::vector<std::string_view> SplitList(std::string_view list) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of("; \t\r\n", i);
    if (end == std::string_view::npos) end = list.size();
    if (end > i) out.push_back(list.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

}  // namespace

std::string ProxyFromSystemList(std::string_view url, std::string_view list,
                                std::string_view bypass) {
  std::optional<UrlParts> u = SplitUrl(url);
  if (!u || u->host.empty() || Bypass(u->host, u->port, "")) return "";
  for (std::string_view entry : SplitList(bypass)) {
    if (entry == "<local>") {
      // The colon test keeps IPv6 addresses, which have no dots, from passing as local names such
      // as "intranet".
      if (u->host.find('.') == std::string::npos && u->host.find(':') == std::string::npos) return "";
      continue;
    }
    // An entry may name a scheme ("https://host") or a port ("host:8080").
    std::string_view pat = entry;
    if (size_t sep = pat.find("://"); sep != std::string_view::npos) {
      if (!EqualFoldAscii(pat.substr(0, sep), u->scheme)) continue;
      pat.remove_prefix(sep + 3);
    }
    // The port is always filled in, so "host:8080" can match by the second form while a plain
    // "host" matches on any port.
    if (WildcardMatch(pat, u->host) || WildcardMatch(pat, u->host + ":" + u->port)) return "";
  }
  std::string_view chosen;
  for (std::string_view entry : SplitList(list)) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      // Only a fallback: the search goes on, and an entry for the URL's scheme replaces it. For
      // https, "p:1;https=b:81" gives "b:81".
      if (chosen.empty()) chosen = entry;  // one proxy for every scheme
      continue;
    }
    if (EqualFoldAscii(entry.substr(0, eq), u->scheme)) {
      chosen = entry.substr(eq + 1);
      break;
    }
  }
  if (size_t sep = chosen.find("://"); sep != std::string_view::npos) chosen.remove_prefix(sep + 3);
  while (!chosen.empty() && chosen.back() == '/') chosen.remove_suffix(1);
  if (chosen.empty()) return "";
  return "http://" + std::string(chosen);
}

std::string ProxyForUrl(std::string_view url) {
  ProxyEnv env = ProxyEnvFromProcess();
  // One set variable is enough to shut out the system's setting: with only HTTP_PROXY set, an
  // https URL goes direct.
  if (!env.httpsProxy.empty() || !env.httpProxy.empty()) return ProxyFor(url, env).value_or("");
  std::optional<UrlParts> u = SplitUrl(url);
  // Checked before the system is asked, so that loopback URLs skip that call.
  if (!u || u->host.empty() || Bypass(u->host, u->port, "")) return "";
  Result<platform::SystemProxySetting> system = platform::systemProxySetting(url);
  if (!system) return "";
  return ProxyFromSystemList(url, system->list, system->bypass);
}

}  // namespace qv
