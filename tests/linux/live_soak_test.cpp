// Soak run of the live loop with short durations: rounds of requests (found
// and missing files), refused attempts and reconnections against the
// in-process stand-in. After each round, with every request answered and a
// new line open, the process's thread count (/proc/self/task) and resident
// memory are sampled; both must stay where they were after the warm-up.
// QV_SOAK_SECONDS sets the length (default 40 s).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "live_test_util.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using live_test::Eventually;
using live_test::LiveRig;
using live_test::Put;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers' own memory hides the program's
#else
constexpr bool kSanitized = false;
#endif

int64_t Threads() {
  int64_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

int64_t ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// Failure messages received on one connection.
int64_t Fails(const dev::LiveLine& line, int64_t conn) {
  int64_t n = 0;
  for (const auto& t : line.Texts()) n += t.conn == conn && t.text.starts_with(R"({"t":"fail")");
  return n;
}

TEST(LiveSoak, ThreadsAndMemoryStaySteady) {
  const char* env = std::getenv("QV_SOAK_SECONDS");
  const auto length = std::chrono::seconds(env ? std::max(5, std::atoi(env)) : 40);

  dev::Options opts;
  opts.keepRequests = 200;  // the stand-in's own records stay small
  opts.discardUploads = true;
  LiveRig rig(opts, 5000);
  ASSERT_TRUE(rig.svc) << rig.error;
  Put(rig.folder, "C1/2024/Invoices/a.pdf", std::string(64 << 10, 'a'));
  Put(rig.folder, "b.pdf", "b");
  LiveTimings t;
  t.idle = 20ms;
  t.firstRetry = 30ms;
  t.doubleBelow = 200ms;
  t.readTimeout = 5s;
  t.keepAlive = 100ms;
  t.pauseAfter = 20ms;
  t.uploadLimit = 10s;
  rig.StartLoop(t);

  std::optional<int64_t> conn = rig.line->WaitOpen(10s);
  ASSERT_TRUE(conn);
  int64_t asked = 0, found = 0, connections = 1;
  std::vector<int64_t> threads, rss;
  const auto end = std::chrono::steady_clock::now() + length;
  for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
    const int64_t servedBefore = rig.Served();
    constexpr int kPerRound = 12;
    for (int i = 0; i < kPerRound; ++i) {
      const bool exists = i % 3 != 2;
      ASSERT_TRUE(rig.line->Get(exists ? (i % 2 ? "b.pdf" : "C1/2024/Invoices/a.pdf") : "no.pdf",
                                "rid" + std::to_string(i)));
      ++asked;
      found += exists;
    }
    ASSERT_TRUE(Eventually(
        [&] { return rig.Served() - servedBefore + Fails(*rig.line, *conn) == kPerRound; }, 20s))
        << "round " << round << ": " << rig.Served() - servedBefore << " served, "
        << Fails(*rig.line, *conn) << " failed of " << kPerRound;
    ASSERT_EQ(rig.Served(), found);
    // End the line, with a refused attempt every other round.
    if (round % 2 == 1) {
      rig.svc->Script(live_test::LiveRefusal(503, "busy", "application/json"));
    }
    ASSERT_TRUE(rig.line->Close(1000));
    conn = rig.line->WaitOpen(10s, *conn);
    ASSERT_TRUE(conn) << "round " << round;
    ++connections;
    ASSERT_TRUE(Eventually([&] { return rig.Live(); }, 5s));
    threads.push_back(Threads());
    rss.push_back(ResidentKiB());
  }
  ASSERT_GE(threads.size(), 6u) << "too few rounds to tell";
  const size_t warm = threads.size() / 3;
  const int64_t warmThreads = *std::max_element(threads.begin(), threads.begin() + warm);
  const int64_t lateThreads = *std::max_element(threads.end() - warm, threads.end());
  const int64_t warmRss = rss[warm - 1], lateRss = rss.back();
  std::printf("soak: %zu rounds, %lld connections, %lld requests; threads %lld after warm-up, "
              "%lld at the end; resident %lld KiB after warm-up, %lld KiB at the end\n",
              threads.size(), static_cast<long long>(connections), static_cast<long long>(asked),
              static_cast<long long>(warmThreads), static_cast<long long>(lateThreads),
              static_cast<long long>(warmRss), static_cast<long long>(lateRss));
  // A thread left behind per connection or per request would add dozens.
  EXPECT_LE(lateThreads, warmThreads + 2);
  if (!kSanitized) {
    EXPECT_LT(lateRss - warmRss, 8 * 1024);
  }
  EXPECT_EQ(rig.Log().size(), static_cast<size_t>(threads.size() / 2));  // one "live:" per refusal
}

}  // namespace
}  // namespace qv
