// log: the process-wide line logger behind sync.log.
//
// Each entry is one line: the local date and time as 2026/01/31 17:05:09, one
// blank, the message, a line break. Until Open succeeds entries go to the
// standard error stream. The program logs only "live: <error>",
// "live send: <error>", "commit: <error>" and the fatal server error; the
// pairing token never reaches the log.
//
// Thread rule: safe from any thread; each entry is written whole.
#pragma once

#include <string>
#include <string_view>

#include "errors.h"

namespace qv::log {

// Directs the logger to path, created if missing and emptied if present, with
// owner-only permissions. On failure the logger keeps writing to standard
// error and the error is returned.
Result<> Open(const std::string& path);

// Writes one entry.
void Line(std::string_view message);

// The text of one entry as it would be written at the current local time,
// without the line break (for tests of the format).
std::string FormatLine(std::string_view message);

}  // namespace qv::log
