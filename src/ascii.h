// ascii: letter case and character classes in protocol texts (header and
// member names, host names, URL schemes, file extensions, escapes), where
// only the ASCII letters have a case, only the ASCII digits are digits, and
// every other byte, UTF-8 included, stands for itself. Unlike <cctype>, the
// answers never depend on the locale.
//
// Thread rule: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// c in lower case when it is an ASCII capital, else c.
constexpr char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// c in upper case when it is an ASCII small letter, else c.
constexpr char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool IsAlphaAscii(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsDigitAscii(char c) { return c >= '0' && c <= '9'; }

// The value of the hexadecimal digit c (either letter case), or -1 when c is
// none.
constexpr int HexValue(char c) {
  if (IsDigitAscii(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s with its ASCII capitals in lower case.
inline std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// True when a and b are equal with ASCII letters compared without regard to
// case.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace qv
