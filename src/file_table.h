// file_table: the table of files by relative path — what was last sent for
// each file of the folder, and also the shape of a scan's snapshot. A value
// type: the store keeps one (config.h), the folder walk returns one
// (platform_walk.h).
//
// A table of a million files must stay small and cheap to copy: the entries
// are one sorted array of fixed-size records, the path bytes live in a few
// large blocks beside it, and a copy shares both with the table it was taken
// from until one of them is changed (copy on write). So a copy taken under a
// lock costs nothing, and what it holds never changes, whatever is written to
// the original afterwards.
//
// Thread rule: a table belongs to whoever holds it; a copy may go to another
// thread (the shared storage is never written while shared, and its count of
// holders is atomic). Two threads must not use one table object at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>

namespace qv {

// What was last sent for one relative path. Size -1 with MTime 0 marks an
// entry whose file must be sent again.
struct FileState {
  int64_t Size = 0;   // "s"
  int64_t MTime = 0;  // "m": whole seconds since the Unix epoch

  bool operator==(const FileState&) const = default;
};

// One entry as a table gives it out. first points into the table's storage:
// valid while the table (or a copy of it) lives and is not changed.
struct FileEntry {
  std::string_view first;  // the relative path
  FileState second;
};

// Relative path -> FileState, ordered by the bytes of the path (the order of
// state.json). Also the type of a scan's snapshot.
class FileTable {
 public:
  using value_type = FileEntry;
  class const_iterator;
  using iterator = const_iterator;

  FileTable() = default;
  FileTable(std::initializer_list<std::pair<std::string_view, FileState>> entries);
  // A copy shares the storage until either side changes (cheap, any size).
  FileTable(const FileTable& other) noexcept;
  FileTable& operator=(const FileTable& other) noexcept;
  FileTable(FileTable&& other) noexcept : d_(std::exchange(other.d_, nullptr)) {}
  FileTable& operator=(FileTable&& other) noexcept;
  ~FileTable();

  size_t size() const;
  bool empty() const { return size() == 0; }

  const_iterator begin() const;
  const_iterator end() const;

  // The entry of path, or end().
  const_iterator find(std::string_view path) const;
  bool contains(std::string_view path) const;
  size_t count(std::string_view path) const { return contains(path) ? 1 : 0; }
  // The state of path, which must be in the table (else a default state).
  const FileState& at(std::string_view path) const;
  // The position of the first entry whose path is not less than path.
  size_t lowerBound(std::string_view path) const;
  // The entry at position i (< size()).
  FileEntry entry(size_t i) const;

  // The state of path, inserting a default one when it is missing. The
  // reference is valid until the table changes again.
  FileState& operator[](std::string_view path);
  // Sets path's state; true when the path was new. A path after every one in
  // the table (as a sorted reader or a walk gives them) is added in constant
  // time.
  bool insert_or_assign(std::string_view path, FileState state);
  // Adds path with state unless it is there; true when it was added.
  bool try_emplace(std::string_view path, FileState state);
  bool emplace(std::string_view path, FileState state) { return try_emplace(path, state); }
  // Removes path; returns the number of entries removed (0 or 1).
  size_t erase(std::string_view path);
  // Sets every entry's state to state.
  void assignAll(FileState state);
  void clear();
  void swap(FileTable& other) noexcept { std::swap(d_, other.d_); }
  // Room for this many entries in all, so that a table filled to about that
  // size grows its array once.
  void reserve(size_t entries);

  // The heap bytes that this table's storage holds (shared storage counted
  // whole).
  size_t heapBytes() const;

  bool operator==(const FileTable& other) const;

 private:
  struct Data;
  // The storage, made one's own before a change (copied when shared).
  Data& own();
  Data* d_ = nullptr;  // null: empty

  friend class const_iterator;
};

class FileTable::const_iterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = FileEntry;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = FileEntry;

  // What -> points at: the entry, held by value.
  struct Arrow {
    FileEntry e;
    const FileEntry* operator->() const { return &e; }
  };

  const_iterator() = default;
  FileEntry operator*() const { return t_->entry(i_); }
  Arrow operator->() const { return Arrow{t_->entry(i_)}; }
  FileEntry operator[](difference_type n) const { return t_->entry(i_ + n); }

  const_iterator& operator++() { ++i_; return *this; }
  const_iterator operator++(int) { auto c = *this; ++i_; return c; }
  const_iterator& operator--() { --i_; return *this; }
  const_iterator operator--(int) { auto c = *this; --i_; return c; }
  const_iterator& operator+=(difference_type n) { i_ += n; return *this; }
  const_iterator& operator-=(difference_type n) { i_ -= n; return *this; }
  friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
  friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
  friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
  friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
    return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
  }
  friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
  friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

  // The position in the table.
  size_t index() const { return i_; }

 private:
  friend class FileTable;
  const_iterator(const FileTable* t, size_t i) : t_(t), i_(i) {}
  const FileTable* t_ = nullptr;
  size_t i_ = 0;
};

}  // namespace qv
