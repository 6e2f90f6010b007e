// The parts of platform_fs.h that are the same on every platform: the
// whole-file operations, built on the platform's InputFile and
// replaceFileFrom, and the path join, built on its separator and cleanPath.
#include "platform_fs.h"

namespace qv::fs {

Result<std::string> readFile(const std::string& path) {
  auto in = InputFile::Open(path);
  if (!in) return Fail(in.error());
  std::string out;
  if (auto info = in->Stat(); info && info->size > 0) {
    out.reserve(static_cast<size_t>(info->size));
  }
  char buf[64 * 1024];
  for (;;) {
    auto n = in->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Result<> replaceFile(const std::string& path, const std::string& tmpPath, std::string_view bytes) {
  bool given = false;
  return replaceFileFrom(path, tmpPath, [&]() -> std::string_view {
    if (given) return {};
    given = true;
    return bytes;
  });
}

std::string joinClean(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  // A separator of a's own is not doubled: on Windows "\\" + "x" would read
  // as the share path "\\\\x".
  if (a.back() != '/' && a.back() != separator()) joined.push_back(separator());
  joined.append(b);
  return cleanPath(joined);
}

}  // namespace qv::fs
