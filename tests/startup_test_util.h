// Helpers of the start-up, log and desktop-layer tests (beside the shared ones
// of test_util.h): fake programs put first on PATH, environment overrides, and
// a reader of desktop entries that follows the XDG Desktop Entry rules
// strictly (string escapes, Exec quoting, field codes).
#pragma once

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_util.h"

namespace qv::startup_test {

// True when nothing listens on the program's port, 127.0.0.1:47321.
inline bool PortFree() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(47321);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// True when anything, a dangling link included, stands at path.
inline bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Writes an executable /bin/sh script called name into dir.
inline void WriteScript(const std::string& dir, std::string_view name, std::string_view body) {
  std::string path = dir + "/" + std::string(name);
  testutil::WriteFile(path, "#!/bin/sh\n" + std::string(body));
  ::chmod(path.c_str(), 0755);
}

// Sets (or with nullopt unsets) an environment variable for the life of the
// object, then puts back what was there.
using EnvVar = testutil::ScopedEnv;
using testutil::Lines;

// ---- Desktop entries, read as a desktop's launcher reads them ----

// Undoes the escapes of a string value: \s \n \t \r \\. Any other backslash
// sequence is invalid.
inline std::optional<std::string> UnescapeDesktopString(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    if (++i == v.size()) return std::nullopt;
    switch (v[i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// Splits an unescaped Exec value into arguments. Reserved characters must
// stand inside double quotes, where '"', '`', '$' and '\' must be escaped by a
// backslash; "%%" is a literal '%' and any other field code is refused, since
// the program's entry must expand to nothing.
inline std::optional<std::vector<std::string>> SplitDesktopExec(std::string_view exec) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::vector<std::string> args;
  size_t i = 0;
  while (i < exec.size()) {
    if (exec[i] == ' ') {
      i++;
      continue;
    }
    std::string arg;
    if (exec[i] == '"') {
      for (i++;; i++) {
        if (i == exec.size()) return std::nullopt;  // unterminated
        char c = exec[i];
        if (c == '"') break;
        if (c == '`' || c == '$') return std::nullopt;
        if (c == '\\') {
          if (++i == exec.size()) return std::nullopt;
          char e = exec[i];
          if (e != '"' && e != '`' && e != '$' && e != '\\') return std::nullopt;
          arg += e;
        } else if (c == '%') {
          if (++i == exec.size() || exec[i] != '%') return std::nullopt;
          arg += '%';
        } else {
          arg += c;
        }
      }
      i++;
      if (i < exec.size() && exec[i] != ' ') return std::nullopt;  // a quote is the whole argument
    } else {
      for (; i < exec.size() && exec[i] != ' '; i++) {
        char c = exec[i];
        if (kReserved.find(c) != std::string_view::npos) return std::nullopt;
        if (c == '%') {
          if (++i == exec.size() || exec[i] != '%') return std::nullopt;
        }
        arg += c;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

struct DesktopEntry {
  std::map<std::string, std::string> keys;  // of the [Desktop Entry] group, raw values
};

// Reads the [Desktop Entry] group; nullopt when the file does not start with
// it (comments and blank lines aside) or a line is neither a key nor a group.
inline std::optional<DesktopEntry> ParseDesktopEntry(const std::string& text) {
  DesktopEntry entry;
  bool inGroup = false, seenGroup = false;
  for (const std::string& line : Lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (!seenGroup && line != "[Desktop Entry]") return std::nullopt;
      inGroup = !seenGroup;
      seenGroup = true;
      continue;
    }
    if (!seenGroup) return std::nullopt;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    size_t v = eq + 1;
    while (v < line.size() && line[v] == ' ') v++;
    if (inGroup) entry.keys[key] = line.substr(v);
  }
  if (!seenGroup) return std::nullopt;
  return entry;
}

// The argument vector that a launcher builds from an entry's Exec value.
inline std::optional<std::vector<std::string>> ExecArgs(std::string_view rawValue) {
  std::optional<std::string> unescaped = UnescapeDesktopString(rawValue);
  if (!unescaped) return std::nullopt;
  return SplitDesktopExec(*unescaped);
}

}  // namespace qv::startup_test
