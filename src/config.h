// config: the local store — the data directory, config.json and state.json.
//
// One Store lives for the whole process. It holds the configuration (Cfg) and
// the file table (Files: relative path -> what was last sent) in memory; it is
// read once at start by LoadStore and written only when a caller asks
// (SaveConfig, SaveFiles), each save rewriting the whole file through a
// temporary file, a flush to stable storage and a rename.
//
// Thread rule: mu guards Cfg and Files. Readers take mu, copy what they need
// and release it before any network or disk work of their own. Writers take
// mu, change the fields and call SaveConfig/SaveFiles while still holding it,
// so the two files are written by one thread at a time. mu is never held
// together with any other lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "file_table.h"
#include "mutex.h"

namespace qv {

// The configuration; the fields in the order of the keys of config.json.
struct Config {
  std::string Server;             // "server": API base URL, trailing "/" tolerated
  std::string Token;              // "token": empty = not paired; never logged or shown
  std::string Business;           // "business"
  std::string Device;             // "device"
  std::string Folder;             // "folder": empty = none chosen
  std::vector<std::string> Exts;  // "extensions": empty is written as null
  bool Paused = false;            // "paused"
  std::string LastMode;           // "last_mode": "office", "copy" or empty

  bool operator==(const Config&) const = default;
};

class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The data directory; never changes.
  const std::string& dir() const { return dir_; }

  // Write Cfg to dir/config.json (through config.json.tmp). Returns the first
  // failure of writing, flushing or renaming; the previous file then stays
  // intact. Callers ignore the error: the in-memory state is authoritative,
  // and the store remembers the failure until a later save succeeds.
  Result<> SaveConfig() REQUIRES(mu);
  // Write Files to dir/state.json (through state.json.tmp); as SaveConfig.
  Result<> SaveFiles() REQUIRES(mu);

  // True while the last SaveConfig or the last SaveFiles failed: what is in
  // memory would be lost at the next start (a full or read-only disk).
  bool Unsaved() const REQUIRES(mu);
  // Repeats each of the two saves whose last attempt failed, state.json
  // first (a table saved without its configuration only makes files go
  // again; the reverse could pair a new token with an old table). Returns
  // the first failure; with nothing to repeat it writes nothing and succeeds.
  Result<> RetryFailedSaves() REQUIRES(mu);

  // Why config.json or state.json could not be read at the start although it
  // was there (another program held it throughout, or it is no file that can
  // be read), one error text per file joined by "; "; empty when each was
  // read or missing. A file's text goes once a save of that file succeeds:
  // what is in memory is on disk then.
  std::string ReadFailure() const REQUIRES(mu);
  // Records why each file could not be read (empty: it was read or missing);
  // LoadStore's.
  void NoteReadFailure(std::string config, std::string files) REQUIRES(mu);

  mutable Mutex mu;
  Config Cfg GUARDED_BY(mu);
  FileTable Files GUARDED_BY(mu);

 private:
  const std::string dir_;
  bool configFailed_ GUARDED_BY(mu) = false;  // the last SaveConfig failed
  bool filesFailed_ GUARDED_BY(mu) = false;   // the last SaveFiles failed
  std::string configUnread_ GUARDED_BY(mu);   // why config.json was not read at load
  std::string filesUnread_ GUARDED_BY(mu);    // why state.json was not read at load
};

// The data directory: QUORVEX_SYNC_HOME as it stands when set and non-empty;
// else the platform's per-user configuration directory joined with
// "QuorvexSync"; "QuorvexSync" (relative) when that cannot be determined.
std::string appDir();

// QUORVEX_SERVER when set and non-empty, else BuiltInServer.
std::string defaultServer();

// How LoadStore treats a file that another program holds for a moment and
// shares with no one (a virus scanner or a backup program; Windows only).
struct LoadRetry {
  std::chrono::milliseconds heldFor{5000};  // the file is tried again for this long
  std::chrono::milliseconds pause{100};     // between two attempts
  // Called after each attempt that found the file held (tests release it then).
  std::function<void()> onHeld;
};

// Creates dir (owner-only) if needed, reads config.json and state.json by the
// tolerant rules and fills in the server default. A file held by another
// program is tried again as retry says. Never fails: a missing, unreadable or
// malformed file is treated as absent, and one that is there but cannot be
// read is also named by the store's ReadFailure.
std::unique_ptr<Store> LoadStore(const std::string& dir, const LoadRetry& retry = {});

// The exact bytes that SaveConfig and SaveFiles write (indented layout).
std::string EncodeConfig(const Config& cfg);
std::string EncodeFiles(const FileTable& files);

// EncodeFiles(files) in pieces, as SaveFiles writes it: a state.json of a
// large table is never held whole. Each piece holds whole entries, at most
// about pieceBytes unless one entry alone is longer. files must not change
// while the encoder is in use.
class FilesEncoder {
 public:
  static constexpr size_t kPieceBytes = 64 * 1024;

  explicit FilesEncoder(const FileTable& files, size_t pieceBytes = kPieceBytes);

  // The next piece (valid until the next call); empty after the last.
  std::string_view Next();

 private:
  const FileTable& files_;
  FileTable::const_iterator it_;
  const size_t pieceBytes_;
  std::string buf_;
  bool opened_ = false;   // "{" given
  bool entries_ = false;  // an entry given
  bool done_ = false;
};

// Decoding by the tolerant rules, as LoadStore applies them. A document that
// is not well-formed JSON (or not an object) returns false and leaves the
// output untouched. Otherwise returns true: unknown members are ignored, and a
// member of the wrong type is skipped (the others are still taken) and, when
// mismatches is given, described there (at most 16 lines). DecodeConfig fills
// the fields of out that the document names; DecodeFiles replaces out with the
// table read, streaming it without building a document. Bytes that are not
// valid UTF-8 (a hand edit saved in a legacy code page) are read as U+FFFD, as
// the encoders write them: they change that one text, never the rest.
bool DecodeConfig(std::string_view text, Config& out,
                  std::vector<std::string>* mismatches = nullptr);
bool DecodeFiles(std::string_view text, FileTable& out,
                 std::vector<std::string>* mismatches = nullptr);

// Writes bytes to path through path + ".tmp" (created 0600, truncated), flushes
// it to stable storage, renames it over path and flushes the directory. Returns
// the first failure; path is then left as it was.
Result<> writeAtomic(const std::string& path, std::string_view bytes);

}  // namespace qv
