// Whole passes of the sync engine against the in-process stand-in service:
// what the service received (removals, uploads, stubs, commit bodies), what
// the store wrote to disk, and what the status record shows afterwards.
#include "syncer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "config.h"
#include "log.h"
#include "peers/dev_service.h"
#include "scan.h"
#include "test_util.h"

namespace qv {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using testutil::Eventually;
using testutil::ReadFile;
using testutil::TempDir;

// A scripted answer of the stand-in (empty error or code: left out).
dev::Scripted answer(std::string method, std::string path, int status, std::string error = "",
                     std::string code = "", std::chrono::milliseconds delay = 0ms,
                     std::string body = "") {
  dev::Scripted s;
  s.method = std::move(method);
  s.path = std::move(path);
  s.status = status;
  if (!error.empty()) s.error = std::move(error);
  if (!code.empty()) s.code = std::move(code);
  s.delay = delay;
  s.body = std::move(body);
  return s;
}

const auto kPassEnd = std::chrono::sys_days{std::chrono::year{2026} / 1 / 31} + 17h + 5min + 9s;

class PassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    svc_ = dev::DevService::Start({}, &err);
    ASSERT_NE(svc_, nullptr) << err;
    token_ = svc_->AddDevice("Office PC");
    folder_ = home_.path() + "/Customers";
    stdfs::create_directories(folder_);
    st_ = std::make_unique<Store>(home_.path());
    {
      MutexLock l(st_->mu);
      st_->Cfg.Server = svc_->url() + "/";
      st_->Cfg.Token = token_;
      st_->Cfg.Folder = folder_;
      st_->Cfg.LastMode = "copy";
    }
    SyncerOptions opts;
    opts.now = [] { return kPassEnd; };
    opts.sendClock = [this] { return sendClock_(); };
    opts.requestLimit = 20s;
    sy_ = NewSyncer(st_.get(), opts);
  }

  // The clock that uploads compare file times with. By default an hour ahead,
  // so that the files a test has just written count as settled when sent.
  std::function<std::chrono::system_clock::time_point()> sendClock_ = [] {
    return std::chrono::system_clock::now() + 1h;
  };

  // Writes a file under the folder (parents made), with the given bytes.
  void put(const std::string& rel, const std::string& content = "x") {
    const stdfs::path p = stdfs::path(folder_) / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void drop(const std::string& rel) { stdfs::remove(stdfs::path(folder_) / rel); }

  // N files C<i>/2026/Invoices/f<i>.pdf, named so that they sort as numbered.
  static std::string nth(int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "C%05d/2026/Invoices/f.pdf", i);
    return buf;
  }
  void putMany(int n) {
    for (int i = 0; i < n; ++i) put(nth(i));
  }

  std::vector<nlohmann::json> commits() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : svc_->RequestsTo("/api/sync/commit")) {
      out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }
  std::vector<std::string> commitBodies() const {
    std::vector<std::string> out;
    for (const auto& r : svc_->RequestsTo("/api/sync/commit")) out.push_back(r.body);
    return out;
  }
  // The "path" of every request to /api/sync/file of the method, in order.
  std::vector<std::string> filePaths(std::string_view method) const {
    std::vector<std::string> out;
    for (const auto& r : svc_->RequestsTo("/api/sync/file")) {
      if (r.method == method) out.push_back(r.query.at("path"));
    }
    return out;
  }
  FileTable savedFiles() const {
    FileTable t;
    EXPECT_TRUE(DecodeFiles(ReadFile(home_.path() + "/state.json"), t));
    return t;
  }
  Config savedConfig() const {
    Config c;
    EXPECT_TRUE(DecodeConfig(ReadFile(home_.path() + "/config.json"), c));
    return c;
  }

  struct Shown {
    std::string lastError, mode;
    int64_t sent, deleted, pending, needConfirm;
    std::chrono::system_clock::time_point lastRun;
  };
  Shown shown() const {
    const SyncStatus s = sy_->Snapshot();
    return {s.LastError, s.Mode,    s.LastSent, s.LastDeleted,
            s.Pending,   s.NeedConfirm, s.LastRun};
  }

  // One pass that syncs everything, then forgets what the service received.
  void syncedWith(int n) {
    putMany(n);
    sy_->RunOnce();
    ASSERT_EQ(shown().lastError, "");
    ASSERT_EQ(shown().sent, n);
    svc_->ClearRequests();
  }

  TempDir home_;
  std::string folder_;
  std::unique_ptr<dev::DevService> svc_;
  std::string token_;
  std::unique_ptr<Store> st_;
  std::unique_ptr<Syncer> sy_;
};

TEST_F(PassTest, NothingToDoSendsOneEmptyCommitAndSaves) {
  {
    SyncStatus before;
    before.LastError = "an older error";
    before.Pending = 7;
    sy_->TEST_SetStatus(before);
  }
  sy_->RunOnce();

  EXPECT_EQ(commitBodies(), std::vector<std::string>{
                                R"({"paths":null,"uploaded":0,"deleted":0,"files":0,"folder":")" +
                                folder_ + R"(","error":null})"});
  EXPECT_TRUE(stdfs::exists(home_.path() + "/state.json"));
  EXPECT_TRUE(savedFiles().empty());
  const Shown s = shown();
  EXPECT_EQ(s.lastError, "");
  EXPECT_EQ(s.pending, 0);
  EXPECT_EQ(s.mode, "copy");
  EXPECT_EQ(s.lastRun, kPassEnd);
  // The bearer token went with the status call; the server's trailing "/" did not.
  auto status = svc_->RequestsTo("/api/sync/status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].target, "/api/sync/status");
  EXPECT_EQ(status[0].header("Authorization"), "Bearer " + token_);
}

TEST_F(PassTest, UploadsNewAndChangedFilesInOrderAndRecordsThem) {
  put("B/2026/x.pdf", "bb");
  put("A/2026/y.pdf", "a");
  put("A/2026/skip.txt", "not wanted");
  sy_->RunOnce();
  EXPECT_EQ(filePaths("PUT"), (std::vector<std::string>{"A/2026/y.pdf", "B/2026/x.pdf"}));
  EXPECT_EQ(svc_->Files().at("B/2026/x.pdf").content, "bb");
  FileTable saved = savedFiles();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved.at("B/2026/x.pdf").Size, 2);

  // Only the changed one goes again; an entry marked for resending goes too.
  svc_->ClearRequests();
  put("B/2026/x.pdf", "bbbb");
  {
    MutexLock l(st_->mu);
    st_->Files["A/2026/y.pdf"] = FileState{-1, 0};
  }
  sy_->RunOnce();
  EXPECT_EQ(filePaths("PUT"), (std::vector<std::string>{"A/2026/y.pdf", "B/2026/x.pdf"}));
  auto c = commits();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["paths"], nlohmann::json({"A/2026/y.pdf", "B/2026/x.pdf"}));
  EXPECT_EQ(c[0]["uploaded"], 2);
  EXPECT_EQ(c[0]["files"], 2);
  EXPECT_EQ(savedFiles().at("B/2026/x.pdf").Size, 4);
  EXPECT_EQ(shown().sent, 2);
}

// Catches files left out for their size that the page is never told of, or
// a notice that outlives the files.
TEST_F(PassTest, FilesTooLargeAreToldAndNotSent) {
  put("A/2026/small.pdf", "s");
  const std::string big = "A/2026/big.pdf";
  put(big, "");
  stdfs::resize_file(stdfs::path(folder_) / big, MaxFileSize + 1);  // sparse
  sy_->RunOnce();
  EXPECT_EQ(filePaths("PUT"), (std::vector<std::string>{"A/2026/small.pdf"}));
  TooLarge large = sy_->Snapshot().Large;
  EXPECT_EQ(large.count, 1);
  EXPECT_EQ(large.first, big);

  stdfs::resize_file(stdfs::path(folder_) / big, MaxFileSize);
  sy_->RunOnce();
  EXPECT_EQ(sy_->Snapshot().Large.count, 0);
  EXPECT_EQ(savedFiles().at(big).Size, MaxFileSize);
}

// Catches a commit split that repeats the counts, drops or repeats a path at
// a batch edge, or goes on after a failed batch.
TEST_F(PassTest, CommitsAreSplitIntoBatches) {
  struct Case {
    int files;
    bool failSecond;
    std::vector<size_t> sizes;  // paths of each commit the service received
  };
  const Case cases[] = {
      {4500, false, {2000, 2000, 500}},
      {4500, true, {2000, 2000}},
      {2001, false, {2000, 1}},
  };
  TempDir logDir;
  ASSERT_TRUE(log::Open(logDir.path() + "/sync.log").has_value());
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.files << " files, second fails " << tc.failSecond);
    stdfs::remove_all(folder_);
    {
      MutexLock l(st_->mu);
      st_->Files.clear();
    }
    svc_->ClearRequests();
    svc_->ClearScripts();
    if (tc.failSecond) {
      svc_->Script(answer("POST", "/api/sync/commit", 204));
      svc_->Script(answer("POST", "/api/sync/commit", 500, "commit store unavailable"));
    }
    putMany(tc.files);
    const size_t logBefore = ReadFile(logDir.path() + "/sync.log").size();
    sy_->RunOnce();

    const auto c = commits();
    ASSERT_EQ(c.size(), tc.sizes.size());
    std::vector<std::string> all;
    for (size_t i = 0; i < c.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(c[i]["paths"].size(), tc.sizes[i]);
      for (const auto& p : c[i]["paths"]) all.push_back(p.get<std::string>());
      EXPECT_EQ(c[i]["uploaded"], i == 0 ? tc.files : 0);
      EXPECT_EQ(c[i]["deleted"], 0);
      EXPECT_EQ(c[i]["files"], tc.files);
      EXPECT_EQ(c[i]["folder"], folder_);
      EXPECT_TRUE(c[i]["error"].is_null());
    }
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], nth(static_cast<int>(i)));
    // A failed commit is only logged; the pass itself had no error.
    const std::string logged = ReadFile(logDir.path() + "/sync.log").substr(logBefore);
    EXPECT_EQ(logged.find("commit: commit store unavailable\n") != std::string::npos, tc.failSecond)
        << logged;
    EXPECT_EQ(shown().lastError, "");
  }
}

// A pass woken for some folders walks only those and takes the rest from
// the table. Catches a partial pass that counts every path outside its
// folders as gone, misses a change inside them, or treats a folder made or
// removed between passes unlike a whole pass; and shows that the whole pass
// of the next tick still finds what no folder named.
TEST_F(PassTest, PartialPassSendsWhatAWholePassWouldForItsFolders) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> folders;
    std::vector<std::string> put, deleted;       // by the partial pass
    std::vector<std::string> wholePut, wholeDeleted;  // by the whole pass after it
  };
  const Case cases[] = {
      {"a file changed in one folder and one removed in another",
       [&] {
         put(nth(0), "changed");
         drop(nth(1));
       },
       {"C00000/2026/Invoices", "C00001"}, {nth(0)}, {nth(1)}, {}, {}},
      {"a folder made and a folder removed",
       [&] {
         put("New/2026/a.pdf");
         stdfs::remove_all(stdfs::path(folder_) / "C00002" / "2026");
       },
       {"New", "C00002"}, {"New/2026/a.pdf"}, {nth(2)}, {}, {}},
      {"a removed folder named itself, a folder inside another named",
       [&] { stdfs::remove_all(stdfs::path(folder_) / "C00001" / "2026"); },
       {"C00001/2026", "C00001/2026/Invoices", "C00001"}, {}, {nth(1)}, {}, {}},
      {"changes outside the folders wait for the whole pass",
       [&] {
         drop(nth(2));
         put(nth(0), "changed");
       },
       {"C00001"}, {}, {}, {nth(0)}, {nth(2)}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    stdfs::remove_all(folder_);
    {
      MutexLock l(st_->mu);
      st_->Files.clear();
    }
    svc_->Reset();
    syncedWith(3);
    tc.change();
    sy_->RunOnce(PassScope::Folders(tc.folders));
    EXPECT_EQ(shown().lastError, "");
    EXPECT_EQ(filePaths("PUT"), tc.put);
    EXPECT_EQ(filePaths("DELETE"), tc.deleted);
    svc_->ClearRequests();
    sy_->RunOnce();
    EXPECT_EQ(filePaths("PUT"), tc.wholePut);
    EXPECT_EQ(filePaths("DELETE"), tc.wholeDeleted);
    // Both passes together leave the table as the folder is.
    FileTable scanned = Scan(folder_, DefaultExtensions).value_or(FileTable{});
    FileTable saved = savedFiles();
    ASSERT_EQ(saved.size(), scanned.size());
    for (const auto& [path, state] : scanned) EXPECT_TRUE(saved.contains(path)) << path;
  }
}

// Partial passes leave their records to a later save, but never more than a
// save interval's worth (25), so that a crash loses no more than in a whole
// pass. Catches a deferral that never writes, or one that rewrites the whole
// file for every change.
TEST_F(PassTest, PartialPassesSaveEveryTwentyFifthRecord) {
  syncedWith(30);
  const std::string before = ReadFile(home_.path() + "/state.json");
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    put(nth(i), "changed");
    // Old enough to be recorded as sent, not marked for another look.
    stdfs::last_write_time(stdfs::path(folder_) / nth(i),
                           stdfs::file_time_type::clock::now() - 1h);
    sy_->RunOnce(PassScope::Folders({nth(i).substr(0, nth(i).find('/'))}));
    ASSERT_EQ(shown().sent, 1);
    EXPECT_EQ(ReadFile(home_.path() + "/state.json"), before);
  }
  drop(nth(24));
  sy_->RunOnce(PassScope::Folders({nth(24).substr(0, nth(24).find('/'))}));
  ASSERT_EQ(shown().deleted, 1);
  FileTable saved = savedFiles();
  EXPECT_EQ(saved.size(), 29u);
  EXPECT_EQ(saved.at(nth(0)).Size, 7);
  EXPECT_EQ(saved.at(nth(23)).Size, 7);
  EXPECT_FALSE(saved.contains(nth(24)));
}

// Catches a guard that counts the wrong table, blocks new uploads with the
// removals, or forgets the confirmation; and, in a pass woken for the folders
// of the gone files only, one that weighs the removals against the part of
// the table below those folders (where all of it is gone).
TEST_F(PassTest, MassRemovalGuard) {
  struct Case {
    int table, gone;
    bool held;
    bool partial;  // the pass walks only the folders of the changes
  };
  const Case cases[] = {{20, 20, false, false}, {42, 21, false, false}, {41, 21, true, false},
                        {42, 21, false, true},  {41, 21, true, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.gone << " of " << tc.table << (tc.partial ? ", partial" : ""));
    stdfs::remove_all(folder_);
    {
      MutexLock l(st_->mu);
      st_->Files.clear();
    }
    svc_->Reset();
    syncedWith(tc.table);
    std::vector<std::string> folders = {"New"};
    for (int i = 0; i < tc.gone; ++i) {
      drop(nth(i));
      folders.push_back(nth(i).substr(0, nth(i).find('/')));
    }
    put("New/2026/new.pdf");
    sy_->RunOnce(tc.partial ? PassScope::Folders(folders) : PassScope::Everything());

    EXPECT_EQ(filePaths("PUT"), std::vector<std::string>{"New/2026/new.pdf"});
    EXPECT_EQ(filePaths("DELETE").size(), tc.held ? 0u : static_cast<size_t>(tc.gone));
    EXPECT_EQ(shown().needConfirm, tc.held ? tc.gone : 0);
    // A partial pass with fewer than 25 records leaves them to a later save.
    size_t tableSize = 0;
    if (tc.partial) {
      MutexLock l(st_->mu);
      tableSize = st_->Files.size();
    } else {
      tableSize = savedFiles().size();
    }
    EXPECT_EQ(tableSize, static_cast<size_t>(tc.table + 1 - (tc.held ? 0 : tc.gone)));
    auto c = commits();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0]["deleted"], tc.held ? 0 : tc.gone);
    EXPECT_EQ(c[0]["uploaded"], 1);
    if (!tc.held) continue;

    // Still held while unconfirmed: now 22 of 42 are missing.
    drop("New/2026/new.pdf");
    const int gone = tc.gone + 1;
    svc_->ClearRequests();
    sy_->RunOnce();
    EXPECT_TRUE(filePaths("DELETE").empty());
    EXPECT_EQ(shown().needConfirm, gone);

    // The confirmation lets the next pass remove all that is missing.
    sy_->ConfirmDeletes();
    svc_->ClearRequests();
    sy_->RunOnce();
    EXPECT_EQ(filePaths("DELETE").size(), static_cast<size_t>(gone));
    EXPECT_EQ(shown().needConfirm, 0);
    EXPECT_EQ(shown().deleted, gone);
    EXPECT_EQ(savedFiles().size(), static_cast<size_t>(tc.table + 1 - gone));
    EXPECT_EQ(svc_->Files().size(), static_cast<size_t>(tc.table + 1 - gone));

    // That pass used the confirmation up: 26 of 50 missing are held again.
    for (int i = 100; i < 130; ++i) put(nth(i));
    sy_->RunOnce();
    for (int i = 100; i < 126; ++i) drop(nth(i));
    svc_->ClearRequests();
    sy_->RunOnce();
    EXPECT_TRUE(filePaths("DELETE").empty());
    EXPECT_EQ(shown().needConfirm, 26);
  }
}

TEST_F(PassTest, ModeChangeToOfficeStartsAfreshWithStubs) {
  syncedWith(3);
  dev::StatusFields f;
  f.mode = "office";
  svc_->SetStatus(f);
  put(nth(0), "longer content");
  sy_->RunOnce();

  EXPECT_TRUE(filePaths("DELETE").empty());
  auto puts = svc_->RequestsTo("/api/sync/file");
  ASSERT_EQ(puts.size(), 3u);
  for (const auto& r : puts) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(puts[0].header("X-Quorvex-Stub"), "14");
  EXPECT_EQ(svc_->Stubs().size(), 3u);
  EXPECT_EQ(savedConfig().LastMode, "office");
  EXPECT_EQ(savedFiles().size(), 3u);
  EXPECT_EQ(shown().mode, "office");
  EXPECT_EQ(sy_->mode(), "office");

  // The empty table is saved at the change itself: a pass that then cannot
  // scan the folder leaves state.json empty.
  f.mode = "copy";
  svc_->SetStatus(f);
  stdfs::remove_all(folder_);
  sy_->RunOnce();
  EXPECT_TRUE(savedFiles().empty());
  EXPECT_EQ(savedConfig().LastMode, "copy");
  EXPECT_EQ(shown().lastError,
            "The folder cannot be opened: " + folder_ + ". Is the drive connected?");
}

// Catches a case-blind mode test: only exactly "office" registers stubs.
TEST_F(PassTest, OnlyExactOfficeIsOffice) {
  const std::optional<std::string> modes[] = {std::string("Office"), std::string(""),
                                              std::nullopt, std::string("archive")};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.value_or("(absent)"));
    {
      MutexLock l(st_->mu);
      st_->Files.clear();
      st_->Cfg.LastMode = "office";
    }
    svc_->Reset();
    put(nth(0), "abc");
    dev::StatusFields f;
    f.mode = m;
    svc_->SetStatus(f);
    sy_->RunOnce();
    EXPECT_EQ(shown().mode, "copy");
    EXPECT_EQ(svc_->Files().at(nth(0)).content, "abc");
    EXPECT_TRUE(svc_->Stubs().empty());
    EXPECT_EQ(savedConfig().LastMode, "copy");
  }
}

TEST_F(PassTest, ExtensionListPrecedence) {
  put("A/1/a.pdf");
  put("A/1/b.docx");
  put("A/1/c.tiff");
  struct Case {
    std::optional<std::vector<std::string>> status;
    std::vector<std::string> stored;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {std::vector<std::string>{"tiff"}, {"docx"}, {"A/1/c.tiff"}},
      {std::nullopt, {"docx"}, {"A/1/b.docx"}},
      {std::vector<std::string>{}, {}, {"A/1/a.pdf", "A/1/b.docx"}},  // the built-in list
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.sent[0]);
    {
      MutexLock l(st_->mu);
      st_->Files.clear();
      st_->Cfg.Exts = tc.stored;
    }
    svc_->Reset();
    dev::StatusFields f;
    f.extensions = tc.status;
    svc_->SetStatus(f);
    sy_->RunOnce();
    EXPECT_EQ(filePaths("PUT"), tc.sent);
    MutexLock l(st_->mu);
    EXPECT_EQ(st_->Cfg.Exts, tc.stored);  // the stored list is not replaced
  }
}

// Catches a wrong precedence between the first error of a pass and the
// answers that stop the upload loop, and a stop that comes too early or late.
TEST_F(PassTest, ErrorPrecedence) {
  struct Case {
    const char* name;
    std::vector<dev::Scripted> scripts;
    int table;  // files synced first; the first `gone` of them are then removed
    int gone;
    std::vector<std::string> fresh;  // new files for the pass
    std::string lastError;
    std::vector<std::string> deletes;  // removals the service received
    std::vector<std::string> puts;     // uploads the service received
    std::vector<std::string> committed;
  };
  const std::string a = "New/1/a.pdf", b = "New/1/b.pdf", c = "New/1/c.pdf";
  const auto del = [](int status, std::string msg, std::string code = "") {
    return answer("DELETE", "/api/sync/file", status, std::move(msg), std::move(code));
  };
  const auto up = [](int status, std::string msg, std::string code = "") {
    return answer("PUT", "/api/sync/file", status, std::move(msg), std::move(code));
  };
  const Case cases[] = {
      {"removal 500 then 401 revoked",
       {del(500, "removal failed"), del(401, "This computer was disconnected.", "revoked")},
       3, 3, {a},
       nth(0) + ": removal failed",
       {nth(0), nth(1)}, {}, {}},
      {"removal 409 and storage_full go on",
       {del(409, "busy"), del(507, "full", "storage_full")},
       3, 3, {a},
       nth(0) + ": busy",
       {nth(0), nth(1), nth(2)}, {a}, {nth(2), a}},
      {"removal 404 counts as removed",
       {del(404, "not found", "not_found")},
       1, 1, {},
       "",
       {nth(0)}, {}, {nth(0)}},
      {"upload 500 then 409",
       {up(500, "upload failed"), up(409, "That file changed meanwhile.")},
       0, 0, {a, b, c},
       "That file changed meanwhile.",
       {}, {a, b}, {}},
      {"storage_full after an earlier error",
       {up(500, "upload failed"), up(507, "Storage is full.", "storage_full")},
       0, 0, {a, b, c},
       "Storage is full.",
       {}, {a, b}, {}},
      {"upload 500 is passed over",
       {up(500, "upload failed")},
       0, 0, {a, b},
       a + ": upload failed",
       {}, {a, b}, {b}},
      {"upload 403 stops",
       {up(403, "Not allowed.")},
       0, 0, {a, b},
       "Not allowed.",
       {}, {a}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    stdfs::remove_all(folder_);
    {
      MutexLock l(st_->mu);
      st_->Files.clear();
      st_->Cfg.Token = token_;
    }
    svc_->Reset();
    if (tc.table > 0) syncedWith(tc.table);
    for (int i = 0; i < tc.gone; ++i) drop(nth(i));
    for (const auto& f : tc.fresh) put(f);
    for (const auto& s : tc.scripts) svc_->Script(s);
    sy_->RunOnce();

    EXPECT_EQ(shown().lastError, tc.lastError);
    EXPECT_EQ(filePaths("DELETE"), tc.deletes);
    EXPECT_EQ(filePaths("PUT"), tc.puts);
    auto cm = commits();
    ASSERT_EQ(cm.size(), 1u);
    std::vector<std::string> committed;
    for (const auto& p : cm[0]["paths"].is_null() ? nlohmann::json::array() : cm[0]["paths"]) {
      committed.push_back(p.get<std::string>());
    }
    EXPECT_EQ(committed, tc.committed);
    if (tc.lastError.empty()) {
      EXPECT_TRUE(cm[0]["error"].is_null());
    } else {
      EXPECT_EQ(cm[0]["error"], tc.lastError);
    }
    // A failed path keeps its old entry; a done one is recorded.
    const FileTable saved = savedFiles();
    for (const auto& p : committed) {
      const bool removal = std::find(tc.deletes.begin(), tc.deletes.end(), p) != tc.deletes.end();
      EXPECT_EQ(saved.count(p), removal ? 0u : 1u) << p;
    }
    size_t removedNow = 0, sentNow = 0;
    for (const auto& p : committed) {
      const bool fresh = std::find(tc.fresh.begin(), tc.fresh.end(), p) != tc.fresh.end();
      ++(fresh ? sentNow : removedNow);
    }
    EXPECT_EQ(saved.size(), static_cast<size_t>(tc.table) - removedNow + sentNow);
    // Only the first error counts: a "revoked" behind it clears nothing.
    MutexLock l(st_->mu);
    EXPECT_EQ(st_->Cfg.Token, token_);
  }
}

// A file that cannot be opened or examined when its turn comes (here one
// removed between the scan and its upload; on Windows also one another
// program holds without sharing) is passed over like a refusal of that path:
// the paths after it are still sent, the first error names it, and its entry
// stays, so the next pass sends it. A time limit still stops the uploads.
TEST_F(PassTest, FileThatCannotBeOpenedIsPassedOver) {
  const std::string a = "New/1/a.pdf", b = "New/1/b.pdf", c = "New/1/c.pdf";
  struct Case {
    const char* name;
    bool stub;
    int firstStatus;  // the answer to a's upload, sent late
    std::chrono::milliseconds requestLimit, firstDelay;
    std::string errorStart;
    std::vector<std::string> puts;       // the uploads the service received
    std::vector<std::string> committed;  // recorded and reported
  };
  const Case cases[] = {
      // Catches one unopenable file holding back every path after it.
      {"copy", false, 204, 20s, 800ms, b + ": ", {a, c}, {a, c}},
      // Catches the stub road stopping at a file it cannot examine.
      {"stub", true, 204, 20s, 800ms, b + ": ", {a, c}, {a, c}},
      // Catches the later local failure replacing the first error.
      {"after an earlier refusal", false, 500, 20s, 800ms, a + ": upload failed", {a, c}, {c}},
      // Catches a time limit taken for a local failure: it still stops. (The
      // transport looks at the clock about once a second while it waits.)
      {"time limit", false, 204, 300ms, 2500ms, a + ": no internet or Quorvex could not be reached: ", {a}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    stdfs::remove_all(folder_);
    svc_->Reset();
    dev::StatusFields f;
    f.mode = tc.stub ? "office" : "copy";
    svc_->SetStatus(f);
    {
      MutexLock l(st_->mu);
      st_->Files.clear();
      st_->Cfg.LastMode = *f.mode;
    }
    SyncerOptions opts;
    opts.now = [] { return kPassEnd; };
    opts.sendClock = [this] { return sendClock_(); };
    opts.requestLimit = tc.requestLimit;
    sy_ = NewSyncer(st_.get(), opts);
    put(a);
    put(b);
    put(c);
    // a's answer comes late, so that b is removed after the scan listed it.
    svc_->Script(answer("PUT", "/api/sync/file", tc.firstStatus,
                        tc.firstStatus == 500 ? "upload failed" : "", "", tc.firstDelay));
    std::jthread pass([&] { sy_->RunOnce(); });
    ASSERT_TRUE(Eventually([&] { return filePaths("PUT").size() == 1; }));
    EXPECT_EQ(shown().pending, 3);
    // A second pass while this one runs returns at once and calls nothing.
    sy_->RunOnce();
    EXPECT_EQ(svc_->RequestsTo("/api/sync/status").size(), 1u);
    EXPECT_TRUE(sy_->TEST_Running());
    drop(b);
    pass.join();

    EXPECT_EQ(filePaths("PUT"), tc.puts);
    const std::string err = shown().lastError;
    EXPECT_TRUE(err.starts_with(tc.errorStart)) << err;
    if (tc.errorStart == b + ": ") {
      EXPECT_NE(err.find("No such file"), std::string::npos) << err;
    }
    EXPECT_EQ(savedFiles().size(), tc.committed.size());
    for (const auto& p : tc.committed) EXPECT_EQ(savedFiles().count(p), 1u) << p;
    auto cm = commits();
    ASSERT_EQ(cm.size(), 1u);
    EXPECT_EQ(cm[0]["paths"], tc.committed.empty() ? nlohmann::json(nullptr) : nlohmann::json(tc.committed));
    EXPECT_EQ(cm[0]["error"], err);

    // b is back: the next pass sends it and whatever else was not recorded.
    put(b);
    svc_->ClearRequests();
    sy_->RunOnce();
    EXPECT_EQ(shown().lastError, "");
    std::vector<std::string> rest;
    for (const auto& p : {a, b, c}) {
      if (std::find(tc.committed.begin(), tc.committed.end(), p) == tc.committed.end()) rest.push_back(p);
    }
    EXPECT_EQ(filePaths("PUT"), rest);
    EXPECT_EQ(savedFiles().size(), 3u);
  }
}

// A file that grows while it is sent (a scanner still writing it) fails that
// upload alone: the error names the file instead of blaming the network, and
// the paths after it are still sent. Catches a file written for a long time
// (a log) holding back every later path, pass after pass.
TEST_F(PassTest, FileThatGrowsWhileSentIsNamedAndPassedOver) {
  const std::string a = "New/1/a.pdf", b = "New/1/b.pdf";
  put(a);
  put(b);
  // Far more than the sockets hold, so the file is still being read while the
  // service holds the body back; sparse, so it costs no disk.
  stdfs::resize_file(stdfs::path(folder_) / a, 40u << 20);
  svc_->HoldBody("PUT", "/api/sync/file");
  std::jthread pass([&] { sy_->RunOnce(); });
  const bool held = Eventually([&] { return svc_->Held() == 1; });
  if (held) std::ofstream(stdfs::path(folder_) / a, std::ios::binary | std::ios::app) << "more";
  svc_->ReleaseHeld();
  pass.join();
  ASSERT_TRUE(held);

  const std::string err = a + ": the file changed while it was being sent";
  EXPECT_EQ(shown().lastError, err);
  EXPECT_EQ(filePaths("PUT"), std::vector<std::string>{b});  // a was cut off
  EXPECT_EQ(svc_->Files().count(a), 0u);
  EXPECT_EQ(svc_->Files().count(b), 1u);
  const FileTable saved = savedFiles();
  EXPECT_EQ(saved.count(a), 0u);
  EXPECT_EQ(saved.count(b), 1u);
  auto cm = commits();
  ASSERT_EQ(cm.size(), 1u);
  EXPECT_EQ(cm[0]["paths"], nlohmann::json({b}));
  EXPECT_EQ(cm[0]["error"], err);
}

// The table keeps whole seconds: a same-size rewrite in the second of the
// upload looks unchanged unless the upload was recorded for another look.
// Catches the rewrite never sent (0 s, 1 s) and a mark put on settled files.
TEST_F(PassTest, RewriteInTheSecondOfItsUploadIsSentAgain) {
  const std::string a = "A/2026/a.pdf";
  const auto mtime = std::chrono::sys_seconds(std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now() - 1h));
  const auto write = [&](const std::string& content) {
    put(a, content);
    stdfs::last_write_time(stdfs::path(folder_) / a, std::chrono::file_clock::from_sys(mtime));
  };
  struct Case {
    std::chrono::milliseconds uploadAfter;  // upload start, after the file's time
    bool marked;
  };
  const Case cases[] = {
      // Within the second of the write, and up to the edge of the settled time.
      {0ms, true}, {1999ms, true}, {2000ms, false}, {1h, false},
      // A file time a little ahead (a file server's clock) still gets another look.
      {-5min, true},
      // Far ahead (a wrong camera clock): marking it would send it at every pass.
      {-5min - 1s, false}, {-24h, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.uploadAfter.count());
    stdfs::remove_all(folder_);
    {
      MutexLock l(st_->mu);
      st_->Files.clear();
    }
    svc_->Reset();
    write("old");
    sendClock_ = [&] { return mtime + tc.uploadAfter; };
    sy_->RunOnce();
    EXPECT_EQ(svc_->Files().at(a).content, "old");
    const FileState sent{3, mtime.time_since_epoch().count()};
    EXPECT_EQ(savedFiles().at(a), tc.marked ? (FileState{-1, 0}) : sent);

    // Rewritten with the same size and time; the next pass starts later.
    write("new");
    sendClock_ = [&] { return mtime + 1h; };
    svc_->ClearRequests();
    sy_->RunOnce();
    EXPECT_EQ(filePaths("PUT").size(), tc.marked ? 1u : 0u);
    EXPECT_EQ(svc_->Files().at(a).content, tc.marked ? "new" : "old");
    EXPECT_EQ(savedFiles().at(a), sent);
  }
}

// Catches "revoked" handled only for the status call, or a token cleared
// without being saved.
TEST_F(PassTest, RevokedClearsTheToken) {
  struct Case {
    const char* name;
    bool revokeDevice;  // the status call answers "revoked"
    bool uploadRevoked; // the first upload answers "revoked"
  };
  const Case cases[] = {{"status", true, false}, {"upload", false, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string token = svc_->AddDevice("Office PC");
    {
      MutexLock l(st_->mu);
      st_->Cfg.Token = token;
      st_->Cfg.Business = "Tarin & Velo Accounting";
    }
    svc_->Reset();
    put(nth(0));
    if (tc.revokeDevice) svc_->Revoke(token);
    if (tc.uploadRevoked) {
      svc_->Script(answer("PUT", "/api/sync/file", 401, "This computer was disconnected.",
                          "revoked"));
    }
    sy_->RunOnce();

    const Config saved = savedConfig();
    EXPECT_EQ(saved.Token, "");
    EXPECT_EQ(saved.Business, "Tarin & Velo Accounting");
    EXPECT_EQ(saved.Folder, folder_);
    EXPECT_FALSE(shown().lastError.empty());
    EXPECT_EQ(commits().size(), tc.uploadRevoked ? 1u : 0u);

    // Unpaired now: the next pass calls nothing.
    svc_->ClearRequests();
    sy_->RunOnce();
    EXPECT_TRUE(svc_->Requests().empty());
  }
  // Each disconnection is counted once (the icon tells of each).
  EXPECT_EQ(sy_->Snapshot().Revoked, 2);
}

// Catches scans that cannot open the folder not counted in a row (the icon's
// notice comes at the third), passes that stop before the scan (paused)
// counted or resetting the count, and a count that a good scan leaves.
TEST_F(PassTest, FolderFailuresInARow) {
  put(nth(0));
  stdfs::remove_all(folder_);
  const auto paused = [this](bool on) {
    MutexLock l(st_->mu);
    st_->Cfg.Paused = on;
  };
  struct Step {
    const char* name;
    std::function<void()> before;
    int64_t failures;
  };
  const Step steps[] = {
      {"first failure", [] {}, 1},
      {"second failure", [] {}, 2},
      {"paused: no scan", [&] { paused(true); }, 2},
      {"third failure", [&] { paused(false); }, 3},
      {"the folder is back", [&] { put(nth(0)); }, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    sy_->RunOnce();
    EXPECT_EQ(sy_->Snapshot().FolderFailures, step.failures);
  }
}

TEST_F(PassTest, LongErrorIsCutInTheCommitOnly) {
  const std::string msg(300, 'e');
  put("A/1/a.pdf");
  svc_->Script(answer("PUT", "/api/sync/file", 500, msg));
  sy_->RunOnce();
  const std::string full = "A/1/a.pdf: " + msg;
  EXPECT_EQ(shown().lastError, full);
  auto cm = commits();
  ASSERT_EQ(cm.size(), 1u);
  EXPECT_EQ(cm[0]["error"], full.substr(0, 280));
}

// Catches a pass that talks to the service, or stops moving LastRun, while it
// has nothing it may do.
TEST_F(PassTest, NotReadyMakesNoCall) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
  };
  const Case cases[] = {
      {"paused", [](Config& c) { c.Paused = true; }},
      {"unpaired", [](Config& c) { c.Token.clear(); }},
      {"no folder", [](Config& c) { c.Folder.clear(); }},
  };
  put(nth(0));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Store st(home_.path());
    Config cfg;
    {
      MutexLock l(st_->mu);
      cfg = st_->Cfg;
    }
    tc.change(cfg);
    {
      MutexLock l(st.mu);
      st.Cfg = cfg;
    }
    std::atomic<int> clock{0};
    SyncerOptions opts;
    opts.now = [&] { return kPassEnd + std::chrono::seconds(++clock); };
    auto sy = NewSyncer(&st, opts);
    sy->setErr("kept");
    sy->RunOnce();
    sy->RunOnce();
    const SyncStatus s = sy->Snapshot();
    EXPECT_EQ(s.LastRun, kPassEnd + 2s);
    EXPECT_EQ(s.LastError, "kept");
    EXPECT_EQ(s.Mode, "");
    EXPECT_FALSE(sy->TEST_Running());
  }
  EXPECT_TRUE(svc_->Requests().empty());
  EXPECT_FALSE(stdfs::exists(home_.path() + "/state.json"));
}

// Catches a status failure that goes on to scan or commit, or loses Mode.
TEST_F(PassTest, StatusFailureStopsThePass) {
  put(nth(0));
  sy_->RunOnce();
  svc_->ClearRequests();
  put(nth(1));
  svc_->Script(answer("GET", "/api/sync/status", 503, "Quorvex is down for maintenance."));
  sy_->RunOnce();
  EXPECT_EQ(svc_->Requests().size(), 1u);
  EXPECT_EQ(shown().lastError, "Quorvex is down for maintenance.");
  EXPECT_EQ(shown().mode, "copy");
  EXPECT_EQ(shown().sent, 1);
}

// ---- the loop

class LoopTest : public PassTest {
 protected:
  void TearDown() override {
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
  }
  void start(std::chrono::milliseconds period) {
    loop_ = std::jthread([this, period](std::stop_token stop) { sy_->Loop(stop, period); });
  }
  size_t passes() const { return svc_->RequestsTo("/api/sync/commit").size(); }
  bool running() const { return sy_->TEST_Running(); }
  std::jthread loop_;
};

// Catches a wake-up channel that queues every Kick instead of holding one.
// Once the pass after the three is over, one more wake-up must give exactly
// one more pass: queued wake-ups would run two passes before it.
TEST_F(LoopTest, WakeUpsDuringAPassGiveOneMorePass) {
  svc_->Script(answer("GET", "/api/sync/status", 200, "", "", 700ms, R"({"mode":"copy"})"));
  start(1h);
  ASSERT_TRUE(Eventually([&] { return svc_->RequestsTo("/api/sync/status").size() == 1; }));
  sy_->Kick();
  sy_->Kick();
  sy_->Kick();
  ASSERT_TRUE(Eventually([&] { return passes() >= 2; }));
  sy_->Kick();
  ASSERT_TRUE(Eventually([&] { return !running() && passes() >= 3; }, 30s));
  EXPECT_EQ(passes(), 3u);
}

// Two ticks during a long pass are held as one, a wake-up adds one more pass,
// and the next tick still falls on the schedule counted from the loop's start.
// Pass times are when the service received each pass's requests.
TEST_F(LoopTest, WakeUpAndTickGiveTwoPasses) {
  const auto period = 3000ms;
  // Spans the ticks at 3 s and 6 s and ends well before the one at 9 s.
  const auto longPass = 8000ms;
  svc_->Script(answer("GET", "/api/sync/status", 200, "", "", longPass, R"({"mode":"copy"})"));
  const auto t0 = std::chrono::steady_clock::now();
  start(period);
  ASSERT_TRUE(Eventually([&] { return svc_->RequestsTo("/api/sync/status").size() == 1; }));
  sy_->Kick();
  ASSERT_TRUE(Eventually([&] { return passes() >= 4; }, 60s));
  const auto statuses = svc_->RequestsTo("/api/sync/status");
  const auto commits = svc_->RequestsTo("/api/sync/commit");
  ASSERT_GE(statuses.size(), 4u);
  // No fourth pass before the third tick: holding both ticks of the long
  // pass, or the wake-up as well as a tick, starts it right after the third.
  EXPECT_GE(statuses[3].at, t0 + 3 * period);
  // The third tick on the schedule from the loop's start: a schedule restarted
  // when the long pass ended, or a lost wake-up, puts the fourth pass a whole
  // period or more after the long pass's commit.
  EXPECT_LT(statuses[3].at, commits[0].at + period);
}

TEST_F(LoopTest, StopEndsTheWait) {
  start(1h);
  ASSERT_TRUE(Eventually([&] { return passes() == 1; }));
  const auto t = std::chrono::steady_clock::now();
  loop_.request_stop();
  loop_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t, 5s);
}

// ---- pure parts

// Catches a cut by characters instead of bytes, or an off-by-one at 120.
TEST(ShortFolder, CutsByBytes) {
  const std::string ell = "\xE2\x80\xA6";
  const std::string s120(120, 'a');
  const std::string s121 = "b" + std::string(120, 'a');
  // 118 ASCII bytes after a 3-byte character: the last 119 bytes begin inside it.
  const std::string multi = std::string(10, 'c') + "\xE2\x82\xAC" + std::string(118, 'd');
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {s120, s120},
      {s121, ell + std::string(119, 'a')},
      {multi, ell + "\xAC" + std::string(118, 'd')},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in.size());
    EXPECT_EQ(shortFolder(tc.in), tc.out);
  }
}

}  // namespace
}  // namespace qv
