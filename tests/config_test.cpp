#include "config.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "json.h"
#include "test_util.h"

namespace qv {
namespace {

using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteFile;

std::string Golden(const std::string& name) {
  return ReadFile(std::string(QV_STORE_GOLDEN_DIR) + "/" + name);
}

// The record behind the golden files: every escape the files use, a cut
// multi-byte sequence, no extension list, and paths whose byte order differs
// from a signed-char order.
void FillGoldenRecord(Store& st) REQUIRES(st.mu) {
  st.Cfg.Server = "https://sync.quorvex.example/api?a=<1>&b=2";
  st.Cfg.Token = "tok\xE2\x80\xA8" "en";
  st.Cfg.Business = "M\xC3\xBCller & S\xC3\xB6hne <GmbH>";
  st.Cfg.Device = "office-pc \"front\"";
  st.Cfg.Folder = "/srv/kunden/K\xC3\xBC\xE2\x82";
  st.Cfg.Paused = true;
  st.Cfg.LastMode = "office";
  st.Files = {
      {"\xC3\xA9/2024/x/accent.txt", {3, 4}},
      {"a/2024/x/lower.txt", {1, 2}},
      {"C1002/2023/Steuer/b\xE2\x82.pdf", {0, -5}},
      {"C1001/2024/Brief/<x>&y.docx", {-1, 0}},
      {"C1001 \xC3\x84rzte/2024/Rechnung/a.pdf", {1234, 1'700'000'000}},
      {"Z/9/9/max.bin", {INT64_MAX, INT64_MIN}},
  };
}

TEST(StoreFiles, GoldenBytesAndRepeatableSaves) {
  TempDir tmp;
  const std::string dir = tmp / "data";
  auto st = LoadStore(dir);
  MutexLock lock(st->mu);
  FillGoldenRecord(*st);
  ASSERT_TRUE(st->SaveConfig().has_value());
  ASSERT_TRUE(st->SaveFiles().has_value());
  const std::string configPath = tmp / "data/config.json", statePath = tmp / "data/state.json";
  const std::string config = ReadFile(configPath);
  const std::string state = ReadFile(statePath);
  EXPECT_EQ(config, Golden("config.json"));
  EXPECT_EQ(state, Golden("state.json"));

  ASSERT_TRUE(st->SaveConfig().has_value());
  ASSERT_TRUE(st->SaveFiles().has_value());
  EXPECT_EQ(ReadFile(configPath), config);
  EXPECT_EQ(ReadFile(statePath), state);

  EXPECT_FALSE(std::filesystem::exists(testutil::FsPath(configPath + ".tmp")));
  EXPECT_FALSE(std::filesystem::exists(testutil::FsPath(statePath + ".tmp")));

  // What was written loads back and saves to the same bytes again, except
  // that the replacement characters are now real ones, written as they are.
  auto again = LoadStore(dir);
  MutexLock lock2(again->mu);
  EXPECT_EQ(again->Files.size(), st->Files.size());
  EXPECT_EQ(again->Files.at("C1001/2024/Brief/<x>&y.docx"), (FileState{-1, 0}));
  EXPECT_EQ(again->Cfg.Folder, "/srv/kunden/K\xC3\xBC\xEF\xBF\xBD\xEF\xBF\xBD");
  ASSERT_TRUE(again->SaveConfig().has_value());
  ASSERT_TRUE(again->SaveFiles().has_value());
  auto realReplacement = [](std::string s) {
    for (size_t at; (at = s.find("\\ufffd")) != std::string::npos;) s.replace(at, 6, "\xEF\xBF\xBD");
    return s;
  };
  EXPECT_EQ(ReadFile(configPath), realReplacement(config));
  EXPECT_EQ(ReadFile(statePath), realReplacement(state));
}

TEST(StoreFiles, EmptyRecordAndExtensionList) {
  Config cfg;
  EXPECT_EQ(EncodeConfig(cfg),
            "{\n"
            " \"server\": \"\",\n"
            " \"token\": \"\",\n"
            " \"business\": \"\",\n"
            " \"device\": \"\",\n"
            " \"folder\": \"\",\n"
            " \"extensions\": null,\n"
            " \"paused\": false,\n"
            " \"last_mode\": \"\"\n"
            "}");
  cfg.Exts = {"pdf", "docx"};
  const std::string withList = EncodeConfig(cfg);
  EXPECT_NE(withList.find(" \"extensions\": [\n  \"pdf\",\n  \"docx\"\n ],\n"), std::string::npos)
      << withList;
  EXPECT_EQ(EncodeFiles({}), "{}");

  TempDir tmp;
  auto st = LoadStore(tmp.path());
  MutexLock lock(st->mu);
  ASSERT_TRUE(st->SaveFiles().has_value());
  EXPECT_EQ(ReadFile(tmp / "state.json"), "{}");
}

// The generic writer's form of a table, the reference for the direct encoder.
std::string WriterForm(const FileTable& files) {
  json::Writer w(json::Layout::kIndented);
  w.BeginObject();
  for (const auto& [path, st] : files) {
    w.Key(path).BeginObject().Key("s").Int(st.Size).Key("m").Int(st.MTime).EndObject();
  }
  w.EndObject();
  return w.Take();
}

// Catches the direct state.json encoder running out of its room (paths far
// longer than usual or than a piece, or made of bytes that each become a
// six-byte escape), drifting from the layout of the generic writer, or
// losing, splitting or repeating entries where one piece ends and the next
// begins.
TEST(StoreFiles, EncoderMatchesGenericWriter) {
  std::mt19937 rng(5);
  auto table = [&](int n, size_t minLen, size_t maxLen, std::string_view alphabet) {
    FileTable t;
    while (static_cast<int>(t.size()) < n) {
      std::string p;
      const size_t len = minLen + rng() % (maxLen - minLen + 1);
      for (size_t i = 0; i < len; ++i) p += alphabet[rng() % alphabet.size()];
      t[p] = FileState{static_cast<int64_t>(rng()) - (1 << 30), static_cast<int64_t>(rng())};
    }
    return t;
  };
  const std::string plain = "abcXYZ019/ _-.";
  const std::string escapes("<>&\"\\\x01\n\x80\xFF\0", 10);
  struct Case {
    const char* name;
    FileTable files;
  };
  std::vector<Case> cases = {
      {"one entry", {{"a/b/c.pdf", {1, 2}}}},
      {"usual paths", table(3000, 10, 90, plain)},
      {"long paths", table(40, 1000, 5000, plain)},
      {"escapes only", table(300, 100, 400, escapes)},
      {"mixed", table(500, 1, 600, plain + escapes)},
  };
  cases.back().files["x/y/\xE2\x80\xA8\xC3\xA4"] = FileState{INT64_MIN, INT64_MAX};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = WriterForm(c.files);
    EXPECT_EQ(EncodeFiles(c.files), want);
    for (size_t pieceBytes : {size_t{1}, size_t{100}, size_t{4096}}) {
      SCOPED_TRACE(pieceBytes);
      FilesEncoder encoder(c.files, pieceBytes);
      std::string joined;
      for (std::string_view p = encoder.Next(); !p.empty(); p = encoder.Next()) {
        joined.append(p);
        // No piece is larger than asked for, unless it holds a single entry.
        size_t entries = 0;
        for (size_t at = p.find("\"s\": "); at != p.npos; at = p.find("\"s\": ", at + 1)) ++entries;
        EXPECT_TRUE(p.size() <= pieceBytes || entries == 1) << p.size() << " bytes, " << entries;
      }
      EXPECT_EQ(joined, want);
      EXPECT_TRUE(encoder.Next().empty());
    }
  }
}

struct LoadCase {
  const char* name;
  std::optional<std::string> config;  // nullopt: no config.json
  std::optional<std::string> state;   // nullopt: no state.json
  Config wantCfg;
  FileTable wantFiles;
};

Config Cfg(std::string server, std::string token, std::string business, std::string device,
           std::string folder, std::vector<std::string> exts, bool paused, std::string mode) {
  return Config{std::move(server), std::move(token),  std::move(business), std::move(device),
                std::move(folder), std::move(exts),   paused,              std::move(mode)};
}

// Catches a reader that gives up on a whole file for one odd member, takes
// anything from a file that is not well-formed, or misses keys written in
// other letter case.
TEST(StoreLoad, TolerantRules) {
  ScopedEnv server("QUORVEX_SERVER", std::nullopt);
  const std::string builtIn(BuiltInServer);
  const std::vector<LoadCase> cases = {
      {"no files", std::nullopt, std::nullopt, Cfg(builtIn, "", "", "", "", {}, false, ""), {}},
      {"unknown keys and other letter case",
       R"({"SERVER": "https://s.example", "Token": "t1", "BUSINESS": "B", "device": "D",
           "Folder": "/f", "Extensions": ["pdf"], "PAUSED": true, "Last_Mode": "copy",
           "colour": "blue", "nested": {"token": "no"}})",
       R"({"C1/2024/a/x.pdf": {"S": 10, "M": 20, "extra": [1, {"s": 5}]}, "C1/2024/a/y.pdf": {}})",
       Cfg("https://s.example", "t1", "B", "D", "/f", {"pdf"}, true, "copy"),
       {{"C1/2024/a/x.pdf", {10, 20}}, {"C1/2024/a/y.pdf", {0, 0}}}},
      {"exact letter case wins, in either order",
       R"({"TOKEN": "folded", "token": "exact", "paused": true, "Paused": false})",
       R"({"p/q/r": {"S": 1, "s": 2, "m": 3, "M": 4}})",
       Cfg(builtIn, "exact", "", "", "", {}, true, ""), {{"p/q/r", {2, 3}}}},
      {"wrong types skipped, the rest taken",
       R"({"server": "https://s.example", "token": "t", "paused": "yes", "folder": 7,
           "extensions": ["pdf", 3], "last_mode": "office"})",
       R"({"a/b/c": {"s": "12", "m": 5}, "a/b/d": 7, "a/b/e": [1], "a/b/f": {"s": 1.5, "m": 6},
           "a/b/g": {"s": 9223372036854775808, "m": 1e3}, "a/b/h": {"s": 1, "m": 2},
           "a/b/i": null, "a/b/j": {"s": {"x": [1]}, "m": 8}})",
       Cfg("https://s.example", "t", "", "", "", {}, false, "office"),
       {{"a/b/c", {0, 5}}, {"a/b/f", {0, 6}}, {"a/b/g", {0, 0}}, {"a/b/h", {1, 2}},
        {"a/b/j", {0, 8}}}},
      {"entry to be sent again", R"({"token": "t"})", R"({"C/2024/x/a.pdf": {"s": -1, "m": 0}})",
       Cfg(builtIn, "t", "", "", "", {}, false, ""), {{"C/2024/x/a.pdf", {-1, 0}}}},
      {"truncated files count as absent", R"({"server": "https://s.example", "token": "t1)",
       R"({"a/b/c": {"s": 1, "m": 2}, "a/b/d": {"s": 3, )",
       Cfg(builtIn, "", "", "", "", {}, false, ""), {}},
      {"trailing text after the object", R"({"token": "t"} {)", R"({"a/b/c": {"s": 1, "m": 2}}])",
       Cfg(builtIn, "", "", "", "", {}, false, ""), {}},
      {"not objects", R"(["token", "t"])", R"([{"a/b/c": {"s": 1, "m": 2}}])",
       Cfg(builtIn, "", "", "", "", {}, false, ""), {}},
      {"null documents", "null", "null", Cfg(builtIn, "", "", "", "", {}, false, ""), {}},
      {"empty files", "", "", Cfg(builtIn, "", "", "", "", {}, false, ""), {}},
      {"empty server is filled in", R"({"server": "", "token": "t", "extensions": null})", "{}",
       Cfg(builtIn, "t", "", "", "", {}, false, ""), {}},
      {"later duplicate wins", R"({"token": "a", "token": "b"})",
       R"({"a/b/c": {"s": 1, "m": 2}, "a/b/c": {"s": 3, "m": 4}})",
       Cfg(builtIn, "b", "", "", "", {}, false, ""), {{"a/b/c", {3, 4}}}},
      {"escapes and unsorted entries",
       R"({"folder": "C:\\Kunden \u00c4\ud83d\ude00"})",
       R"({"z/y/x": {"s": 1, "m": 1}, "a\u003c/b/c": {"s": 2, "m": 2}})",
       Cfg(builtIn, "", "", "", "C:\\Kunden \xC3\x84\xF0\x9F\x98\x80", {}, false, ""),
       {{"a</b/c", {2, 2}}, {"z/y/x", {1, 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.config) WriteFile(tmp / "config.json", *c.config);
    if (c.state) WriteFile(tmp / "state.json", *c.state);
    auto st = LoadStore(tmp.path());
    MutexLock lock(st->mu);
    EXPECT_EQ(st->Cfg.Server, c.wantCfg.Server);
    EXPECT_EQ(st->Cfg.Token, c.wantCfg.Token);
    EXPECT_EQ(st->Cfg.Business, c.wantCfg.Business);
    EXPECT_EQ(st->Cfg.Device, c.wantCfg.Device);
    EXPECT_EQ(st->Cfg.Folder, c.wantCfg.Folder);
    EXPECT_EQ(st->Cfg.Exts, c.wantCfg.Exts);
    EXPECT_EQ(st->Cfg.Paused, c.wantCfg.Paused);
    EXPECT_EQ(st->Cfg.LastMode, c.wantCfg.LastMode);
    EXPECT_EQ(st->Files, c.wantFiles);
    // Loading writes nothing.
    EXPECT_EQ(std::filesystem::exists(tmp / "config.json"), c.config.has_value());
    EXPECT_EQ(std::filesystem::exists(tmp / "state.json"), c.state.has_value());
  }
}

TEST(StoreLoad, MismatchesAreReported) {
  Config cfg;
  std::vector<std::string> notes;
  ASSERT_TRUE(DecodeConfig(R"({"paused": "yes", "token": "t"})", cfg, &notes));
  EXPECT_EQ(cfg.Token, "t");
  EXPECT_EQ(notes, std::vector<std::string>{R"(json: cannot read "paused" as a boolean)"});

  FileTable files;
  notes.clear();
  ASSERT_TRUE(DecodeFiles(R"({"a/b/c": {"s": "1", "m": 2}, "a/b/d": 5})", files, &notes));
  EXPECT_EQ(files, (FileTable{{"a/b/c", {0, 2}}}));
  EXPECT_EQ(notes, (std::vector<std::string>{
                       R"(json: cannot read "s" of "a/b/c" as a whole number)",
                       R"(json: cannot read the entry "a/b/d" as an object)"}));

  // A document that is not well-formed leaves the table as it was.
  files = {{"keep/me/x", {1, 1}}};
  EXPECT_FALSE(DecodeFiles(R"({"a/b/c": {"s": 1, "m": 2})", files));
  EXPECT_EQ(files, (FileTable{{"keep/me/x", {1, 1}}}));
  cfg = Config{};
  cfg.Token = "keep";
  EXPECT_FALSE(DecodeConfig(R"({"token": "x")", cfg));
  EXPECT_EQ(cfg.Token, "keep");
}

// Files hand-edited in a legacy code page: config.json and state.json saved
// in Latin-1 (a folder "D:\Kunden\M\xFCller"). Catches a reader that rejects
// such a file whole (the computer would silently lose its pairing and resend
// every file), one that keeps the stray bytes (the next save would differ
// from what was read), and one that replaces more than the bytes themselves.
TEST(StoreLoad, Latin1FilesKeepEveryValue) {
  TempDir tmp;
  for (const char* name : {"config.json", "state.json"}) {
    WriteFile(tmp / name, Golden(std::string("latin1/") + name));
  }
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  auto st = LoadStore(tmp.path());
  MutexLock lock(st->mu);
  EXPECT_EQ(st->Cfg.Server, "https://sync.quorvex.example");
  EXPECT_EQ(st->Cfg.Token, "qv_7Hk2mP9xLw");
  EXPECT_EQ(st->Cfg.Business, "M" + R + "ller & S" + R + "hne");
  EXPECT_EQ(st->Cfg.Device, "B" + R + "ro-PC");
  EXPECT_EQ(st->Cfg.Folder, "D:\\Kunden\\M" + R + "ller");
  EXPECT_EQ(st->Cfg.Exts, (std::vector<std::string>{"pdf", "docx"}));
  EXPECT_EQ(st->Cfg.LastMode, "office");
  EXPECT_EQ(st->Files, (FileTable{{"M" + R + "ller/2024/Rechnung/a.pdf", {1200, 1'700'000'000}},
                                  {"Schmidt/2024/Rechnung/b.pdf", {34, 1'700'000'001}}}));

  // Saved again, each stray byte is the replacement character, valid UTF-8
  // that reads back the same, and nothing else of the record is lost.
  ASSERT_TRUE(st->SaveConfig().has_value());
  ASSERT_TRUE(st->SaveFiles().has_value());
  const std::string config = ReadFile(tmp / "config.json");
  EXPECT_NE(config.find(R"("folder": "D:\\Kunden\\M)" + R + R"(ller")"), std::string::npos) << config;
  EXPECT_NE(config.find(R"("token": "qv_7Hk2mP9xLw")"), std::string::npos) << config;
  EXPECT_NE(ReadFile(tmp / "state.json").find("\"M" + R + "ller/2024/Rechnung/a.pdf\": {"),
            std::string::npos);
  const Config saved = st->Cfg;
  const FileTable savedFiles = st->Files;
  auto again = LoadStore(tmp.path());
  MutexLock lockAgain(again->mu);
  EXPECT_EQ(again->Cfg.Folder, saved.Folder);
  EXPECT_EQ(again->Cfg.Business, saved.Business);
  EXPECT_EQ(again->Files, savedFiles);
}

// A table far larger than one read chunk, so entries straddle the chunk
// boundaries of the streamed load.
TEST(StoreLoad, LargeTableRoundTrip) {
  TempDir tmp;
  FileTable want;
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20'000; ++i) {
    std::string path = "Kunde " + std::to_string(i % 300) + "/20" + std::to_string(10 + i % 15) +
                       "/Rechnung/" + std::to_string(rng()) + (i % 7 == 0 ? " \xC3\xA4.pdf" : ".pdf");
    want[path] = FileState{static_cast<int64_t>(rng() >> 1), static_cast<int64_t>(rng() >> 30)};
  }
  {
    auto st = LoadStore(tmp.path());
    MutexLock lock(st->mu);
    st->Files = want;
    ASSERT_TRUE(st->SaveFiles().has_value());
  }
  auto st = LoadStore(tmp.path());
  MutexLock lock(st->mu);
  EXPECT_TRUE(st->Files == want);
  FileTable fromText;
  ASSERT_TRUE(DecodeFiles(ReadFile(tmp / "state.json"), fromText));
  EXPECT_TRUE(fromText == want);
}

// A pass copies the table under the lock and compares the folder with that
// copy while the page may write the store's table: the write must neither
// reach the copy nor be lost from the store and its next save.
TEST(StoreFiles, WriteAfterAPassCopiedTheTableIsKeptByTheStoreOnly) {
  TempDir tmp;
  auto st = LoadStore(tmp.path());
  FileTable passCopy;
  {
    MutexLock lock(st->mu);
    st->Files = {{"C1/2026/a.pdf", {1, 10}}, {"C2/2026/b.pdf", {2, 20}}};
    passCopy = st->Files;
  }
  const FileTable seen = {{"C1/2026/a.pdf", {1, 10}}, {"C2/2026/b.pdf", {2, 20}}};
  const FileTable written = {{"C1/2026/a.pdf", {-1, 0}}, {"C3/2026/c.pdf", {3, 30}}};
  {
    MutexLock lock(st->mu);
    st->Files["C1/2026/a.pdf"] = FileState{-1, 0};
    st->Files.erase("C2/2026/b.pdf");
    st->Files.insert_or_assign("C3/2026/c.pdf", FileState{3, 30});
    ASSERT_TRUE(st->SaveFiles().has_value());
  }
  EXPECT_TRUE(passCopy == seen);
  FileTable saved;
  ASSERT_TRUE(DecodeFiles(ReadFile(tmp / "state.json"), saved));
  EXPECT_TRUE(saved == written);
  MutexLock lock(st->mu);
  EXPECT_TRUE(st->Files == written);
}

TEST(StoreLoad, FirstStartAndServerDefault) {
  TempDir tmp;
  const std::string dir = tmp / "deep/er/QuorvexSync";
  {
    ScopedEnv server("QUORVEX_SERVER", "https://env.quorvex.example/");
    EXPECT_EQ(defaultServer(), "https://env.quorvex.example/");
    auto st = LoadStore(dir);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    MutexLock lock(st->mu);
    EXPECT_EQ(st->Cfg.Server, "https://env.quorvex.example/");
    ASSERT_TRUE(st->SaveConfig().has_value());
    EXPECT_NE(ReadFile(dir + "/config.json").find(R"("server": "https://env.quorvex.example/")"),
              std::string::npos);
  }
  {
    // A server in the file wins over the environment.
    ScopedEnv server("QUORVEX_SERVER", "https://other.quorvex.example");
    auto st = LoadStore(dir);
    MutexLock lock(st->mu);
    EXPECT_EQ(st->Cfg.Server, "https://env.quorvex.example/");
  }
  {
    ScopedEnv server("QUORVEX_SERVER", "");
    EXPECT_EQ(defaultServer(), std::string(BuiltInServer));
  }
  EXPECT_TRUE(std::string(BuiltInServer).ends_with(".example"));
}

TEST(StoreLoad, DirectoryThatCannotBeCreated) {
  TempDir tmp;
  WriteFile(tmp / "file", "x");
  ScopedEnv server("QUORVEX_SERVER", std::nullopt);
  auto st = LoadStore(tmp / "file/sub");
  MutexLock lock(st->mu);
  EXPECT_EQ(st->dir(), tmp / "file/sub");
  EXPECT_EQ(st->Cfg.Server, std::string(BuiltInServer));
  auto saved = st->SaveConfig();
  ASSERT_FALSE(saved.has_value());
  const std::string tmpFile = tmp / testutil::Native("file/sub/config.json.tmp");
  testutil::ExpectSystemError(saved.error(), "open " + tmpFile + ": Not a directory", "open " + tmpFile + ": ");
}

// Catches a settings file that is there but cannot be read taken silently
// for a missing one (the computer then shows as not paired, with no word
// why), and a first start, or a file that is merely not well-formed, named as
// unreadable. A folder stands in for the unreadable file, also for root. Once
// a save of that file works, what is in memory is on disk and the notice
// goes.
TEST(StoreLoad, FileThereButUnreadableIsNamed) {
  struct Case {
    const char* name;
    const char* folderAs;  // the file that is a folder instead, or nullptr
    const char* content;   // config.json's bytes otherwise, or nullptr for none
  };
  const Case cases[] = {
      {"config.json unreadable", "config.json", nullptr},
      {"state.json unreadable", "state.json", nullptr},
      {"first start", nullptr, nullptr},
      {"config.json not well-formed", nullptr, "{\"token\": \"t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp / "data";
    std::filesystem::create_directory(dir);
    if (c.folderAs != nullptr) std::filesystem::create_directory(dir + "/" + c.folderAs);
    if (c.content != nullptr) WriteFile(dir + "/config.json", c.content);
    auto st = LoadStore(dir);
    MutexLock lock(st->mu);
    EXPECT_EQ(st->Cfg.Token, "");
    if (c.folderAs == nullptr) {
      EXPECT_EQ(st->ReadFailure(), "");
      continue;
    }
    EXPECT_NE(st->ReadFailure().find(std::string(c.folderAs) + ": "), std::string::npos) << st->ReadFailure();
    std::filesystem::remove(dir + "/" + c.folderAs);
    ASSERT_TRUE(std::string_view(c.folderAs) == "config.json" ? st->SaveConfig().has_value()
                                                               : st->SaveFiles().has_value());
    EXPECT_EQ(st->ReadFailure(), "");
  }
}

// Catches a failed save that is forgotten (the next start loses it), one
// that is repeated without having failed, and a repeat that writes the
// configuration while the table it belongs to is still unsaved.
TEST(StoreFiles, FailedSavesAreRememberedAndRepeated) {
  TempDir tmp;
  const std::string dir = tmp / "data";
  WriteFile(dir, "a file where the directory should be");
  auto st = LoadStore(dir);
  MutexLock lock(st->mu);
  EXPECT_FALSE(st->Unsaved());
  st->Cfg.Token = "tok";
  st->Files["C1/2024/Inv/a.pdf"] = FileState{3, 1700000000};
  ASSERT_FALSE(st->SaveConfig().has_value());
  EXPECT_TRUE(st->Unsaved());
  ASSERT_FALSE(st->SaveFiles().has_value());
  ASSERT_FALSE(st->RetryFailedSaves().has_value()) << "still not writable";
  EXPECT_TRUE(st->Unsaved());

  std::filesystem::remove(dir);
  std::filesystem::create_directory(dir);
  ASSERT_TRUE(st->RetryFailedSaves().has_value());
  EXPECT_FALSE(st->Unsaved());
  EXPECT_EQ(ReadFile(dir + "/config.json"), EncodeConfig(st->Cfg));
  EXPECT_EQ(ReadFile(dir + "/state.json"), EncodeFiles(st->Files));
  // Nothing failed since: nothing is written again.
  std::filesystem::remove(dir + "/config.json");
  std::filesystem::remove(dir + "/state.json");
  ASSERT_TRUE(st->RetryFailedSaves().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir + "/config.json"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/state.json"));

  // Only state.json fails (a folder stands in its way): the configuration
  // is not repeated, the table is, and the notice holds until it works.
  std::filesystem::create_directory(dir + "/state.json");
  ASSERT_TRUE(st->SaveConfig().has_value());
  ASSERT_FALSE(st->SaveFiles().has_value());
  EXPECT_TRUE(st->Unsaved());
  std::filesystem::remove(dir + "/config.json");
  std::filesystem::remove(dir + "/state.json");
  ASSERT_TRUE(st->RetryFailedSaves().has_value());
  EXPECT_FALSE(st->Unsaved());
  EXPECT_FALSE(std::filesystem::exists(dir + "/config.json"));
  EXPECT_EQ(ReadFile(dir + "/state.json"), EncodeFiles(st->Files));
}

}  // namespace
}  // namespace qv
