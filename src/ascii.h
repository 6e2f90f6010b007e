// ascii: letter case in protocol texts (header and member names, host names,
// file extensions), where only the ASCII letters have a case and every other
// byte, UTF-8 included, stands for itself.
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
