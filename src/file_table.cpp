#include "file_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace qv {

namespace {

// One entry of the array: where its path lies in the blocks, and its state.
struct Slot {
  uint32_t block;
  uint32_t off;
  uint32_t len;
  FileState st;
};

// Path blocks grow from this size to kBlockMost, so that a small table takes
// little and a large one a few large blocks; a path longer than a block gets
// one of its own.
constexpr size_t kBlockFirst = 4 * 1024;
constexpr size_t kBlockMost = 1024 * 1024;

struct Block {
  std::unique_ptr<char[]> bytes;
  size_t cap = 0;
  size_t used = 0;
};

const FileState kNoState{};

}  // namespace

struct FileTable::Data {
  std::atomic<int> holders{1};
  std::vector<Slot> slots;  // sorted by path
  std::vector<Block> blocks;
  size_t livePathBytes = 0;  // the bytes of the paths in slots
  size_t deadPathBytes = 0;  // the bytes of paths erased since the blocks were made

  std::string_view path(const Slot& s) const {
    return {blocks[s.block].bytes.get() + s.off, s.len};
  }

  // Copies path into the blocks and returns its slot (state to be set).
  Slot store(std::string_view p) {
    if (blocks.empty() || blocks.back().cap - blocks.back().used < p.size()) {
      const size_t last = blocks.empty() ? kBlockFirst / 2 : blocks.back().cap;
      const size_t cap = std::max(std::min(last * 2, kBlockMost), p.size());
      blocks.push_back(Block{std::make_unique_for_overwrite<char[]>(cap), cap, 0});
    }
    Block& b = blocks.back();
    if (!p.empty()) std::memcpy(b.bytes.get() + b.used, p.data(), p.size());
    Slot s{static_cast<uint32_t>(blocks.size() - 1), static_cast<uint32_t>(b.used),
           static_cast<uint32_t>(p.size()), {}};
    b.used += p.size();
    livePathBytes += p.size();
    return s;
  }

  size_t lowerBound(std::string_view p) const {
    auto it = std::lower_bound(slots.begin(), slots.end(), p,
                               [this](const Slot& s, std::string_view v) { return path(s) < v; });
    return static_cast<size_t>(it - slots.begin());
  }

  // A copy of the entries with the paths packed into fresh blocks.
  std::unique_ptr<Data> packed() const {
    auto out = std::make_unique<Data>();
    out->slots.reserve(slots.size());
    for (const Slot& s : slots) {
      Slot n = out->store(path(s));
      n.st = s.st;
      out->slots.push_back(n);
    }
    return out;
  }
};

FileTable::FileTable(std::initializer_list<std::pair<std::string_view, FileState>> entries) {
  for (const auto& [path, state] : entries) insert_or_assign(path, state);
}

FileTable::FileTable(const FileTable& other) noexcept : d_(other.d_) {
  if (d_ != nullptr) d_->holders.fetch_add(1, std::memory_order_relaxed);
}

FileTable& FileTable::operator=(const FileTable& other) noexcept {
  FileTable copy(other);
  swap(copy);
  return *this;
}

FileTable& FileTable::operator=(FileTable&& other) noexcept {
  FileTable gone(std::move(other));
  swap(gone);
  return *this;
}

FileTable::~FileTable() {
  if (d_ != nullptr && d_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete d_;
}

FileTable::Data& FileTable::own() {
  if (d_ == nullptr) {
    d_ = new Data();
  } else if (d_->holders.load(std::memory_order_acquire) != 1) {
    // Shared: this side changes, so it takes a copy of its own and leaves
    // the shared storage to the other holders.
    Data* mine = d_->packed().release();
    FileTable old;
    old.d_ = std::exchange(d_, mine);
  }
  return *d_;
}

size_t FileTable::size() const { return d_ == nullptr ? 0 : d_->slots.size(); }

FileTable::const_iterator FileTable::begin() const { return const_iterator(this, 0); }
FileTable::const_iterator FileTable::end() const { return const_iterator(this, size()); }

size_t FileTable::lowerBound(std::string_view path) const {
  return d_ == nullptr ? 0 : d_->lowerBound(path);
}

FileEntry FileTable::entry(size_t i) const {
  const Slot& s = d_->slots[i];
  return FileEntry{d_->path(s), s.st};
}

FileTable::const_iterator FileTable::find(std::string_view path) const {
  const size_t i = lowerBound(path);
  if (i < size() && d_->path(d_->slots[i]) == path) return const_iterator(this, i);
  return end();
}

bool FileTable::contains(std::string_view path) const { return find(path) != end(); }

const FileState& FileTable::at(std::string_view path) const {
  const auto it = find(path);
  return it == end() ? kNoState : d_->slots[it.index()].st;
}

FileState& FileTable::operator[](std::string_view path) {
  Data& d = own();
  size_t i = d.slots.empty() || d.path(d.slots.back()) < path ? d.slots.size() : d.lowerBound(path);
  if (i == d.slots.size() || d.path(d.slots[i]) != path) {
    // A large array grows by an eighth: while it moves, the old and the new
    // one are held together.
    if (d.slots.size() == d.slots.capacity()) {
      d.slots.reserve(d.slots.capacity() + std::max<size_t>(d.slots.capacity() / 8, 64));
    }
    d.slots.insert(d.slots.begin() + static_cast<std::ptrdiff_t>(i), d.store(path));
  }
  return d.slots[i].st;
}

bool FileTable::insert_or_assign(std::string_view path, FileState state) {
  const size_t before = size();
  (*this)[path] = state;
  return size() != before;
}

bool FileTable::try_emplace(std::string_view path, FileState state) {
  if (contains(path)) return false;
  (*this)[path] = state;
  return true;
}

size_t FileTable::erase(std::string_view path) {
  if (!contains(path)) return 0;
  Data& d = own();
  const size_t i = d.lowerBound(path);
  d.livePathBytes -= d.slots[i].len;
  d.deadPathBytes += d.slots[i].len;
  d.slots.erase(d.slots.begin() + static_cast<std::ptrdiff_t>(i));
  // Once most path bytes are dead, the live ones are packed again.
  if (d.deadPathBytes > kBlockMost && d.deadPathBytes > d.livePathBytes) {
    std::unique_ptr<Data> packed = d.packed();
    d.blocks = std::move(packed->blocks);
    d.slots = std::move(packed->slots);
    d.livePathBytes = packed->livePathBytes;
    d.deadPathBytes = 0;
  }
  return 1;
}

void FileTable::assignAll(FileState state) {
  if (empty()) return;
  for (Slot& s : own().slots) s.st = state;
}

void FileTable::clear() {
  FileTable gone;
  swap(gone);
}

void FileTable::reserve(size_t entries) {
  if (entries > size()) own().slots.reserve(entries);
}

size_t FileTable::heapBytes() const {
  if (d_ == nullptr) return 0;
  size_t n = sizeof(Data) + d_->slots.capacity() * sizeof(Slot) + d_->blocks.capacity() * sizeof(Block);
  for (const Block& b : d_->blocks) n += b.cap;
  return n;
}

bool FileTable::operator==(const FileTable& other) const {
  if (d_ == other.d_) return true;
  if (size() != other.size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    const FileEntry a = entry(i);
    const FileEntry b = other.entry(i);
    if (a.first != b.first || !(a.second == b.second)) return false;
  }
  return true;
}

}  // namespace qv
