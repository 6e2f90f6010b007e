#include "config.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "app.h"
#include "fs.h"
#include "json.h"
#include "platform.h"
#include "text.h"

namespace qv {
namespace {

constexpr size_t kMaxMismatches = 16;

void Note(std::vector<std::string>* mismatches, std::string text) {
  if (mismatches != nullptr && mismatches->size() < kMaxMismatches) {
    mismatches->push_back(std::move(text));
  }
}

// The bytes of state.json, read from the open file in chunks, with a count
// of the bytes read so far; a failed read is kept, so that it is told from a
// file that is not well-formed.
class FileSource : public json::ByteSource {
 public:
  explicit FileSource(fs::InputFile& file) : file_(file) {}
  Result<size_t> Read(char* buf, size_t n) override {
    Result<size_t> r = file_.Read(buf, n);
    if (r) read_ += *r;
    if (!r && !failed) failed = r.error();
    return r;
  }
  const size_t& bytesRead() const { return read_; }

  std::optional<Error> failed;

 private:
  fs::InputFile& file_;
  size_t read_ = 0;
};

// How far into a file its entries are counted before the table is given room
// for the whole file: the entries of the first megabytes foretell the rest
// closely, and a table that grew by doubling would, while it moved, hold about
// twice its size.
constexpr size_t kForetellAfter = 4 * 1024 * 1024;

// The bytes of a whole file, for foretelling its entries.
struct SizeHint {
  const size_t* bytesRead = nullptr;
  uint64_t total = 0;
};

// open's result, tried again while another program holds the file (each try
// fails at once), until retry.heldFor has passed.
template <class T>
Result<T> whileHeld(const std::function<Result<T>()>& open, const LoadRetry& retry) {
  const auto until = std::chrono::steady_clock::now() + retry.heldFor;
  for (;;) {
    Result<T> r = open();
    if (r || !r.error().Is(ErrorKind::kFileHeld) || std::chrono::steady_clock::now() >= until) return r;
    if (retry.onHeld) retry.onHeld();
    // Nothing announces that the other program has let go: look again later.
    std::this_thread::sleep_for(retry.pause);
  }
}

// The text that ReadFailure keeps for a file: none when it is merely missing.
std::string unreadText(const Error& err) { return err.Is(ErrorKind::kNotFound) ? "" : err.text(); }

// Collects state.json into a table: the outer object's members are paths,
// each value an object with "s" and "m". Wrong types are skipped and noted;
// the other members and entries are still taken.
class FilesHandler : public json::StreamHandler {
 public:
  FilesHandler(FileTable& out, std::vector<std::string>* mismatches, SizeHint hint)
      : out_(out), mismatches_(mismatches), hint_(hint) {}

  // False when the document was not an object.
  bool was_object() const { return was_object_; }

  void BeginObject() override {
    if (Skipping()) return;
    switch (depth_) {
      case 0:
        was_object_ = true;
        depth_ = 1;
        return;
      case 1:
        depth_ = 2;
        entry_ = FileState{};
        size_rank_ = mtime_rank_ = 0;
        return;
      default:
        MismatchHere();
        skip_ = 1;
    }
  }

  void EndObject() override {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    if (depth_ == 2) {
      // Our own files come sorted, so each entry is added at the end.
      out_.insert_or_assign(path_, entry_);
      depth_ = 1;
      foretell();
    } else {
      depth_ = 0;
    }
  }

  void BeginArray() override {
    if (Skipping()) return;
    MismatchHere();
    skip_ = 1;
  }
  void EndArray() override { --skip_; }

  void Key(std::string_view k) override {
    if (skip_ > 0) return;
    if (depth_ == 1) {
      path_.assign(k);
    } else {
      field_ = FieldOf(k);
    }
  }

  void String(std::string_view) override { Other(); }
  void Bool(bool) override { Other(); }
  void Null() override {}  // leaves the field, or the table, as it is
  void OtherNumber() override { Other(); }
  void Integer(int64_t v) override {
    if (skip_ > 0 || depth_ != 2) return Other();
    if (field_ == Field::kNone) return;
    int& rank = field_ == Field::kSize ? size_rank_ : mtime_rank_;
    if (rank_ < rank) return;
    rank = rank_;
    (field_ == Field::kSize ? entry_.Size : entry_.MTime) = v;
  }

 private:
  enum class Field { kNone, kSize, kMTime };
  // An exact name ranks above one that differs only in letter case; among
  // equals the later member wins.
  static constexpr int kFolded = 1, kExact = 2;

  Field FieldOf(std::string_view k) {
    rank_ = k == "s" || k == "m" ? kExact : kFolded;
    if (k == "s" || k == "S") return Field::kSize;
    if (k == "m" || k == "M") return Field::kMTime;
    return Field::kNone;
  }

  // Once a few megabytes are read, room for the entries that the whole file
  // will hold at the same rate, and some more.
  void foretell() {
    if (hint_.bytesRead == nullptr || *hint_.bytesRead < kForetellAfter) return;
    const double rate = static_cast<double>(out_.size()) / static_cast<double>(*hint_.bytesRead);
    const auto whole = static_cast<size_t>(rate * static_cast<double>(hint_.total));
    // The bytes read run up to a chunk ahead of the entries taken: the rate
    // comes out a little low, which the margin covers.
    out_.reserve(whole + whole / 16 + 16);
    hint_.bytesRead = nullptr;
  }

  // Inside a skipped value, a nested container only deepens the skip.
  bool Skipping() {
    if (skip_ == 0) return false;
    ++skip_;
    return true;
  }

  void Other() {
    if (skip_ == 0) MismatchHere();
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
  SizeHint hint_;
  int depth_ = 0;  // 1 inside the table, 2 inside an entry
  int skip_ = 0;   // depth of a wrong-typed value being skipped
  bool was_object_ = false;
  std::string path_;
  FileState entry_;
  Field field_ = Field::kNone;
  int rank_ = 0;
  int size_rank_ = 0, mtime_rank_ = 0;
};

// Decodes into a table of its own and swaps it in only when the whole
// document was well-formed, so that a file cut short changes nothing.
template <class Input>
bool DecodeFilesFrom(Input& input, FileTable& out, std::vector<std::string>* mismatches,
                     SizeHint hint = {}) {
  FileTable table;
  FilesHandler handler(table, mismatches, hint);
  if (!json::ParseStream(input, handler) || !handler.was_object()) return false;
  out.swap(table);
  return true;
}

}  // namespace

std::string appDir() {
  if (std::string home = platform::getEnv("QUORVEX_SYNC_HOME"); !home.empty()) return home;
  const std::string base = platform::userConfigDir();
  return fs::joinClean(base.empty() ? std::string_view(".") : std::string_view(base), "QuorvexSync");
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
  FilesEncoder encoder(files);
  std::string out;
  for (std::string_view piece = encoder.Next(); !piece.empty(); piece = encoder.Next()) {
    out.append(piece);
  }
  return out;
}

FilesEncoder::FilesEncoder(const FileTable& files, size_t pieceBytes)
    : files_(files), it_(files.begin()), pieceBytes_(pieceBytes) {}

std::string_view FilesEncoder::Next() {
  if (done_) return {};
  if (files_.empty()) {
    done_ = true;
    return "{}";
  }
  // state.json is the one large file of the program, saved every 25 uploads
  // of a pass. The layout of json::Writer, written straight into one reused
  // buffer. Besides its quoted path an entry takes `,\n : {\n  "s": ,\n  "m": \n }`
  // and two numbers of up to 20 characters; the buffer grows only for an
  // entry longer than a piece.
  constexpr size_t kPerEntry = 27 + 2 * 20;
  size_t used = 0;
  auto room = [&](size_t need) {
    if (buf_.size() < used + need) buf_.resize(std::max(used + need, pieceBytes_));
  };
  auto put = [&](const char* text, size_t k) {
    std::memcpy(buf_.data() + used, text, k);
    used += k;
  };
  if (!opened_) {
    room(1);
    put("{", 1);
    opened_ = true;
  }
  for (; it_ != files_.end(); ++it_) {
    const auto& [path, st] = *it_;
    const size_t worst = json::MaxQuotedSize(path.size()) + kPerEntry;
    if (used > 0 && used + worst > pieceBytes_) return {buf_.data(), used};
    room(worst + 2);  // and the closing "\n}" after the last entry
    put(entries_ ? ",\n " : "\n ", entries_ ? 3 : 2);
    entries_ = true;
    char* const limit = buf_.data() + buf_.size();
    used = static_cast<size_t>(json::WriteQuoted(buf_.data() + used, path) - buf_.data());
    put(": {\n  \"s\": ", 11);
    used = static_cast<size_t>(std::to_chars(buf_.data() + used, limit, st.Size).ptr - buf_.data());
    put(",\n  \"m\": ", 9);
    used = static_cast<size_t>(std::to_chars(buf_.data() + used, limit, st.MTime).ptr - buf_.data());
    put("\n }", 3);
  }
  put("\n}", 2);
  done_ = true;
  return {buf_.data(), used};
}

bool DecodeConfig(std::string_view text, Config& out, std::vector<std::string>* mismatches) {
  auto doc = json::Parse(ToValidUtf8(text));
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
  return DecodeFilesFrom(text, out, mismatches);
}

Result<> writeAtomic(const std::string& path, std::string_view bytes) {
  return fs::replaceFile(path, path + ".tmp", bytes);
}

Result<> Store::SaveConfig() {
  Result<> r = writeAtomic(fs::joinClean(dir_, "config.json"), EncodeConfig(Cfg));
  configFailed_ = !r;
  if (r) configUnread_.clear();
  return r;
}

Result<> Store::SaveFiles() {
  const std::string path = fs::joinClean(dir_, "state.json");
  FilesEncoder encoder(Files);
  Result<> r = fs::replaceFileFrom(path, path + ".tmp", [&encoder] { return encoder.Next(); });
  filesFailed_ = !r;
  if (r) filesUnread_.clear();
  return r;
}

bool Store::Unsaved() const { return configFailed_ || filesFailed_; }

std::string Store::ReadFailure() const {
  if (configUnread_.empty() || filesUnread_.empty()) return configUnread_ + filesUnread_;
  return configUnread_ + "; " + filesUnread_;
}

void Store::NoteReadFailure(std::string config, std::string files) {
  configUnread_ = std::move(config);
  filesUnread_ = std::move(files);
}

Result<> Store::RetryFailedSaves() {
  Result<> first;
  if (filesFailed_) first = SaveFiles();
  if (configFailed_) {
    Result<> r = SaveConfig();
    if (first && !r) first = std::move(r);
  }
  return first;
}

std::unique_ptr<Store> LoadStore(const std::string& dir, const LoadRetry& retry) {
  // A directory we cannot create only makes the later saves fail.
  (void)fs::makeDirs(dir, 0700);

  // Read without the lock (no disk work under it), then move in.
  Config cfg;
  std::string configUnread;
  const std::string configPath = fs::joinClean(dir, "config.json");
  auto text = whileHeld<std::string>([&] { return fs::readFile(configPath); }, retry);
  if (text) {
    (void)DecodeConfig(*text, cfg);
  } else {
    configUnread = unreadText(text.error());
  }
  FileTable files;
  std::string filesUnread;
  const std::string filesPath = fs::joinClean(dir, "state.json");
  auto in = whileHeld<fs::InputFile>([&] { return fs::InputFile::Open(filesPath); }, retry);
  if (in) {
    FileSource src(*in);
    SizeHint hint;
    if (auto info = in->Stat(); info && info->size > 0) {
      hint = SizeHint{&src.bytesRead(), static_cast<uint64_t>(info->size)};
    }
    if (!DecodeFilesFrom(src, files, nullptr, hint) && src.failed) {
      filesUnread = unreadText(*src.failed);
    }
  } else {
    filesUnread = unreadText(in.error());
  }
  if (cfg.Server.empty()) cfg.Server = defaultServer();

  auto st = std::make_unique<Store>(dir);
  MutexLock lock(st->mu);
  st->Cfg = std::move(cfg);
  st->Files = std::move(files);
  st->NoteReadFailure(std::move(configUnread), std::move(filesUnread));
  return st;
}

}  // namespace qv
