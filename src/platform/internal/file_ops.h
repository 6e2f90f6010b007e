// file_ops: what the file layers of both platforms (posix/fs.cpp,
// windows/fs.cpp) word alike — the prefix of each of their errors.
//
// Internal to src/platform/*/fs.cpp. Thread rule: no state.
#pragma once

#include <string>
#include <string_view>

namespace qv::fs {

// what + " " + path ("open /x/y"), the prefix of every error of the file
// layer; the reason follows after ": ".
inline std::string Op(std::string_view what, std::string_view path) {
  std::string s(what);
  s += ' ';
  s += path;
  return s;
}

}  // namespace qv::fs
