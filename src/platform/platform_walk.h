// platform_walk: the folder-tree walk beneath the scan. It reads each
// directory's listing together with the entries' types, never follows a
// symbolic link or junction (the root included), and reads the metadata only
// of the files its caller's filter accepts by name and depth. System error
// codes become Errors here.
//
// Implemented by posix/walk.cpp (getdents64, openat relative to open
// directory handles, fstatat) and windows/walk.cpp (FindFirstFileExW
// listings, which carry size and time, on extended-length paths).
//
// Thread rule: no shared state. walkTree may walk sub-trees on worker threads
// but returns only when the walk is complete; the filter is called from those
// threads at the same time, so its functions must only read their arguments
// (keepFile may also write what belongs to its one path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors.h"
#include "file_table.h"

namespace qv::fs {

// Decides by name which entries the walk takes, and which of the files it
// records go into the result.
class WalkFilter {
 public:
  virtual ~WalkFilter() = default;
  // True when the walk goes into the sub-folder of this name (never asked for
  // the root).
  virtual bool enterDir(std::string_view name) const = 0;
  // True when a regular file of this name is looked at (stat) and recorded.
  virtual bool takeFile(std::string_view name) const = 0;
  // Called once with each recorded file (its relative path and metadata);
  // false leaves it out of the result. Besides reading, it may write only
  // what belongs to this one path: other walkers call it at the same time.
  virtual bool keepFile(std::string_view /*path*/, int64_t /*size*/, int64_t /*mtime*/) const {
    return true;
  }
  // Called with each file that the size rule leaves out (its relative path
  // and size), from the walker threads at the same time: it must keep its own
  // writes safe for that.
  virtual void tooLarge(std::string_view /*path*/, int64_t /*size*/) const {}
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
  // Windows listings always carry the types; there it changes nothing.
  bool ignoreEntryTypes = false;
};

// Walks the tree below root (trailing separators allowed) and returns the
// files that pass filter and options and that filter keeps: relative path ("/" separated) -> size in
// bytes and whole-second modification time (fraction dropped). Each walker
// thread puts the files of its sub-trees into tables of its own, which are
// then appended to the result in path order, each let go once taken.
// Errors: the root cannot be opened as a directory ("open <root>: <reason>"),
// or its own listing fails ("read <root>: <reason>"). Not errors: a root that
// is a symbolic link or not a directory (an empty result); any failure below
// the root, which only leaves the entries concerned out.
Result<FileTable> walkTree(const std::string& root, const WalkFilter& filter,
                           const WalkOptions& options);

}  // namespace qv::fs
