// The notification-area icon's decisions, the same on every platform: which
// picture and tooltip each state gives, tooltips cut to what the shell holds,
// notices once per occurrence, and the watcher that follows the Syncer's and
// the Store's changes without polling.
#include "tray_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "errors.h"
#include "syncer.h"
#include "test_util.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using platform::TrayIcon;
using platform::TrayNotice;
using platform::TrayShow;

// The UTF-16 length of valid UTF-8 text, counted here from the bytes.
size_t Utf16Units(const std::string& s) {
  size_t units = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// An input for a computer that is paired, has a folder and has finished a
// pass with nothing left: up to date.
TrayInput Settled() {
  TrayInput in;
  in.Paired = true;
  in.Folder = "D:\\Clients";
  in.Started = true;
  return in;
}

TEST(TrayView, EachState) {
  const std::string longError =
      "C1003_J\xC3\xB6rg_Wei\xC3\x9F/2025/Rechnungen/\xC3\x9C" "bersicht M\xC3\xA4rz.pdf: " +
      std::string(150, 'x');
  struct Case {
    const char* name;
    std::function<void(TrayInput&)> change;
    TrayIcon icon;
    std::string tip;  // exact, or the start of a cut one when cut is set
    bool cut = false;
  };
  const std::vector<Case> cases = {
      // Catches a settled computer shown as anything but up to date.
      {"settled", [](TrayInput&) {}, TrayIcon::kUpToDate, "Quorvex Sync: up to date"},
      // Catches a pass with files left shown as up to date, or the count lost.
      {"sending", [](TrayInput& in) { in.Pending = 12; }, TrayIcon::kSending,
       "Quorvex Sync: sending 12 files"},
      // Catches "1 files".
      {"sending one", [](TrayInput& in) { in.Pending = 1; }, TrayIcon::kSending,
       "Quorvex Sync: sending 1 file"},
      // Catches the start, before any pass ended, shown as up to date.
      {"starting", [](TrayInput& in) { in.Started = false; }, TrayIcon::kSending,
       "Quorvex Sync: starting\xE2\x80\xA6"},
      // Catches a pause hidden behind the files a pass had left.
      {"paused", [](TrayInput& in) { in.Paused = true; in.Pending = 3; }, TrayIcon::kPaused,
       "Quorvex Sync: paused"},
      // Catches an unpaired computer shown as paused or fine.
      {"not paired", [](TrayInput& in) { in.Paired = false; in.Paused = true; }, TrayIcon::kAttention,
       "Quorvex Sync: needs attention: connect this computer on the page"},
      // Catches removals waiting for confirmation shown as plain sending.
      {"confirm", [](TrayInput& in) { in.NeedConfirm = 40; in.Pending = 2; }, TrayIcon::kAttention,
       "Quorvex Sync: needs attention: 40 files are missing from the folder"},
      // Catches the page's error missing from the icon, or a pause winning over it.
      {"error", [](TrayInput& in) {
         in.LastError = "The folder cannot be opened: D:\\Clients. Is the drive connected?";
         in.Paused = true;
       },
       TrayIcon::kAttention,
       "Quorvex Sync: needs attention: The folder cannot be opened: D:\\Clients. Is the drive connected?"},
      // Catches a computer without a folder shown as up to date.
      {"no folder", [](TrayInput& in) { in.Folder.clear(); }, TrayIcon::kAttention,
       "Quorvex Sync: needs attention: choose the folder on the page"},
      // Catches settings that exist only in memory going unnoticed.
      {"unsaved", [](TrayInput& in) { in.Unsaved = true; }, TrayIcon::kAttention,
       "Quorvex Sync: needs attention: settings could not be saved, the disk may be full"},
      // Catches a long error (names beyond ASCII, a line break) that overflows
      // the shell's 128 units or is cut inside a character.
      {"long error", [&](TrayInput& in) { in.LastError = "Line one\n" + longError; }, TrayIcon::kAttention,
       "Quorvex Sync: needs attention: Line one C1003_J\xC3\xB6rg_Wei\xC3\x9F", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrayInput in = Settled();
    c.change(in);
    const TrayShow show = TrayViewOf(in);
    EXPECT_EQ(show.icon, c.icon);
    EXPECT_EQ(show.paused, in.Paused);
    if (!c.cut) {
      EXPECT_EQ(show.tip, c.tip);
      continue;
    }
    EXPECT_TRUE(show.tip.starts_with(c.tip)) << show.tip;
    EXPECT_TRUE(show.tip.ends_with("\xE2\x80\xA6")) << show.tip;
    EXPECT_EQ(Utf16Units(show.tip), kTrayTipUnits) << show.tip;
  }
}

TEST(TrayView, FitUtf16) {
  const std::string euro = "\xE2\x82\xAC";       // U+20AC: 3 bytes, 1 unit
  const std::string emoji = "\xF0\x9F\x93\x84";  // U+1F4C4: 4 bytes, 2 units
  const std::string dots = "\xE2\x80\xA6";
  struct Case {
    const char* name;
    std::string text;
    size_t units;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Catches a text that fits exactly being cut anyway.
      {"fits exactly", "abcde", 5, "abcde"},
      // Catches a cut that leaves no room for the ellipsis.
      {"one over", "abcdef", 5, "abcd" + dots},
      // Catches a cut that counts bytes instead of units (the euro signs fit).
      {"three-byte characters", euro + euro + euro, 3, euro + euro + euro},
      // Catches a cut inside a three-byte character.
      {"cut before a three-byte character", "abc" + euro + "d", 4, "abc" + dots},
      // Catches a character beyond U+FFFF counted as one unit, which would
      // leave half a surrogate pair in the shell's field.
      {"surrogate pair over the end", "abc" + emoji, 4, "abc" + dots},
      {"surrogate pair at the end", "ab" + emoji, 4, "ab" + emoji},
      // Catches invalid bytes passed on (the shell's conversion would drop
      // or mangle them) and line breaks that make a tooltip of two lines.
      {"invalid bytes and breaks", "a\xFF" "b\r\nc\td", 20, "a\xEF\xBF\xBD" "b  c d"},
      // Catches an ellipsis put where not even it fits.
      {"no room", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FitUtf16(c.text, c.units), c.want);
  }
}

TEST(TrayNotices, OncePerOccurrence) {
  struct Step {
    const char* name;
    std::function<void(TrayInput&)> change;  // applied to the previous step's input
    std::vector<std::string> want;           // the notices' texts
  };
  const std::string confirm12 =
      "12 files are missing from the folder. Nothing is removed from Quorvex until you confirm on the page.";
  const std::string revoked =
      "Quorvex disconnected this computer. Connect it again on the page with a new code from the admin panel.";
  const std::string folder = "The folder D:\\Clients could not be opened 3 times in a row. Is the drive connected?";
  // One run through, each step building on the one before.
  const std::vector<Step> steps = {
      {"settled", [](TrayInput&) {}, {}},
      // Catches a guard that holds files back without a notice.
      {"guard holds back", [](TrayInput& in) { in.NeedConfirm = 12; }, {confirm12}},
      // Catches the notice repeated at every pass while the files still wait,
      // also when their count changes.
      {"still held", [](TrayInput& in) { in.NeedConfirm = 14; }, {}},
      {"confirmed", [](TrayInput& in) { in.NeedConfirm = 0; }, {}},
      // Catches a second occurrence after the first cleared going untold.
      {"held again", [](TrayInput& in) { in.NeedConfirm = 12; }, {confirm12}},
      {"cleared", [](TrayInput& in) { in.NeedConfirm = 0; }, {}},
      // Catches a folder failure told before the third pass in a row, or
      // told again at the fourth.
      {"folder fails twice", [](TrayInput& in) { in.FolderFailures = 2; }, {}},
      {"folder fails thrice", [](TrayInput& in) { in.FolderFailures = 3; }, {folder}},
      {"folder fails again", [](TrayInput& in) { in.FolderFailures = 4; }, {}},
      {"folder back", [](TrayInput& in) { in.FolderFailures = 0; }, {}},
      // Catches the service's disconnection going untold.
      {"revoked", [](TrayInput& in) { in.Paired = false; in.Revoked = 1; }, {revoked}},
      // Catches the same disconnection told again while still unpaired.
      {"revoked twice before pairing", [](TrayInput& in) { in.Revoked = 2; }, {}},
      {"paired again", [](TrayInput& in) { in.Paired = true; }, {}},
      // Catches the person's own Disconnect on the page taken for the service's.
      {"disconnected on the page", [](TrayInput& in) { in.Paired = false; }, {}},
      {"paired once more", [](TrayInput& in) { in.Paired = true; }, {}},
      {"revoked again", [](TrayInput& in) { in.Paired = false; in.Revoked = 3; }, {revoked}},
      // Catches two conditions that start together giving one notice only.
      {"two at once", [](TrayInput& in) { in.NeedConfirm = 12; in.FolderFailures = 3; }, {confirm12, folder}},
  };
  TrayNotices notices;
  TrayInput in = Settled();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change(in);
    std::vector<std::string> got;
    for (const TrayNotice& n : notices.Next(in)) {
      EXPECT_EQ(n.title, "Quorvex Sync");
      got.push_back(n.text);
    }
    EXPECT_EQ(got, s.want);
  }
}

// A Tray that records what it was asked to show.
class RecordingTray : public platform::Tray {
 public:
  void Show(const TrayShow& show) override {
    {
      std::lock_guard l(m_);
      shows_.push_back(show);
    }
    cv_.notify_all();
  }
  void Notify(const TrayNotice& notice) override {
    {
      std::lock_guard l(m_);
      notices_.push_back(notice);
    }
    cv_.notify_all();
  }
  bool Shown() const override { return true; }

  // Waits (bounded) until the latest view has the tooltip tip.
  bool WaitTip(const std::string& tip) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 20s, [&] { return !shows_.empty() && shows_.back().tip == tip; });
  }
  bool WaitNotices(size_t n) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 20s, [&] { return notices_.size() >= n; });
  }
  std::vector<TrayShow> Shows() {
    std::lock_guard l(m_);
    return shows_;
  }
  std::vector<TrayNotice> Notices() {
    std::lock_guard l(m_);
    return notices_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<TrayShow> shows_;
  std::vector<TrayNotice> notices_;
};

// Catches a change that reaches the page but not the icon (a status field
// written without the change signal, a Store change without Changed), a
// watcher that shows the same view twice, and one that does not end on stop.
TEST(WatchTray, FollowsTheSyncerAndTheStore) {
  testutil::TempDir home("qv-tray");
  Store st(home.path());
  {
    MutexLock l(st.mu);
    st.Cfg.Token = "t0k3n";
    st.Cfg.Folder = home.path();
    // Nothing listens there: the status call of a pass fails at once.
    st.Cfg.Server = "http://127.0.0.1:1";
  }
  std::unique_ptr<Syncer> sy = NewSyncer(&st);
  RecordingTray tray;
  std::jthread watcher([&](std::stop_token stop) { WatchTray(stop, st, *sy, tray, 0ms); });

  ASSERT_TRUE(tray.WaitTip("Quorvex Sync: starting\xE2\x80\xA6"));
  SyncStatus s;
  s.LastRun = std::chrono::system_clock::now();
  s.Pending = 5;
  sy->TEST_SetStatus(s);
  ASSERT_TRUE(tray.WaitTip("Quorvex Sync: sending 5 files"));

  // A pass that cannot reach the service shows its error.
  sy->RunOnce();
  const std::string err = sy->Snapshot().LastError;
  ASSERT_FALSE(err.empty());
  ASSERT_TRUE(tray.WaitTip(FitUtf16("Quorvex Sync: needs attention: " + err, kTrayTipUnits)));

  // The service disconnects the computer: the token goes, one notice.
  sy->handleAPIErr(Error::Api(ApiError{.Status = 401, .Msg = "This computer was disconnected.", .Code = "revoked"}));
  ASSERT_TRUE(tray.WaitTip("Quorvex Sync: needs attention: connect this computer on the page"));
  ASSERT_TRUE(tray.WaitNotices(1));

  // A change of the Store alone (as the page's actions make), then its signal.
  {
    MutexLock l(st.mu);
    st.Cfg.Token = "again";
    st.Cfg.Paused = true;
  }
  sy->setErr("");
  sy->Changed();
  ASSERT_TRUE(tray.WaitTip("Quorvex Sync: paused"));
  EXPECT_TRUE(tray.Shows().back().paused);

  watcher.request_stop();
  watcher.join();
  const std::vector<TrayShow> shows = tray.Shows();
  for (size_t i = 1; i < shows.size(); ++i) EXPECT_NE(shows[i], shows[i - 1]) << "shown twice: " << shows[i].tip;
  ASSERT_EQ(tray.Notices().size(), 1u);
  EXPECT_NE(tray.Notices()[0].text.find("disconnected this computer"), std::string::npos);
}

}  // namespace
}  // namespace qv
