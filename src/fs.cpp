// fs: the whole-file operations, built on the platform's InputFile and
// replaceFileFrom, and the path rules of path.h in the platform's style.
#include "fs.h"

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

char separator() { return pathStyle().separator; }

std::string joinClean(std::string_view a, std::string_view b) { return joinClean(a, b, pathStyle()); }

std::string cleanPath(std::string_view p) { return cleanPath(p, pathStyle()); }

}  // namespace qv::fs
