// scan: which files of the folder belong to the sync (wanted, the size and
// depth rules), the folder scan that turns the tree into a snapshot, and the
// pure comparisons of a pass (Diff, TooManyGone).
//
// Thread rule: no state. Scan runs wholly in the calling thread (it may use
// worker threads inside, but returns only when the walk is complete) and takes
// no lock; wanted may run on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "file_table.h"

namespace qv {

// The extensions used when a caller holds no list of its own.
extern const std::vector<std::string> DefaultExtensions;

// The largest file that is synced or delivered (50 MiB); exactly this is allowed.
inline constexpr int64_t MaxFileSize = 52'428'800;

// True when a file of this base name belongs to the sync with the extension
// list exts (lower case, no dot, compared byte for byte).
bool wanted(std::string_view name, std::span<const std::string> exts);

// The snapshot of root: relative path ("/" separated, 1 to 11 separators) ->
// size and whole-second modification time of every wanted regular file of at
// most MaxFileSize bytes, never following links and not entering folders whose
// names begin with "." or "$". Returns the error for the root itself (does not
// exist, cannot be listed); errors below the root only leave entries out. A
// root that is a link or a plain file gives an empty snapshot and no error.
Result<FileTable> Scan(const std::string& root, std::span<const std::string> exts);

namespace fs {
struct WalkOptions;
}

// Scan with the walk's threads and entry-type handling taken from options
// (for tests and the benchmark); the depth and size rules are Scan's whatever
// options holds. Returns what Scan returns.
Result<FileTable> scanWith(const std::string& root, std::span<const std::string> exts,
                           const fs::WalkOptions& options);

struct DiffResult {
  std::vector<std::string> changed;  // new, or Size/MTime differ; unsorted
  std::vector<std::string> removed;  // in the table, not in the snapshot; unsorted
};

// Compares a table with a snapshot.
DiffResult Diff(const FileTable& table, const FileTable& snapshot);

// The wanted files that a scan leaves out for being larger than MaxFileSize.
struct TooLarge {
  int64_t count = 0;
  std::string first;  // the first of them in path order; empty when none
};

// A scan compared with a table while the walk goes (what a pass needs).
struct ScanDiff {
  FileTable changed;                 // the snapshot's entries that are new or differ
  std::vector<std::string> removed;  // in the table, not in the snapshot; sorted
  TooLarge tooLarge;                 // not in changed (one in the table is removed)
};

// Scan(root, exts) compared with table: the keys of changed and removed are
// what Diff(table, Scan(root, exts)) reports, and changed holds the snapshot's
// values for them. Files that match table are not kept, so a tree in step
// costs no second table. Returns the errors Scan returns.
Result<ScanDiff> ScanChanges(const std::string& root, std::span<const std::string> exts,
                             const FileTable& table);
// ScanChanges with the walk's threads and entry-type handling taken from
// options (for tests).
Result<ScanDiff> scanChangesWith(const std::string& root, std::span<const std::string> exts,
                                 const FileTable& table, const fs::WalkOptions& options);

// The part of the folder that a pass looks at: everything, or the sub-trees
// of some folders (relative paths, "/" separated, no trailing "/"; "" is the
// root itself), outside which nothing changed since the table was in step.
struct PassScope {
  bool all = true;
  std::vector<std::string> folders;  // when not all

  static PassScope Everything() { return {}; }
  static PassScope Folders(std::vector<std::string> folders) { return {false, std::move(folders)}; }
};

// ScanChanges limited to scope: only the sub-trees of scope's folders are
// walked, the rest of table is taken as it stands, and removed holds only the
// table's paths below those folders that are gone. When everything outside
// the folders matches table, the result is what ScanChanges gives. A folder
// that is missing, is a link or a file, or that the scan would not enter (a
// name beginning with "." or "$", too deep) holds nothing: its table entries
// are removed. tooLarge counts only the walked sub-trees. Returns the errors
// ScanChanges returns (a root that is missing or not a folder is scanned
// whole). Unlike the whole scan, a link in place of the root or of a folder
// above a named one is followed: the watch that names folders reports such a
// replacement at the folder above, and the minute's whole pass corrects it.
Result<ScanDiff> ScanChangesIn(const std::string& root, std::span<const std::string> exts,
                               const FileTable& table, const PassScope& scope);

// What a change notice names: a file, a folder, or an entry that was gone
// before anyone could look at it (its kind unknown).
enum class EntryKind { kFile, kFolder, kGone };

// True when a scan could see a change at rel (a relative path, "/" between
// its names, no leading "/"): every folder on the way is one the scan enters,
// and rel is a file that the scan takes by name at a depth it records, or a
// folder that it enters and whose files it could record. An entry of unknown
// kind counts as either, except that the names the file rule always refuses
// (hidden, "~$" lock, ".tmp", desktop.ini, thumbs.db) count as files: an
// editor's temporary file that is removed again is seen by no scan. Not an
// error: an empty rel, or one with empty names, is seen by none (false).
bool ScanSees(std::string_view rel, EntryKind kind, std::span<const std::string> exts);

// True when removals > 20 and tableSize < 2 * removals.
bool TooManyGone(int64_t removals, int64_t tableSize);

}  // namespace qv
