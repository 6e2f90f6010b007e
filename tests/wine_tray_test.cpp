// The Windows program's icon next to the clock, under wine on a desktop that
// has a taskbar (wine's explorer with its "shell" desktop on an X server of
// the case's own, Xvfb on a display number no other program holds): the icon
// is added and shows the state, it is added again when a new taskbar is
// announced, its clicks open the page, and its menu's commands do what they
// say at the stand-in service and on the page: Check now makes a pass, Pause
// stops passes and the live line, Quit ends the process with every answered
// upload in state.json.
//
// What the icon shows is read off screenshots of the taskbar (imagemagick):
// the badge of each state has a colour of its own. Mouse clicks are real X
// input (xdotool), which wine's taskbar hands to the program as the shell
// does. The menu's middle items are chosen by posting their WM_COMMAND, as
// the menu itself does (tray_shell.exe): under Xvfb without a window manager
// the menu gets no keyboard, and only its first and last items have a place
// that does not depend on the font. tray_shell.exe also plays the restarted
// Explorer (the icon forgotten, then "TaskbarCreated"), since ending wine's
// explorer takes the program's windows with it.
//
// The cases skip where Xvfb is not installed (scripts/setup installs it) or
// the Windows build has not been made.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "private_loopback.h"
#include "wine_program_fixture.h"

namespace qv {
namespace {

using namespace wine_test;  // the fixture, the page helpers, and the names they use

const std::string kTools[] = {"/usr/bin/xdotool", "/usr/bin/import", "/usr/bin/convert"};

// The colours of the icon's badges (scripts/make-icons) and of the logo.
struct Rgb {
  int r, g, b;
};
constexpr Rgb kRed{0xd9, 0x30, 0x25};
constexpr Rgb kGrey{0x6b, 0x7a, 0x74};
constexpr Rgb kBlue{0x1a, 0x73, 0xe8};
constexpr Rgb kLogo[] = {{0x12, 0x8c, 0x7e}, {0x07, 0x5e, 0x54}, {0x25, 0xd3, 0x66}, {0xbf, 0xf3, 0xd6}};

bool Near(const Rgb& a, const Rgb& b, int limit) {
  return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) <= limit;
}

// What the right end of the taskbar shows: how many pixels of the logo and
// of each badge, and where the logo's pixels lie.
struct TrayLook {
  int logo = 0, red = 0, grey = 0, blue = 0;
  int x = 0, y = 0;  // the middle of the logo's pixels, on the screen
  bool Icon() const { return logo >= 20; }
};

// The right end of the taskbar: the last 64 columns of the bottom 20 rows.
constexpr int kAreaX = 960, kAreaY = 748;

class WineTaskbar : public WineProgram {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    for (const std::string& tool : kTools) ASSERT_TRUE(std::filesystem::exists(tool)) << tool << " is missing";
    WineProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(std::filesystem::exists(kWindowsBuild + "/tray_shell.exe"));
    StartDisplay();
    ASSERT_FALSE(display.empty()) << "no free X display";

    // The prefix's programs draw on X and join one desktop with a taskbar.
    Put(tmp.path(), "desktop.reg",
        "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Drivers]\r\n\"Graphics\"=\"x11\"\r\n\r\n"
        "[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]\r\n\"Desktop\"=\"shell\"\r\n\r\n"
        "[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\r\n\"shell\"=\"1024x768\"\r\n");
    ASSERT_EQ(Wine({"reg", "import", WinPath(tmp / "desktop.reg")}), 0);
    explorer = std::make_unique<Program>(kWineRun,
                                         std::vector<std::string>{"explorer", "/desktop=shell,1024x768"}, Env(),
                                         tmp.path());
    ASSERT_TRUE(Eventually([&] { return X({"xdotool", "search", "--name", "Wine desktop"}) == 0; }, 60s))
        << "wine's desktop did not come up";
  }

  void TearDown() override {
    WineProgram::TearDown();
    explorer.reset();
    StopDisplay();
  }

  std::map<std::string, std::string> Env() const override {
    std::map<std::string, std::string> env = WineProgram::Env();
    env["QV_WINE_DISPLAY"] = display;
    return env;
  }

  // An X server on a display number that no other program holds: its lock
  // file and socket are machine-wide, whatever the network namespace. A lock
  // left by a server that is gone is Xvfb's to take over.
  void StartDisplay() {
    for (int n = 100 + getpid() % 400, tries = 0; tries < 50; ++n, ++tries) {
      const std::string num = std::to_string(n);
      if (LockHeld("/tmp/.X" + num + "-lock")) continue;
      auto x = std::make_unique<Program>(
          "/usr/bin/Xvfb", std::vector<std::string>{":" + num, "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
          std::map<std::string, std::string>{}, tmp.path());
      display = ":" + num;
      if (Eventually([&] { return !x->Running() || X({"xdotool", "getdisplaygeometry"}) == 0; }, 20s) &&
          x->Running()) {
        xvfb = std::move(x);
        displayNumber = num;
        return;
      }
      display.clear();
    }
  }

  // True when the lock file names a process that runs.
  static bool LockHeld(const std::string& lock) {
    std::string text = ReadFile(lock);
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
  }

  // The server is ended without the chance to tidy up: its lock and socket go here.
  void StopDisplay() {
    xvfb.reset();
    if (displayNumber.empty()) return;
    std::error_code ec;
    std::filesystem::remove("/tmp/.X" + displayNumber + "-lock", ec);
    std::filesystem::remove("/tmp/.X11-unix/X" + displayNumber, ec);
  }

  // Runs an X tool on the case's display; its exit status.
  int X(const std::vector<std::string>& args, std::string* out = nullptr) {
    Program p(args[0][0] == '/' ? args[0] : "/usr/bin/" + args[0], {args.begin() + 1, args.end()},
              {{"DISPLAY", display}}, tmp.path());
    const int status = p.Wait(30s);
    if (out != nullptr) *out = p.Stdout();
    return status;
  }

  // Runs a Windows program of the prefix on the desktop; its exit status.
  int Wine(const std::vector<std::string>& args, std::string* out = nullptr) {
    Program p(kWineRun, args, Env(), tmp.path());
    const int status = p.Wait(60s);
    if (out != nullptr) *out = p.Stdout();
    return status;
  }

  int Shell(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> all = {kWindowsBuild + "/tray_shell.exe"};
    all.insert(all.end(), args.begin(), args.end());
    return Wine(all, out);
  }

  // A screenshot of the whole screen, kept as name in build/screenshots/.
  void Screenshot(const std::string& name) {
    const std::string dir = std::string(QV_SOURCE_DIR) + "/build/screenshots";
    std::filesystem::create_directories(dir);
    EXPECT_EQ(X({"import", "-window", "root", dir + "/" + name}), 0);
  }

  TrayLook Look() {
    TrayLook look;
    const std::string shot = tmp / "tray.png";
    if (X({"import", "-window", "root", "-crop", "64x20+" + std::to_string(kAreaX) + "+" + std::to_string(kAreaY),
           shot}) != 0) {
      return look;
    }
    std::string text;
    if (X({"convert", shot, "-depth", "8", "txt:-"}, &text) != 0) return look;
    // Lines read "x,y: (r,g,b)  #RRGGBB  srgb(...)".
    static const std::regex kPixel(R"((\d+),(\d+): \([^)]*\)\s+#([0-9A-Fa-f]{6}))");
    long sx = 0, sy = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kPixel); it != std::sregex_iterator(); ++it) {
      const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]);
      const int v = std::stoi((*it)[3], nullptr, 16);
      const Rgb c{v >> 16, (v >> 8) & 0xFF, v & 0xFF};
      look.red += Near(c, kRed, 45);
      look.grey += Near(c, kGrey, 30);
      look.blue += Near(c, kBlue, 45);
      for (const Rgb& l : kLogo) {
        if (Near(c, l, 40)) {
          ++look.logo;
          sx += x;
          sy += y;
          break;
        }
      }
    }
    if (look.logo > 0) {
      look.x = kAreaX + static_cast<int>(sx / look.logo);
      look.y = kAreaY + static_cast<int>(sy / look.logo);
    }
    return look;
  }

  bool WaitLook(const std::function<bool(const TrayLook&)>& want, TrayLook* got = nullptr) {
    TrayLook last;
    const bool ok = Eventually(
        [&] {
          last = Look();
          return want(last);
        },
        60s);
    if (got != nullptr) *got = last;
    return ok;
  }

  void Click(int x, int y, int button) {
    ASSERT_EQ(X({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)}), 0);
  }

  // Opens the menu with a right click on the icon; its screen rectangle.
  std::vector<int> OpenMenu(const TrayLook& at) {
    Click(at.x, at.y, 3);
    std::string out;
    EXPECT_TRUE(Eventually([&] { return Shell({"menu"}, &out) == 0; }, 30s)) << "no menu opened";
    std::vector<int> rect;
    static const std::regex kNumber(R"(-?\d+)");
    for (std::sregex_iterator it(out.begin(), out.end(), kNumber), end; it != end; ++it) {
      rect.push_back(std::stoi(it->str()));
    }
    return rect;
  }

  std::string display;        // ":<n>"
  std::string displayNumber;  // set while the server is ours
  std::unique_ptr<Program> xvfb;
  std::unique_ptr<Program> explorer;
};

bool UpToDate(const TrayLook& l) { return l.Icon() && l.red < 3 && l.grey < 3 && l.blue < 3; }

// Catches an icon that is never added (or added without the program's
// picture), one shown without the state of an unpaired computer, a left
// click or the menu's default item that does not open the page, and an icon
// that stays away after a new taskbar is announced.
TEST_F(WineTaskbar, IconClicksAndANewTaskbar) {
  Program& p = Start({"--background"});
  ASSERT_TRUE(Serving(p)) << p.Stderr();
  TrayLook look;
  ASSERT_TRUE(WaitLook([](const TrayLook& l) { return l.Icon() && l.red >= 3; }, &look))
      << "no icon needing attention; logo " << look.logo << ", red " << look.red;

  Click(look.x, look.y, 1);
  ASSERT_TRUE(Eventually([&] { return Opened().size() == 1; }, 30s));
  EXPECT_EQ(Opened(), std::vector<std::string>{kUrl});

  const std::vector<int> menu = OpenMenu(look);
  ASSERT_EQ(menu.size(), 4u);
  Screenshot("taskbar-menu.png");
  // The first item, the default one, lies just below the menu's top edge.
  Click(menu[0] + 30, menu[1] + 10, 1);
  ASSERT_TRUE(Eventually([&] { return Opened().size() == 2; }, 30s));
  EXPECT_EQ(Opened(), (std::vector<std::string>{kUrl, kUrl}));

  // Explorer restarted: it has forgotten the icon, then announces its taskbar.
  ASSERT_EQ(Shell({"forget"}), 0);
  ASSERT_TRUE(WaitLook([](const TrayLook& l) { return !l.Icon(); })) << "the icon did not go";
  ASSERT_EQ(Shell({"created"}), 0);
  EXPECT_TRUE(WaitLook([](const TrayLook& l) { return l.Icon() && l.red >= 3; }))
      << "the icon was not added again";
  Screenshot("taskbar-icon.png");
  EXPECT_TRUE(p.Running());
}

// Catches a "Check now" that makes no pass, a "Pause syncing" that lets
// passes or the live line go on (or is not saved, or not shown on the page and
// in the icon), and a "Resume syncing" that does not bring both back.
TEST_F(WineTaskbar, CheckNowPauseAndResumeFromTheMenu) {
  const std::string first = "C1001_Tarin_Velo/2024/Invoices/Invoice 7.pdf";
  Put(folder, first, "%PDF-1.4 seven");
  dev::StatusFields st = svc->status();
  st.mode = "office";
  svc->SetStatus(st);
  WritePairedConfig(svc->AddDevice("Empfang"));
  const auto started = std::chrono::steady_clock::now();
  Program& p = Start({"--background"});
  ASSERT_TRUE(Serving(p)) << p.Stderr();
  ASSERT_TRUE(Eventually([&] { return svc->Stubs().count(first) == 1; }, 60s)) << Data("sync.log");
  std::optional<int64_t> lineId = line->WaitOpen(60s);
  ASSERT_TRUE(lineId);
  ASSERT_TRUE(WaitLook(UpToDate)) << "the icon does not show up to date";

  // Check now: a pass at once, not at the minute's tick.
  const std::string second = "C1001_Tarin_Velo/2024/Invoices/Invoice 8.pdf";
  Put(folder, second, "%PDF-1.4 eight");
  ASSERT_EQ(Shell({"command", "check"}), 0);
  ASSERT_TRUE(Eventually([&] { return svc->Stubs().count(second) == 1; }, 40s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 58s) << "the stub may have come with the minute's tick";

  // Pause: saved, on the page and in the icon; the live line closes.
  ASSERT_EQ(Shell({"command", "pause"}), 0);
  EXPECT_TRUE(Eventually([&] { return std::regex_search(Data("config.json"), std::regex(R"("paused":\s*true)")); }));
  EXPECT_TRUE(Eventually([&] { return PageBody().find("<dd>Paused</dd>") != std::string::npos; }));
  EXPECT_TRUE(line->WaitEnded(*lineId, 60s)) << "the live line stayed open";
  EXPECT_TRUE(WaitLook([](const TrayLook& l) { return l.Icon() && l.grey >= 3; })) << "the icon does not show paused";
  Screenshot("taskbar-paused.png");

  // A Check now while paused makes no pass that reaches the service. There
  // is no event for a pass that does nothing: a few seconds without one.
  const std::string third = "C1001_Tarin_Velo/2024/Invoices/Invoice 9.pdf";
  Put(folder, third, "%PDF-1.4 nine");
  const size_t statusCalls = svc->RequestsTo("/api/sync/status").size();
  ASSERT_EQ(Shell({"command", "check"}), 0);
  EXPECT_FALSE(Eventually([&] { return svc->RequestsTo("/api/sync/status").size() > statusCalls; }, 4s));
  EXPECT_EQ(svc->Stubs().count(third), 0u);

  // Resume: the waiting file goes, the line opens again, the icon is settled.
  ASSERT_EQ(Shell({"command", "resume"}), 0);
  EXPECT_TRUE(Eventually([&] { return svc->Stubs().count(third) == 1; }, 60s));
  EXPECT_TRUE(line->WaitOpen(60s, *lineId)) << "the live line did not open again";
  EXPECT_TRUE(WaitLook(UpToDate)) << "the icon does not show up to date again";
  EXPECT_TRUE(p.Running());
}

// Catches a Quit that loses the uploads answered since the last save of
// state.json, that ends with another exit status or leaves the icon behind,
// and a page whose update notice still sends people to the Task Manager.
TEST_F(WineTaskbar, QuitSavesEveryAnsweredUpload) {
  constexpr int kCount = 60;
  const std::string body(8 * 1024, 'x');
  for (int i = 0; i < kCount; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "C1001_Tarin_Velo/2024/Invoices/Invoice %03d.pdf", i);
    Put(folder, name, "%PDF-1.4 " + body);
    // Settled long ago: sent once and recorded with its size (a file written
    // in the seconds before its upload is recorded for another look).
    std::filesystem::last_write_time(folder + "/" + name, std::filesystem::file_time_type::clock::now() - 1h);
  }
  dev::StatusFields st = svc->status();
  st.latest = "1.0.9";
  svc->SetStatus(st);
  // About two uploads a second: Quit comes in the middle of the pass.
  svc->SetUploadThrottle(16 * 1024);
  WritePairedConfig(svc->AddDevice("Empfang"));
  Program& p = Start({"--background"});
  ASSERT_TRUE(Serving(p)) << p.Stderr();
  EXPECT_TRUE(Eventually(
      [&] {
        return PageBody().find("right-click the Quorvex Sync icon next to the clock, then Quit") != std::string::npos;
      },
      30s))
      << PageBody();
  EXPECT_EQ(PageBody().find("Task Manager"), std::string::npos);

  // Past the save after the 25th upload, then one upload held unanswered.
  ASSERT_TRUE(Eventually([&] { return svc->Files().size() >= 28; }, 120s)) << Data("sync.log");
  svc->HoldBody("PUT", "/api/sync/file");
  ASSERT_TRUE(Eventually([&] { return svc->Held() == 1; }, 30s));
  const std::map<std::string, dev::StoredFile> answered = svc->Files();
  ASSERT_LT(answered.size(), static_cast<size_t>(kCount));

  TrayLook look;
  ASSERT_TRUE(WaitLook([](const TrayLook& l) { return l.Icon(); }, &look));
  const std::vector<int> menu = OpenMenu(look);
  ASSERT_EQ(menu.size(), 4u);
  // The last item, "Quit Quorvex Sync", lies just above the menu's bottom edge.
  Click(menu[0] + 30, menu[3] - 10, 1);
  EXPECT_EQ(p.Wait(60s), 0) << p.Stderr();
  svc->ReleaseHeld();

  FileTable saved;
  ASSERT_TRUE(DecodeFiles(Data("state.json"), saved)) << Data("state.json");
  for (const auto& [rel, file] : answered) {
    SCOPED_TRACE(rel);
    ASSERT_EQ(saved.count(rel), 1u);
    EXPECT_EQ(saved.at(rel).Size, static_cast<int64_t>(file.content.size()));
  }
  EXPECT_TRUE(WaitLook([](const TrayLook& l) { return !l.Icon(); })) << "the icon stayed on the taskbar";
}

}  // namespace
}  // namespace qv
