// The content types a Linux system registers: the shared-mime-info globs
// (user, local and system data directories, as desktop programs read them),
// then /etc/mime.types for the extensions the globs do not name.
#include <string>
#include <vector>

#include "fs.h"
#include "platform.h"

namespace qv::platform {

namespace {

std::vector<std::string> GlobFiles() {
  std::vector<std::string> dirs;
  if (std::string home = getEnv("XDG_DATA_HOME"); !home.empty()) {
    dirs.push_back(home);
  } else if (std::string h = getEnv("HOME"); !h.empty()) {
    dirs.push_back(h + "/.local/share");
  }
  std::string list = getEnv("XDG_DATA_DIRS");
  if (list.empty()) list = "/usr/local/share:/usr/share";
  size_t start = 0;
  while (start <= list.size()) {
    size_t colon = list.find(':', start);
    std::string dir = list.substr(start, colon - start);
    if (!dir.empty()) dirs.push_back(dir);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  std::vector<std::string> files;
  for (const auto& d : dirs) files.push_back(d + "/mime/globs2");
  return files;
}

}  // namespace

RegisteredTypes registeredContentTypes() {
  RegisteredTypes registered;
  // In the order of precedence: the earlier directories first.
  for (const auto& path : GlobFiles()) {
    if (auto text = fs::readFile(path)) registered.mimeGlobs.push_back(std::move(*text));
  }
  if (auto text = fs::readFile("/etc/mime.types")) registered.mimeTypes.push_back(std::move(*text));
  return registered;
}

}  // namespace qv::platform
