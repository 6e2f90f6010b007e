// fs: the file operations that build only on the platform's (platform_fs.h),
// written once for every system — whole-file reads and replacements, and the
// path separator, join and clean in the running system's style (path.h).
//
// Thread rule: no shared state.
#pragma once

#include <string>
#include <string_view>

#include "errors.h"
#include "path.h"
#include "platform_fs.h"

namespace qv::fs {

// The platform's path separator ('/', or '\\' on Windows).
char separator();

// The whole content of path. Errors read like "open <path>: <reason>", and
// those of reading it.
Result<std::string> readFile(const std::string& path);

// replaceFileFrom with bytes given whole: written to tmpPath, flushed,
// renamed over path. Returns the first failure; path is then as it was
// before.
Result<> replaceFile(const std::string& path, const std::string& tmpPath, std::string_view bytes);

// a joined with b by the platform separator, cleaned: no doubled separators,
// no "." components, ".." resolved lexically (as far as the path allows).
std::string joinClean(std::string_view a, std::string_view b);

// The platform's lexical clean of one path (the rules of joinClean).
std::string cleanPath(std::string_view p);

}  // namespace qv::fs
