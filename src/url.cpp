#include "url.h"

#include <algorithm>

#include "ascii.h"
#include "net.h"

namespace qv {

// Host and port splitting is declared with the connections (net.h), which
// dial by it, and lives here with the URL rules, which every platform builds.
namespace net {

Result<HostPort> SplitHostPort(std::string_view address) {
  std::string a(address);
  HostPort hp;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return Fail("address " + a + ": missing ']' in address");
    hp.host = std::string(address.substr(1, close - 1));
    std::string_view rest = address.substr(close + 1);
    if (rest.empty()) return Fail("address " + a + ": missing port in address");
    if (rest.front() != ':') return Fail("address " + a + ": missing port in address");
    hp.port = std::string(rest.substr(1));
    return hp;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail("address " + a + ": missing port in address");
  if (address.find(':') != colon) return Fail("address " + a + ": too many colons in address");
  hp.host = std::string(address.substr(0, colon));
  hp.port = std::string(address.substr(colon + 1));
  return hp;
}

}  // namespace net

Result<URL> ParseURL(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return Fail("parse \"" + std::string(url) + "\": " + std::string(why));
  };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  const size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return fail("missing protocol scheme");
  URL u;
  u.scheme = ToLowerAscii(url.substr(0, colon));
  for (size_t i = 0; i < u.scheme.size(); ++i) {
    const char c = u.scheme[i];
    const bool ok = IsAlphaAscii(c) || (i > 0 && (IsDigitAscii(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return fail("first path segment in URL cannot contain colon");
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return fail("missing host");
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find('#'));
  const size_t authEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view pathAndQuery = authEnd == std::string_view::npos ? "" : rest.substr(authEnd);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  u.hostPort = std::string(authority);
  // A port separator, if any: a ":" in a plain host (only one may stand
  // there), the one right after the "]" of a bracketed one. With one, the
  // split is the dial address's own, so that what is parsed is what is dialled.
  bool hasPort = authority.find(':') != std::string_view::npos;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return fail("invalid port after host");
    u.bracketed = true;
    u.host = std::string(authority.substr(1, close - 1));
    hasPort = !after.empty();
  } else {
    u.host = u.hostPort;
  }
  if (hasPort) {
    Result<net::HostPort> hp = net::SplitHostPort(authority);
    if (!hp) return fail("invalid port after host");
    u.host = std::move(hp->host);
    u.port = std::move(hp->port);
  }
  if (u.host.empty()) return fail("missing host");
  for (unsigned char c : u.host) {
    if (c == ' ' || c == '[' || c == ']' || c == '/' || c == '\\' || c == '%' || c == '"') {
      return fail("invalid character in host name");
    }
  }
  if (!std::all_of(u.port.begin(), u.port.end(), IsDigitAscii)) {
    return fail("invalid port \":" + u.port + "\" after host");
  }

  const size_t q = pathAndQuery.find('?');
  u.path = std::string(pathAndQuery.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(pathAndQuery.substr(q + 1));
  return u;
}

std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

bool SameOrigin(const URL& from, std::string_view location) {
  auto slash = [&](size_t i) {
    return i < location.size() && (location[i] == '/' || location[i] == '\\');
  };
  std::string absolute;
  if (slash(0) && slash(1)) {
    absolute = from.scheme + "://" + std::string(location.substr(2));
  } else if (size_t colon = location.find(':');
             colon == std::string_view::npos || location.find_first_of("/\\?#") < colon) {
    return true;  // a path, query or fragment on from's own host
  } else {
    absolute = std::string(location);
  }
  Result<URL> to = ParseURL(absolute);
  if (!to) return false;
  auto port = [](const URL& u) { return u.port.empty() ? DefaultPort(u.scheme) : u.port; };
  return to->scheme == from.scheme && EqualFoldAscii(to->host, from.host) &&
         port(*to) == port(from);
}

namespace {

std::string escape(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string PercentEncode(std::string_view s, std::string_view keep) { return escape(s, keep, false); }

std::string QueryEscape(std::string_view s) { return escape(s, {}, true); }

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace qv
