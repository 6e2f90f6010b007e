// The content types a Linux system registers: the shared-mime-info globs
// (user, local and system data directories, as desktop programs read them),
// then /etc/mime.types for the extensions the globs do not name.
#include <cstdlib>
#include <string>
#include <vector>

#include "content_type.h"
#include "platform_fs.h"

namespace qv::platform {

namespace {

std::vector<std::string> GlobFiles() {
  std::vector<std::string> dirs;
  const char* home = std::getenv("XDG_DATA_HOME");
  if (home != nullptr && *home != '\0') {
    dirs.emplace_back(home);
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    dirs.push_back(std::string(h) + "/.local/share");
  }
  std::string list = "/usr/local/share:/usr/share";
  if (const char* d = std::getenv("XDG_DATA_DIRS"); d != nullptr && *d != '\0') list = d;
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

ContentTypeTable registeredContentTypes() {
  ContentTypeTable table;
  // Earlier directories take precedence: parse* keep the entries present.
  for (const auto& path : GlobFiles()) {
    if (auto text = fs::readFile(path)) parseMimeGlobs(*text, table);
  }
  if (auto text = fs::readFile("/etc/mime.types")) parseMimeTypes(*text, table);
  return table;
}

}  // namespace qv::platform
