#include "platform_cmdline.h"

namespace qv::platform {

std::string quoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool enclose = arg.find_first_of(" \t") != std::string_view::npos;
  if (!enclose && arg.find('"') == std::string_view::npos) return std::string(arg);

  std::string out;
  out.reserve(arg.size() + 8);
  if (enclose) out += '"';
  size_t slashes = 0;  // backslashes copied since the last other character
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      // Backslashes before a quote are escapes to the parser: double the ones
      // already copied, then escape the quote itself.
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out += c;
  }
  if (enclose) {
    // The closing quote would otherwise be escaped by a trailing backslash.
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string buildCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    line += quoteArg(a);
  }
  return line;
}

namespace {

// The length in bytes of the white-space character that starts at text[pos],
// or 0 when there is none.
size_t spaceAt(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) -> unsigned {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0x100u;
  };
  const unsigned b0 = byte(0);
  switch (b0) {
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

}  // namespace

std::string trimSpace(std::string_view text) {
  size_t n;
  while (!text.empty() && (n = spaceAt(text, 0)) > 0) text.remove_prefix(n);
  for (bool more = true; more;) {
    more = false;
    for (size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      if (spaceAt(text, text.size() - len) == len) {
        text.remove_suffix(len);
        more = true;
        break;
      }
    }
  }
  return std::string(text);
}

std::string folderFromOutput(std::string_view out) {
  if (out.starts_with("\xEF\xBB\xBF")) out.remove_prefix(3);
  return trimSpace(out);
}

}  // namespace qv::platform
