#include "internal/cmdline.h"

#include "text.h"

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

std::string folderFromOutput(std::string_view out) {
  if (out.starts_with("\xEF\xBB\xBF")) out.remove_prefix(3);
  return std::string(TrimSpace(out));
}

}  // namespace qv::platform
