#include "url.h"

#include <algorithm>
#include <vector>

#include "ascii.h"

namespace qv {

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

namespace {

std::optional<std::array<unsigned char, 4>> ParseV4(std::string_view s) {
  std::array<unsigned char, 4> out{};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    int v = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 4) {
      v = v * 10 + (s[n] - '0');
      ++n;
    }
    // No empty part, no leading zero, nothing above 255.
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[part] = static_cast<unsigned char>(v);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<IP> ParseIP(std::string_view s) {
  IP ip;
  if (auto v4 = ParseV4(s)) {
    ip.b[10] = ip.b[11] = 0xff;
    for (int i = 0; i < 4; ++i) ip.b[12 + i] = (*v4)[i];
    ip.v4 = true;
    return ip;
  }
  // IPv6: groups of up to four hex digits, one "::", an IPv4 tail allowed.
  std::vector<unsigned char> head, tail;
  bool gap = false;
  if (s.starts_with("::")) {
    gap = true;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    std::vector<unsigned char>& out = gap ? tail : head;
    size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 5 && HexValue(s[n]) >= 0) {
      v = v * 16 + HexValue(s[n]);
      ++n;
    }
    if (n < s.size() && s[n] == '.') {
      auto v4 = ParseV4(s);
      if (!v4) return std::nullopt;
      out.insert(out.end(), v4->begin(), v4->end());
      s = {};
      break;
    }
    if (n == 0 || n > 4) return std::nullopt;
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v & 0xff));
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s.front() != ':') return std::nullopt;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == ':') {
      if (gap) return std::nullopt;
      gap = true;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;  // a trailing single ":"
    }
  }
  size_t have = head.size() + tail.size();
  if (have > 16 || (!gap && have != 16) || (gap && have == 16)) return std::nullopt;
  std::copy(head.begin(), head.end(), ip.b.begin());
  std::copy(tail.begin(), tail.end(), ip.b.end() - static_cast<long>(tail.size()));
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  ip.v4 = std::equal(std::begin(kMapped), std::end(kMapped), ip.b.begin());
  return ip;
}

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
    Result<HostPort> hp = SplitHostPort(authority);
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

bool SameOrigin(const URL& a, const URL& b) {
  auto port = [](const URL& u) { return u.port.empty() ? DefaultPort(u.scheme) : u.port; };
  return a.scheme == b.scheme && EqualFoldAscii(a.host, b.host) && port(a) == port(b);
}

bool SameOrigin(const URL& from, std::string_view location) {
  Result<URL> to = ParseURL(ResolveReference(from, location));
  return to && SameOrigin(from, *to);
}

namespace {

// path with its "." and ".." segments resolved; it starts with "/".
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 1;  // after the leading "/"
  bool endsInDir = false;
  while (i <= path.size()) {
    size_t end = std::min(path.find('/', i), path.size());
    std::string_view seg = path.substr(i, end - i);
    endsInDir = seg == "." || seg == "..";
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
    i = end + 1;
  }
  std::string result;
  for (std::string_view seg : out) {
    result += '/';
    result.append(seg);
  }
  if (endsInDir || result.empty()) result += '/';
  return result;
}

}  // namespace

std::string ResolveReference(const URL& base, std::string_view ref) {
  ref = ref.substr(0, ref.find('#'));
  auto slash = [&](size_t i) { return i < ref.size() && (ref[i] == '/' || ref[i] == '\\'); };
  if (slash(0) && slash(1)) return base.scheme + "://" + std::string(ref.substr(2));
  if (size_t colon = ref.find(':');
      colon != std::string_view::npos && colon > 0 && ref.find_first_of("/\\?") > colon) {
    return std::string(ref);
  }
  const std::string origin = base.scheme + "://" + base.hostPort;
  std::string_view refPath = ref.substr(0, ref.find('?'));
  std::string_view refQuery = ref.substr(refPath.size());  // with its "?", or empty
  std::string path;
  if (refPath.empty()) {
    // Only a query, or nothing: base's path with ref's query, or base's own.
    std::string query = !refQuery.empty() ? std::string(refQuery)
                        : base.query.empty() ? std::string()
                                             : "?" + base.query;
    return origin + (base.path.empty() ? std::string("/") : base.path) + query;
  }
  if (slash(0)) {  // from the root; a backslash stands for the slash
    path = removeDotSegments(refPath);
  } else {
    std::string_view dir = std::string_view(base.path).substr(0, base.path.rfind('/') + 1);
    path = removeDotSegments((dir.empty() ? std::string("/") : std::string(dir)) + std::string(refPath));
  }
  return origin + path + std::string(refQuery);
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
