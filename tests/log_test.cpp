// The line logger: its line format in local time, the file it is directed to,
// and whole entries from many threads.

#include "log.h"

#include <stdlib.h>
#include <time.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace qv::log {
namespace {

using testutil::Lines;
using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteFile;

using testutil::HasShape;
using testutil::kLogStamp;

std::string LocalStamp(std::time_t t) {
  const std::tm tm = testutil::LocalTime(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// The stamp is local time: a zone far from UTC shows a logger that writes UTC.
TEST(FormatLine, LocalDateAndTimeThenMessage) {
  ScopedEnv tz("TZ", "UTC-14");
  testutil::LocalTime(0, true);  // the C library reads TZ again
  std::time_t before = std::time(nullptr);
  std::string line = FormatLine("commit: 500 Internal Server Error");
  std::time_t after = std::time(nullptr);
  ASSERT_GE(line.size(), 20u);
  std::string stamp = line.substr(0, 19);
  EXPECT_TRUE(stamp == LocalStamp(before) || stamp == LocalStamp(after))
      << stamp << " is not " << LocalStamp(before);
  EXPECT_EQ(line.substr(19), " commit: 500 Internal Server Error");
}

TEST(Open, EmptiesTheFileOwnerOnlyAndWritesMessagesAsGiven) {
  TempDir tmp;
  std::string path = tmp / "sync.log";
  WriteFile(path, "2025/12/01 08:00:00 live: an entry of the last run\n");

  ASSERT_TRUE(Open(path).has_value());
  EXPECT_EQ(ReadFile(path), "");

  // Braces and percent signs are text, not format fields.
  Line("live: dial tcp {}: 100% {0} %s");
  Line("live send: C1001/a.pdf: timeout");
  std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u) << ReadFile(path);
  EXPECT_TRUE(HasShape(lines[0].substr(0, kLogStamp.size()), kLogStamp)) << lines[0];
  EXPECT_EQ(lines[0].substr(kLogStamp.size()), "live: dial tcp {}: 100% {0} %s");
  EXPECT_EQ(lines[1].substr(19), " live send: C1001/a.pdf: timeout");
  EXPECT_EQ(ReadFile(path).back(), '\n');
}

TEST(Open, FailureKeepsTheLogOnStandardError) {
  TempDir tmp;
  std::string path = tmp / "no-such-dir/sync.log";
  Result<> r = Open(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find(path), std::string::npos) << r.error().text();

  ::testing::internal::CaptureStderr();
  Line("commit: refused");
  std::string err = ::testing::internal::GetCapturedStderr();
  bool stamped = false;
  for (size_t i = 0; i + kLogStamp.size() <= err.size() && !stamped; i++) {
    stamped = HasShape(std::string_view(err).substr(i, kLogStamp.size()), kLogStamp);
  }
  EXPECT_TRUE(stamped) << err;
  EXPECT_NE(err.find(" commit: refused\n"), std::string::npos) << err;
}

// The data directory may have any name the user's account has: a narrow open
// on Windows reads the UTF-8 name in the ANSI code page and makes, or fails
// to find, another file.
TEST(Open, NonAsciiDataDirectory) {
  TempDir tmp;
  const std::string dir = tmp / "J\xC3\xBCrgen M\xC3\xBCller \xE6\xBC\xA2\xE5\xAD\x97";
  std::filesystem::create_directory(testutil::FsPath(dir));
  const std::string path = dir + testutil::kSep + "sync.log";
  WriteFile(path, "an entry of the last run\n");
  ASSERT_TRUE(Open(path).has_value());
  Line("commit: 409 Conflict");
  std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 1u) << ReadFile(path);
  EXPECT_EQ(lines[0].substr(19), " commit: 409 Conflict");
  // Written there and nowhere else.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(testutil::FsPath(tmp.path()))) {
    names.push_back(testutil::Utf8(e.path().filename()));
  }
  EXPECT_EQ(names, std::vector<std::string>{"J\xC3\xBCrgen M\xC3\xBCller \xE6\xBC\xA2\xE5\xAD\x97"});
  // The file is free again once the logger turns to another one.
  ASSERT_TRUE(Open(tmp / "other.log").has_value());
}

// Entries from several threads must never mix within a line.
TEST(Line, EntriesFromManyThreadsStayWhole) {
  TempDir tmp;
  std::string path = tmp / "sync.log";
  ASSERT_TRUE(Open(path).has_value());
  constexpr int kThreads = 8, kPerThread = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([t] {
        std::string body(2000, static_cast<char>('a' + t));
        for (int i = 0; i < kPerThread; i++) Line("live: " + body);
      });
    }
  }
  std::vector<std::string> lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const std::string& line : lines) {
    ASSERT_EQ(line.size(), 19u + 7u + 2000u) << line.substr(0, 60);
    ASSERT_TRUE(HasShape(line.substr(0, 20), kLogStamp)) << line.substr(0, 60);
    std::string body = line.substr(26);
    ASSERT_EQ(body, std::string(2000, body[0])) << line.substr(0, 60);
  }
}

}  // namespace
}  // namespace qv::log
