// The store's Linux rules: the data directory from QUORVEX_SYNC_HOME,
// XDG_CONFIG_HOME and HOME, owner-only permission bits on what it writes, and
// a child process killed in the middle of a save. Linux only: Windows has no
// permission bits (the per-user folder keeps others out), its data directory
// rules are in platform_windows_test, and it has no fork or SIGKILL.
#include "config.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "json.h"
#include "test_util.h"

namespace qv {
namespace {

using testutil::Mode;
using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteFile;

// A data directory or file that others may read: the folder made on first
// start, and each file a save writes.
TEST(StorePermissions, OwnerOnly) {
  TempDir tmp;
  const std::string dir = tmp / "deep/er/QuorvexSync";
  auto st = LoadStore(dir);
  EXPECT_EQ(Mode(dir), 0700);
  MutexLock lock(st->mu);
  st->Cfg.Folder = "/srv/kunden";
  st->Files = {{"C1/a.pdf", {1, 1'700'000'000}}};
  ASSERT_TRUE(st->SaveConfig().has_value());
  ASSERT_TRUE(st->SaveFiles().has_value());
  EXPECT_EQ(Mode(dir + "/config.json"), 0600);
  EXPECT_EQ(Mode(dir + "/state.json"), 0600);
}

TEST(StoreAppDir, Environment) {
  {
    ScopedEnv home("QUORVEX_SYNC_HOME", "/srv/x/../data/");
    EXPECT_EQ(appDir(), "/srv/x/../data/");  // as it stands, nothing appended
  }
  ScopedEnv home("QUORVEX_SYNC_HOME", "");
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/home/anna/.cfg/");
    EXPECT_EQ(appDir(), "/home/anna/.cfg/QuorvexSync");
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  {
    ScopedEnv h("HOME", "/home/bert");
    EXPECT_EQ(appDir(), "/home/bert/.config/QuorvexSync");
  }
  // Neither is known: a relative directory under the working directory.
  ScopedEnv h("HOME", std::nullopt);
  EXPECT_EQ(appDir(), "QuorvexSync");
}

// The record that generation gen of the crash test writes. Every fifth
// generation holds a larger table, so that kills also land inside long writes.
Config CrashConfig(int64_t gen) {
  Config c;
  c.Server = "https://s.quorvex.example";
  c.Token = "token-" + std::to_string(gen);
  c.Folder = "/srv/customers/" + std::to_string(gen);
  if (gen % 3 != 0) c.Exts = {"pdf", "docx"};
  c.Paused = gen % 2 == 1;
  c.LastMode = gen % 4 == 0 ? "copy" : "office";
  return c;
}

FileTable CrashFiles(int64_t gen) {
  FileTable t;
  t["!gen"] = FileState{gen, gen};
  const int n = gen % 5 == 0 ? 1500 : static_cast<int>(gen % 40);
  for (int k = 0; k < n; ++k) {
    std::string path = "C";
    path += std::to_string(k % 97);
    path += "/2025/Rechnung/f";
    path += std::to_string(k);
    path += '-';
    path += std::to_string(gen);
    path += ".pdf";
    t[path] = FileState{gen + k, k};
  }
  return t;
}

// Catches a save that can leave a cut or empty file under the real name: a
// child saves both files in a loop and is killed at a random moment; the files
// must then be complete, well-formed and equal to one generation written.
TEST(StoreCrash, KilledWhileSavingLeavesCompleteFiles) {
  TempDir tmp;
  const std::string dir = tmp.path();
  {
    auto st = LoadStore(dir);
    MutexLock lock(st->mu);
    st->Cfg = CrashConfig(0);
    st->Files = CrashFiles(0);
    ASSERT_TRUE(st->SaveConfig().has_value());
    ASSERT_TRUE(st->SaveFiles().has_value());
  }
  std::mt19937 rng(std::random_device{}());
  constexpr int kRounds = 300;
  int strayTmp = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const int64_t base = int64_t{round} * 1'000'000;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Bounded, in case the parent dies before it kills us.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      auto st = LoadStore(dir);
      MutexLock lock(st->mu);
      for (int64_t gen = base; std::chrono::steady_clock::now() < until; ++gen) {
        st->Cfg = CrashConfig(gen);
        st->Files = CrashFiles(gen);
        (void)st->SaveConfig();
        (void)st->SaveFiles();
      }
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 15'000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

    SCOPED_TRACE("round " + std::to_string(round));
    if (std::filesystem::exists(dir + "/state.json.tmp") ||
        std::filesystem::exists(dir + "/config.json.tmp")) {
      ++strayTmp;
    }
    const std::string config = ReadFile(dir + "/config.json");
    Config cfg;
    ASSERT_TRUE(DecodeConfig(config, cfg)) << config;
    ASSERT_TRUE(cfg.Token.starts_with("token-")) << config;
    const int64_t cfgGen = std::stoll(cfg.Token.substr(6));
    EXPECT_EQ(config, EncodeConfig(CrashConfig(cfgGen)));

    const std::string state = ReadFile(dir + "/state.json");
    FileTable files;
    ASSERT_TRUE(DecodeFiles(state, files)) << state.size() << " bytes";
    ASSERT_TRUE(files.contains("!gen"));
    const int64_t filesGen = files["!gen"].Size;
    EXPECT_EQ(state, EncodeFiles(CrashFiles(filesGen)));
    // state.json is saved after config.json, so it is never ahead of it.
    EXPECT_TRUE(filesGen == cfgGen || filesGen + 1 == cfgGen ||
                (filesGen < base && cfgGen >= base) || (filesGen < base && cfgGen < base))
        << filesGen << " " << cfgGen;
    EXPECT_EQ(Mode(dir + "/config.json"), 0600);
    EXPECT_EQ(Mode(dir + "/state.json"), 0600);
  }
  RecordProperty("rounds_with_stray_tmp", strayTmp);
}

}  // namespace
}  // namespace qv
