#include "config.h"

#include <iterator>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "app.h"
#include "json.h"
#include "platform.h"
#include "platform_fs.h"

namespace qv {
namespace {

constexpr size_t kMaxMismatches = 16;

void Note(std::vector<std::string>* mismatches, std::string text) {
  if (mismatches != nullptr && mismatches->size() < kMaxMismatches) {
    mismatches->push_back(std::move(text));
  }
}

// Where the bytes of state.json come from: a file read in chunks, or text
// already in memory. Only one chunk is held at a time, so loading a large
// table needs little beyond the table itself.
class ByteSource {
 public:
  explicit ByteSource(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
  explicit ByteSource(fs::InputFile* file) : file_(file), buf_(kChunk) { Refill(); }

  bool AtEnd() const { return p_ == end_; }
  char Peek() const { return *p_; }
  void Advance() {
    if (++p_ == end_) Refill();
  }
  // The read error that cut the input short, if any.
  const std::optional<Error>& error() const { return error_; }

 private:
  static constexpr size_t kChunk = 64 * 1024;

  void Refill() {
    if (file_ == nullptr) return;
    auto n = file_->Read(buf_.data(), buf_.size());
    if (!n) {
      error_ = n.error();
      file_ = nullptr;
      return;
    }
    if (*n == 0) {
      file_ = nullptr;
      return;
    }
    p_ = buf_.data();
    end_ = p_ + *n;
  }

  fs::InputFile* file_ = nullptr;
  std::vector<char> buf_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::optional<Error> error_;
};

// An input iterator over a ByteSource for nlohmann's parser. All copies share
// the source; an iterator compares equal to the end iterator once the source
// is exhausted.
class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  SourceIterator() = default;
  explicit SourceIterator(ByteSource* src) : src_(src) {}

  char operator*() const { return src_->Peek(); }
  SourceIterator& operator++() {
    src_->Advance();
    return *this;
  }
  SourceIterator operator++(int) {
    SourceIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const SourceIterator& o) const { return Done() == o.Done(); }

 private:
  bool Done() const { return src_ == nullptr || src_->AtEnd(); }
  ByteSource* src_ = nullptr;
};

// Streams state.json into a table without building a document: the outer
// object's members are paths, each value an object with "s" and "m". Wrong
// types are skipped and noted; other members and entries are still taken.
class FilesHandler : public nlohmann::json_sax<nlohmann::json> {
 public:
  FilesHandler(FileTable& out, std::vector<std::string>* mismatches)
      : out_(out), mismatches_(mismatches) {}

  bool not_object() const { return not_object_; }

  bool null() override { return Scalar(Kind::kNull); }
  bool boolean(bool) override { return Scalar(Kind::kOther); }
  bool number_integer(number_integer_t v) override { return Number(true, v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(INT64_MAX)) return Number(false, 0);
    return Number(true, static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return Number(false, 0); }
  bool string(string_t&) override { return Scalar(Kind::kOther); }
  bool binary(binary_t&) override { return Scalar(Kind::kOther); }

  bool start_object(std::size_t) override {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (depth_) {
      case 0:
        depth_ = 1;
        return true;
      case 1:
        depth_ = 2;
        entry_ = FileState{};
        size_rank_ = mtime_rank_ = 0;
        return true;
      default:
        MismatchHere();
        skip_ = 1;
        return true;
    }
  }

  bool end_object() override {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (depth_ == 2) {
      // Our own files come sorted, so the hint makes each insert constant time.
      out_.insert_or_assign(out_.end(), path_, entry_);
      depth_ = 1;
    } else {
      depth_ = 0;
    }
    return true;
  }

  bool start_array(std::size_t) override {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 0) {
      not_object_ = true;
      return false;
    }
    MismatchHere();
    skip_ = 1;
    return true;
  }

  bool end_array() override {
    --skip_;
    return true;
  }

  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    if (depth_ == 1) {
      path_.assign(k);  // a copy keeps the parser's buffer and its capacity
    } else {
      field_ = FieldOf(k);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Kind { kNull, kOther };
  enum class Field { kNone, kSize, kMTime };

  // Exact names rank above names that differ only in letter case.
  static constexpr int kFolded = 1, kExact = 2;

  Field FieldOf(std::string_view k) {
    rank_ = 0;
    if (k == "s") {
      rank_ = kExact;
      return Field::kSize;
    }
    if (k == "m") {
      rank_ = kExact;
      return Field::kMTime;
    }
    if (k == "S") {
      rank_ = kFolded;
      return Field::kSize;
    }
    if (k == "M") {
      rank_ = kFolded;
      return Field::kMTime;
    }
    return Field::kNone;
  }

  bool Scalar(Kind kind) {
    if (skip_ > 0) return true;
    if (depth_ == 0) {
      not_object_ = true;
      return false;
    }
    // A missing or null value leaves the field (or the table) as it is.
    if (kind == Kind::kNull) return true;
    MismatchHere();
    return true;
  }

  bool Number(bool integral, int64_t v) {
    if (skip_ > 0) return true;
    if (depth_ != 2) return Scalar(Kind::kOther);
    if (field_ == Field::kNone) return true;
    if (!integral) {
      MismatchHere();
      return true;
    }
    int& rank = field_ == Field::kSize ? size_rank_ : mtime_rank_;
    if (rank_ < rank) return true;
    rank = rank_;
    (field_ == Field::kSize ? entry_.Size : entry_.MTime) = v;
    return true;
  }

  void MismatchHere() {
    if (depth_ == 1) {
      Note(mismatches_, "json: cannot read the entry \"" + path_ + "\" as an object");
    } else if (depth_ == 2 && field_ != Field::kNone) {
      Note(mismatches_, std::string("json: cannot read \"") +
                            (field_ == Field::kSize ? "s" : "m") + "\" of \"" + path_ +
                            "\" as a whole number");
    }
  }

  FileTable& out_;
  std::vector<std::string>* mismatches_;
  int depth_ = 0;  // 1 inside the table, 2 inside an entry
  int skip_ = 0;   // depth of a wrong-typed container being skipped
  bool not_object_ = false;
  std::string path_;
  FileState entry_;
  Field field_ = Field::kNone;
  int rank_ = 0;
  int size_rank_ = 0, mtime_rank_ = 0;
};

bool DecodeFilesFromSource(ByteSource& src, FileTable& out, std::vector<std::string>* mismatches) {
  // Decode into a table of our own so that a file cut short changes nothing.
  FileTable table;
  FilesHandler handler(table, mismatches);
  bool ok = nlohmann::json::sax_parse(SourceIterator(&src), SourceIterator(), &handler,
                                      nlohmann::json::input_format_t::json, /*strict=*/true);
  if (src.error()) ok = false;
  if (!ok) return false;
  out.swap(table);
  return true;
}

}  // namespace

std::string appDir() {
  if (std::string home = platform::getEnv("QUORVEX_SYNC_HOME"); !home.empty()) return home;
  std::string base = platform::userConfigDir();
  if (base.empty()) base = ".";
  return fs::joinClean(base, "QuorvexSync");
}

std::string defaultServer() {
  if (std::string s = platform::getEnv("QUORVEX_SERVER"); !s.empty()) return s;
  return std::string(BuiltInServer);
}

std::string EncodeConfig(const Config& cfg) {
  json::Writer w(json::Layout::kIndented);
  w.BeginObject()
      .Key("server").String(cfg.Server)
      .Key("token").String(cfg.Token)
      .Key("business").String(cfg.Business)
      .Key("device").String(cfg.Device)
      .Key("folder").String(cfg.Folder)
      .Key("extensions").StringListOrNull(cfg.Exts)
      .Key("paused").Bool(cfg.Paused)
      .Key("last_mode").String(cfg.LastMode)
      .EndObject();
  return w.Take();
}

std::string EncodeFiles(const FileTable& files) {
  // Room for the layout of one entry besides its path: `\n "": {\n  "s": ,\n
  // "m": \n },` and two numbers of up to 20 digits.
  constexpr size_t kPerEntry = 32 + 40;
  size_t need = 2;
  for (const auto& [path, st] : files) need += path.size() + kPerEntry;
  json::Writer w(json::Layout::kIndented);
  w.Reserve(need);
  w.BeginObject();
  for (const auto& [path, st] : files) {
    w.Key(path).BeginObject().Key("s").Int(st.Size).Key("m").Int(st.MTime).EndObject();
  }
  w.EndObject();
  return w.Take();
}

bool DecodeConfig(std::string_view text, Config& out, std::vector<std::string>* mismatches) {
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return false;
  json::ObjectReader r(*doc);
  r.String("server", out.Server);
  r.String("token", out.Token);
  r.String("business", out.Business);
  r.String("device", out.Device);
  r.String("folder", out.Folder);
  r.StringList("extensions", out.Exts);
  r.Bool("paused", out.Paused);
  r.String("last_mode", out.LastMode);
  for (const auto& m : r.mismatches()) Note(mismatches, m);
  return true;
}

bool DecodeFiles(std::string_view text, FileTable& out, std::vector<std::string>* mismatches) {
  ByteSource src(text);
  return DecodeFilesFromSource(src, out, mismatches);
}

Result<> writeAtomic(const std::string& path, std::string_view bytes) {
  return fs::replaceFile(path, path + ".tmp", bytes);
}

Result<> Store::SaveConfig() {
  return writeAtomic(fs::joinClean(dir_, "config.json"), EncodeConfig(Cfg));
}

Result<> Store::SaveFiles() {
  return writeAtomic(fs::joinClean(dir_, "state.json"), EncodeFiles(Files));
}

std::unique_ptr<Store> LoadStore(const std::string& dir) {
  auto st = std::make_unique<Store>(dir);
  // A directory we cannot create only makes the later saves fail.
  (void)fs::makeDirs(dir, 0700);

  MutexLock lock(st->mu);
  if (auto text = fs::readFile(fs::joinClean(dir, "config.json")); text) {
    (void)DecodeConfig(*text, st->Cfg);
  }
  if (auto in = fs::InputFile::Open(fs::joinClean(dir, "state.json")); in) {
    ByteSource src(&*in);
    (void)DecodeFilesFromSource(src, st->Files, nullptr);
  }
  if (st->Cfg.Server.empty()) st->Cfg.Server = defaultServer();
  return st;
}

}  // namespace qv
