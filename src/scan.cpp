#include "scan.h"

#include <algorithm>
#include <cstring>

#include "fs.h"
#include "mutex.h"
#include "platform_walk.h"
#include "text.h"

namespace qv {

const std::vector<std::string> DefaultExtensions = {"pdf", "jpg",  "jpeg", "png", "webp", "doc",
                                                    "docx", "xls", "xlsx", "csv", "txt"};

namespace {

// Runs of the Unicode simple lower-case mapping: every code point first,
// first + stride, ..., last maps to itself + delta.
struct LowerRun {
  char32_t first;
  char32_t last;
  int32_t delta;
  uint8_t stride;
};

constexpr LowerRun kLowerRuns[] = {
#include "scan_lower_table.inc"
};

char32_t simpleLower(char32_t c) {
  const auto* end = std::end(kLowerRuns);
  const auto* it = std::upper_bound(std::begin(kLowerRuns), end, c,
                                    [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  --it;
  if (c > it->last || (c - it->first) % it->stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + it->delta);
}

// Writes the lower-cased name to out, which holds at least
// 3 * name.size() / 2 + 4 bytes (no mapping grows a character by more than
// half). Bytes that are not well-formed UTF-8 are copied unchanged.
size_t lowerInto(std::string_view name, char* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out[o++] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = DecodeUtf8(name, i, cp);
    if (len == 0) {
      out[o++] = static_cast<char>(b);
      ++i;
      continue;
    }
    o += EncodeUtf8(simpleLower(cp), out + o);
    i += len;
  }
  return o;
}

// The names that no extension list makes wanted.
bool refusedLower(std::string_view l) {
  if (l.starts_with('.')) return true;     // hidden
  if (l.starts_with("~$")) return true;    // office lock file
  if (l.ends_with(".tmp")) return true;    // temporary
  return l == "desktop.ini" || l == "thumbs.db";
}

bool wantedLower(std::string_view l, std::span<const std::string> exts) {
  if (refusedLower(l)) return false;
  std::string_view ext;
  for (size_t i = l.size(); i-- > 0;) {
    const char c = l[i];
    if (c == '.') {
      ext = l.substr(i + 1);
      break;
    }
    if (c == '/' || c == '\\') break;
  }
  for (const std::string& e : exts) {
    if (e == ext) return true;
  }
  return false;
}

// The scan's rules on names: the file rule, the skipped folders, and names
// that cannot become a relative path. A name that is not UTF-8 would come back
// from state.json (and from the service) as a different key, and a "\" in a
// Linux name would be read as a separator; both would be sent and removed
// again on every pass, so such entries are left out.
class ScanFilter : public fs::WalkFilter {
 public:
  explicit ScanFilter(std::span<const std::string> exts) : exts_(exts) {}

  bool enterDir(std::string_view name) const override {
    if (name.empty() || name[0] == '.' || name[0] == '$') return false;
    return fitsPath(name);
  }

  bool takeFile(std::string_view name) const override {
    return wanted(name, exts_) && fitsPath(name);
  }

 private:
  static bool fitsPath(std::string_view name) {
    return name.find('\\') == std::string_view::npos && ValidUtf8(name);
  }

  std::span<const std::string> exts_;
};

// The scan's rules, keeping only the files that differ from a table. The
// table's entries are found by binary search in it (a copy that shares the
// caller's storage), and each walker marks the entry of the file it sees
// there: every path is seen by one walker only, so no two threads write the
// same flag.
class ChangeFilter : public ScanFilter {
 public:
  ChangeFilter(std::span<const std::string> exts, const FileTable& table)
      : ScanFilter(exts), table_(table), seen_(table.size(), 0) {}

  // The walks that follow start in this folder ("x/y/", or empty for the
  // root): their paths are read below it. Only between walks.
  void below(std::string prefix) { prefix_ = std::move(prefix); }

  bool keepFile(std::string_view rel, int64_t size, int64_t mtime) const override {
    std::string full;
    std::string_view path = rel;
    if (!prefix_.empty()) {
      full.reserve(prefix_.size() + rel.size());
      full.append(prefix_).append(rel);
      path = full;
    }
    const size_t i = table_.lowerBound(path);
    if (i == table_.size()) return true;  // new
    const FileEntry e = table_.entry(i);
    if (e.first != path) return true;  // new
    seen_[i] = 1;
    return !(e.second == FileState{size, mtime});
  }

  void tooLarge(std::string_view rel, int64_t /*size*/) const override EXCLUDES(largeMu_) {
    const std::string path = prefix_ + std::string(rel);
    MutexLock l(largeMu_);
    if (large_.count == 0 || path < large_.first) large_.first = path;
    ++large_.count;
  }

  // The files left out for their size; only once the walk is complete.
  TooLarge tooLargeFiles() const EXCLUDES(largeMu_) {
    MutexLock l(largeMu_);
    return large_;
  }

  // The table's paths that no walker saw, in table order; only once the walk
  // is complete.
  std::vector<std::string> unseen() const {
    std::vector<std::string> out;
    unseenIn(0, seen_.size(), out);
    return out;
  }
  // Those among the entries [from, to), added to out.
  void unseenIn(size_t from, size_t to, std::vector<std::string>& out) const {
    for (size_t i = from; i < to; ++i) {
      if (seen_[i] == 0) out.emplace_back(table_.entry(i).first);
    }
  }

 private:
  const FileTable& table_;
  std::string prefix_;
  mutable std::vector<char> seen_;  // one flag per entry, written by one walker
  mutable Mutex largeMu_;            // walkers meet large files at the same time
  mutable TooLarge large_ GUARDED_BY(largeMu_);
};

// Recorded files lie between 1 and 11 folders below the root.
constexpr int kMinSeparators = 1;
constexpr int kMaxSeparators = 11;

fs::WalkOptions scanOptions(const fs::WalkOptions& tuning) {
  fs::WalkOptions options = tuning;
  options.minSeparators = kMinSeparators;
  options.maxSeparators = kMaxSeparators;
  options.maxSize = MaxFileSize;
  return options;
}

// test(the lower-cased name). File names are at most 255 bytes here; longer
// text (from a caller) takes the heap.
template <class Test>
bool onLower(std::string_view name, const Test& test) {
  constexpr size_t kInline = 256;
  const size_t need = name.size() * 3 / 2 + 4;
  if (need <= 3 * kInline / 2 + 4) {
    char buf[3 * kInline / 2 + 4];
    size_t n = lowerInto(name, buf);
    return test(std::string_view(buf, n));
  }
  std::string buf(need, '\0');
  size_t n = lowerInto(name, buf.data());
  return test(std::string_view(buf.data(), n));
}

}  // namespace

bool wanted(std::string_view name, std::span<const std::string> exts) {
  return onLower(name, [&](std::string_view l) { return wantedLower(l, exts); });
}

bool ScanSees(std::string_view rel, EntryKind kind, std::span<const std::string> exts) {
  const ScanFilter filter(exts);
  int separators = 0;
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string_view::npos; start = slash + 1) {
    const std::string_view folder = rel.substr(start, slash - start);
    if (folder.empty() || !filter.enterDir(folder)) return false;
    ++separators;
  }
  const std::string_view name = rel.substr(start);
  if (name.empty()) return false;
  const bool asFile =
      separators >= kMinSeparators && separators <= kMaxSeparators && filter.takeFile(name);
  // A folder's files lie one separator deeper than the folder itself.
  const bool asFolder = separators + 1 <= kMaxSeparators && filter.enterDir(name);
  switch (kind) {
    case EntryKind::kFile:
      return asFile;
    case EntryKind::kFolder:
      return asFolder;
    case EntryKind::kGone:
      return asFile || (asFolder && !onLower(name, refusedLower));
  }
  return false;
}

Result<FileTable> Scan(const std::string& root, std::span<const std::string> exts) {
  return scanWith(root, exts, fs::WalkOptions{});
}

Result<FileTable> scanWith(const std::string& root, std::span<const std::string> exts,
                           const fs::WalkOptions& tuning) {
  ScanFilter filter(exts);
  return fs::walkTree(root, filter, scanOptions(tuning));
}

Result<ScanDiff> ScanChanges(const std::string& root, std::span<const std::string> exts,
                             const FileTable& table) {
  return scanChangesWith(root, exts, table, fs::WalkOptions{});
}

Result<ScanDiff> scanChangesWith(const std::string& root, std::span<const std::string> exts,
                                 const FileTable& table, const fs::WalkOptions& tuning) {
  ChangeFilter filter(exts, table);
  auto changed = fs::walkTree(root, filter, scanOptions(tuning));
  if (!changed) return Fail(changed.error());
  ScanDiff out;
  out.changed = std::move(*changed);
  out.removed = filter.unseen();
  out.tooLarge = filter.tooLargeFiles();
  return out;
}

Result<ScanDiff> ScanChangesIn(const std::string& root, std::span<const std::string> exts,
                               const FileTable& table, const PassScope& scope) {
  // The folders in order, each without those below it; the root among them
  // (or a root that is not a folder one can walk into) means a whole scan.
  std::vector<std::string> folders = scope.folders;
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> tops;
  for (std::string& f : folders) {
    if (!tops.empty() && f.size() > tops.back().size() && f.starts_with(tops.back()) &&
        f[tops.back().size()] == '/') {
      continue;
    }
    if (tops.empty() || tops.back() != f) tops.push_back(std::move(f));
  }
  const bool whole = scope.all || (!tops.empty() && tops.front().empty());
  if (whole) return ScanChanges(root, exts, table);
  auto info = fs::statPath(root);
  if (!info || !info->directory) return ScanChanges(root, exts, table);

  ChangeFilter filter(exts, table);
  ScanDiff out;
  for (const std::string& f : tops) {
    // The scan reaches f only through folders it enters, and records its files
    // only between 1 and 11 separators below the root.
    int depth = 0;
    bool reached = true;
    for (size_t start = 0; start <= f.size();) {
      size_t slash = f.find('/', start);
      if (slash == std::string::npos) slash = f.size();
      reached = reached && filter.enterDir(std::string_view(f).substr(start, slash - start));
      ++depth;
      start = slash + 1;
    }
    const std::string prefix = f + "/";
    fs::WalkOptions options = scanOptions(fs::WalkOptions{});
    options.minSeparators = std::max(0, options.minSeparators - depth);
    options.maxSeparators -= depth;
    if (reached && options.maxSeparators >= 0) {
      std::string native = f;
      std::replace(native.begin(), native.end(), '/', fs::separator());
      filter.below(prefix);
      // A folder gone, or one that is now a link or a file, holds nothing.
      auto found = fs::walkTree(fs::joinClean(root, native), filter, options);
      if (found) {
        for (const auto& [rel, state] : *found) {
          out.changed.insert_or_assign(prefix + std::string(rel), state);
        }
      }
    }
    // The table's paths below f: from f + "/" up to f + "0" ('0' follows '/').
    std::string after = f + "0";
    filter.unseenIn(table.lowerBound(prefix), table.lowerBound(after), out.removed);
  }
  std::sort(out.removed.begin(), out.removed.end());
  out.tooLarge = filter.tooLargeFiles();
  return out;
}

DiffResult Diff(const FileTable& table, const FileTable& snapshot) {
  // Both tables are ordered by path: one merge walk finds both lists.
  DiffResult out;
  auto t = table.begin();
  auto s = snapshot.begin();
  while (t != table.end() || s != snapshot.end()) {
    if (s == snapshot.end() || (t != table.end() && t->first < s->first)) {
      out.removed.emplace_back(t->first);
      ++t;
    } else if (t == table.end() || s->first < t->first) {
      out.changed.emplace_back(s->first);
      ++s;
    } else {
      if (!(t->second == s->second)) out.changed.emplace_back(s->first);
      ++t;
      ++s;
    }
  }
  return out;
}

bool TooManyGone(int64_t removals, int64_t tableSize) {
  if (removals <= 20) return false;
  // tableSize < 2 * removals, without overflowing for large counts.
  return tableSize < removals || tableSize - removals < removals;
}

}  // namespace qv
