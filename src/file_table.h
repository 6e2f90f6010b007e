// file_table: the table of files by relative path — what was last sent for
// each file of the folder, and also the shape of a scan's snapshot. A plain
// value type: the store keeps one (config.h), the folder walk returns one
// (platform_walk.h).
//
// Thread rule: no state of its own; a table belongs to whoever holds it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace qv {

// What was last sent for one relative path. Size -1 with MTime 0 marks an
// entry whose file must be sent again.
struct FileState {
  int64_t Size = 0;   // "s"
  int64_t MTime = 0;  // "m": whole seconds since the Unix epoch

  bool operator==(const FileState&) const = default;
};

// Relative path -> FileState, ordered by the bytes of the path (the order of
// state.json). Also the type of a scan's snapshot.
using FileTable = std::map<std::string, FileState, std::less<>>;

}  // namespace qv
