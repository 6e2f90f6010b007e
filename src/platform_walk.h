// platform_walk: the folder-tree walk beneath the scan. It reads each
// directory's listing together with the entries' types, works relative to open
// directory handles, never follows a symbolic link (the root included), and
// reads the metadata only of the files its caller's filter accepts by name and
// depth. errno values become Errors here.
//
// Implemented by platform_walk_linux.cpp (getdents64, openat, fstatat).
//
// Thread rule: no shared state. walkTree may walk sub-trees on worker threads
// but returns only when the walk is complete; the filter is called from those
// threads at the same time, so its functions must only read their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace qv::fs {

// Decides by name alone which entries the walk takes.
class WalkFilter {
 public:
  virtual ~WalkFilter() = default;
  // True when the walk goes into the sub-folder of this name (never asked for
  // the root).
  virtual bool enterDir(std::string_view name) const = 0;
  // True when a regular file of this name is looked at (stat) and recorded.
  virtual bool takeFile(std::string_view name) const = 0;
};

struct WalkOptions {
  // Files are recorded only when their relative path holds between
  // minSeparators and maxSeparators "/" separators. Folders whose files would
  // all lie deeper are not entered: nothing below them could be recorded.
  int minSeparators = 1;
  int maxSeparators = 11;
  // Files larger than this are left out.
  int64_t maxSize = INT64_MAX;
  // Threads that walk sub-trees, the caller's included; 0 picks a number
  // from the processors available.
  int threads = 0;
  // Ignore the entry types of the listing, as on file systems that give
  // none: every entry that a rule could take is then looked at (stat).
  bool ignoreEntryTypes = false;
};

// One recorded file. path points into the WalkResult that holds it.
struct WalkedFile {
  std::string_view path;  // relative to the root, "/" separated
  int64_t size = 0;       // bytes
  int64_t mtime = 0;      // whole seconds since the Unix epoch (fraction dropped)
};

// The files a walk recorded, in ascending byte order of their paths, and the
// bytes of those paths (kept in a few large blocks rather than one allocation
// per path).
class WalkResult {
 public:
  std::vector<WalkedFile> files;

  // Copies s into the result's own blocks; the view stays valid while the
  // result lives (moving the result keeps it valid).
  std::string_view keep(std::string_view s);
  // Takes over other's blocks, so that views into them stay valid here.
  void adoptBlocks(WalkResult&& other);

 private:
  static constexpr size_t kBlockSize = 256 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

// Walks the tree below root (trailing separators allowed) and returns the
// files that pass filter and options, sorted by path. Errors: the root cannot be opened as a
// directory ("open <root>: <reason>"), or its own listing fails
// ("read <root>: <reason>"). Not errors: a root that is a symbolic link or not
// a directory (an empty result); any failure below the root, which only
// leaves the entries concerned out.
Result<WalkResult> walkTree(const std::string& root, const WalkFilter& filter,
                            const WalkOptions& options);

}  // namespace qv::fs
