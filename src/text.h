// text: the program's one reading of UTF-8 and of white space. Every module
// that decodes, checks or repairs UTF-8, or trims white space off a text,
// does it here, so that a name, a path or a form field is judged alike
// everywhere (the JSON writer and readers, the scan's name rules, the page's
// form fields, the tools' output, header values and NO_PROXY entries).
//
// UTF-8 is read by the strict rules: no overlong forms, no surrogates, nothing
// above U+10FFFF. A byte that starts no valid sequence counts as one invalid
// byte on its own; the bytes after it are looked at afresh. Where invalid
// bytes are replaced, each becomes one U+FFFD, as the JSON writer writes them.
//
// Thread rule: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// The shape of a valid UTF-8 sequence that starts with byte b0: its length
// and the range its second byte must lie in (the later bytes lie in
// 0x80..0xBF). Length 1 for ASCII, 0 when b0 starts no sequence.
struct Utf8Lead {
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};
constexpr Utf8Lead Utf8LeadOf(unsigned char b0) {
  if (b0 < 0x80) return {1, 0, 0};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2, 0x80, 0xBF};
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    return {3, static_cast<unsigned char>(b0 == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(b0 == 0xED ? 0x9F : 0xBF)};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    return {4, static_cast<unsigned char>(b0 == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(b0 == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

// The length of the valid sequence that starts at s[i] (i < s.size()), or 0
// when none does.
constexpr size_t Utf8Length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const Utf8Lead lead = Utf8LeadOf(b0);
  if (lead.n <= 1) return lead.n;
  if (i + lead.n > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lead.lo || b1 > lead.hi) return 0;
  for (size_t k = 2; k < lead.n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return lead.n;
}

// Decodes the sequence at s[i] (i < s.size()) into cp. Returns its length, or
// 0 (cp untouched) when no valid sequence starts there.
constexpr size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  const size_t n = Utf8Length(s, i);
  if (n == 0) return 0;
  const auto b0 = static_cast<unsigned char>(s[i]);
  char32_t v = n == 1 ? b0 : b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  cp = v;
  return n;
}

// Writes cp (at most U+10FFFF) as UTF-8 to out, which has room for 4 bytes.
// Returns the number of bytes written.
constexpr size_t EncodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Appends cp as UTF-8.
inline void AppendUtf8(std::string& out, char32_t cp) {
  char buf[4];
  out.append(buf, EncodeUtf8(cp, buf));
}

// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// True when all of s is valid UTF-8.
bool ValidUtf8(std::string_view s);

// s with every byte that starts no valid sequence replaced by U+FFFD; valid
// text comes back unchanged.
std::string ToValidUtf8(std::string_view s);

// The length in bytes of the white-space character that starts at s[i], or 0
// when there is none (also for i >= s.size()). White space is the ASCII
// blank, tab, line feed, vertical tab, form feed and carriage return, and the
// Unicode spaces U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000 in their UTF-8 form.
size_t SpaceAt(std::string_view s, size_t i);

// s without leading and trailing white space (as SpaceAt reads it). Bytes
// that are not valid UTF-8 are kept, and inner white space too.
std::string_view TrimSpace(std::string_view s);

}  // namespace qv
