#include "text.h"

namespace qv {

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, most of every name, in one go.
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == s.size()) break;
    const size_t n = Utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;  // start of the run of bytes copied unchanged
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8Length(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    out.append(s.substr(start, i - start));
    out.append(kReplacementUtf8);
    start = ++i;
  }
  out.append(s.substr(start));
  return out;
}

size_t SpaceAt(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100u;
  };
  switch (byte(0)) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;
    case 0xE1:  // U+1680
      return byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;
    case 0xE2: {
      const unsigned b1 = byte(1), b2 = byte(2);
      if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
      }
      return b1 == 0x81 && b2 == 0x9F ? 3 : 0;  // U+205F
    }
    case 0xE3:  // U+3000
      return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

std::string_view TrimSpace(std::string_view s) {
  for (size_t n; !s.empty() && (n = SpaceAt(s, 0)) > 0;) s.remove_prefix(n);
  // A white-space character is at most 3 bytes long; the one that ends s is
  // the shortest of those lengths that SpaceAt reads as a whole.
  for (bool more = true; more;) {
    more = false;
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      if (SpaceAt(s, s.size() - len) == len) {
        s.remove_suffix(len);
        more = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace qv
