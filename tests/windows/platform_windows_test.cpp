// Tests of the Windows desktop layer and of the local store over the Windows
// file-system layer, run on Windows or under wine. The store's files are
// compared with the golden files beside the program (copied there by the
// build), which the Linux build's store test compares with too. The
// program starts real child processes: argv_child.exe (built beside it), which
// reports what it received, copies of that child named as the tools the layer
// runs, the system's own reg, and copies of this program from other folders.
//
// The autostart test writes the current user's Run value "QuorvexSync",
// reads it back with the system's reg, and puts back what was there before.
// The environment may name QV_WORK_DIR (a fresh folder for the test's files;
// default a new folder under %TEMP%, removed at the end) and
// QV_EXPECT_HOSTNAME.

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "config.h"
#include "content_type.h"
#include "fs.h"
#include "internal/cmdline.h"
#include "listed_names.h"
#include "platform.h"
#include "platform_walk.h"
#include "cmdline_cases.h"
#include "test_util.h"
#include "win.h"

namespace {

namespace win = qv::platform::win;
using win::widen;

const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The folder script as pickFolder must pass it, written out independently of
// the layer's own copy.
const std::string kScript =
    "Add-Type -AssemblyName System.Windows.Forms; $d = New-Object System.Windows.Forms.FolderBrowserDialog; "
    "$d.Description = 'Folder with your customers'' files'; $d.ShowNewFolderButton = $false; "
    "$f = New-Object System.Windows.Forms.Form; $f.TopMost = $true; "
    "if ($d.ShowDialog($f) -eq 'OK') { [Console]::OutputEncoding = [Text.Encoding]::UTF8; $d.SelectedPath }";

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(const std::string& s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

// Sets (or, with nullopt, removes) an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value) : name_(widen(name)) {
    wchar_t buf[32768];
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name_.c_str(), buf, 32768);
    if (n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND) old_ = std::wstring(buf, n);
    SetEnvironmentVariableW(name_.c_str(), value ? widen(*value).c_str() : nullptr);
  }
  ~EnvVar() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

bool makeDirs(const std::string& path) {
  for (size_t pos = path.find('\\', 3); ; pos = path.find('\\', pos + 1)) {
    const std::string part = path.substr(0, pos);
    if (!CreateDirectoryW(widen(part).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    if (pos == std::string::npos) return true;
  }
}

bool writeFile(const std::string& path, const std::string& bytes) {
  HANDLE f = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  const bool ok = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && done == bytes.size();
  CloseHandle(f);
  return ok;
}

std::optional<std::string> readFile(const std::string& path) {
  HANDLE f = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(f, buf, sizeof(buf), &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(f);
  return out;
}

bool isDirectory(const std::string& path) {
  const DWORD a = GetFileAttributesW(widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('\\')); }

bool copyTo(const std::string& from, const std::string& to) {
  return makeDirs(dirOf(to)) && CopyFileW(widen(from).c_str(), widen(to).c_str(), FALSE);
}

// What argv_child reported.
struct Report {
  std::vector<std::string> shell;  // CommandLineToArgvW, argv[0] first
  std::vector<std::string> crt;    // wmain's argv, argv[0] first
  std::map<std::string, std::string> facts;  // show, stdin, console, probe
};

Report parseReport(const std::string& text) {
  Report r;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string key = line.substr(0, blank), value = line.substr(blank + 1);
    if (key == "shell") {
      r.shell.push_back(unhex(value));
    } else if (key == "crt") {
      r.crt.push_back(unhex(value));
    } else {
      r.facts[key] = value;
    }
  }
  return r;
}

// Both parsers must give back exactly argv0 followed by args.
void checkArgv(const Report& r, const std::string& argv0, const std::vector<std::string>& args) {
  std::vector<std::string> want{argv0};
  want.insert(want.end(), args.begin(), args.end());
  {
    SCOPED_TRACE("CommandLineToArgvW");
    EXPECT_EQ(r.shell, want);
  }
  {
    SCOPED_TRACE("C runtime argv");
    EXPECT_EQ(r.crt, want);
  }
}

// The shared hidden settings as the child saw them.
void checkHidden(const Report& r) {
  EXPECT_EQ(r.facts.count("show") ? r.facts.at("show") : "", "hidden");
  EXPECT_EQ(r.facts.count("stdin") ? r.facts.at("stdin") : "", "empty");
}

struct RunValue {
  bool found = false;
  DWORD type = 0;
  std::string data;
};

RunValue readRunValue() {
  RunValue v;
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"QuorvexSync", RRF_RT_ANY, &v.type, nullptr, &size) !=
      ERROR_SUCCESS) {
    return v;
  }
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"QuorvexSync", RRF_RT_ANY, &v.type, buf.data(), &size) !=
      ERROR_SUCCESS) {
    return v;
  }
  v.found = true;
  buf.resize(std::wcslen(buf.c_str()));
  v.data = win::narrow(buf);
  return v;
}

void writeRunValue(const RunValue& v) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  const std::wstring data = widen(v.data);
  RegSetValueExW(key, L"QuorvexSync", 0, v.type, reinterpret_cast<const BYTE*>(data.c_str()),
                 static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

void deleteRunValue() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    RegDeleteValueW(key, L"QuorvexSync");
    RegCloseKey(key);
  }
}

struct Paths {
  std::string self;   // this program
  std::string child;  // argv_child.exe beside it
  std::string work;   // a fresh folder for this run
  std::string empty;  // a folder with nothing in it
};

Paths& paths() {
  static Paths p;
  return p;
}

// The Run value data for a program path. Built by appending: gcc 12 warns
// falsely (-Wrestrict) on "literal" + std::string&& here.
std::string runData(const std::string& program) {
  std::string s = "\"";
  s += program;
  s += "\" --background";
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// ---- tests ------------------------------------------------------------------

// The quoting table as text, in this build too (another compiler and library).
TEST(WindowsChild, QuotingTable) {
  for (const auto& c : qv::testing::QuoteCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qv::platform::quoteArg(c.arg), c.quoted);
  }
}

// Every argument of the table reaches a real child as exactly one argument,
// byte for byte, through both of Windows's parsers; also with the child in a
// folder whose name has blanks and non-ASCII letters (argv[0] is quoted too),
// and with the empty argument last, where a lost "" would vanish unseen.
TEST(WindowsChild, ChildReceivesEachArgumentExactly) {
  std::vector<std::string> args;
  for (const auto& c : qv::testing::QuoteCases()) args.push_back(c.arg);
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  const std::string blankChild = paths().work + "\\child folder ü\\argv child.exe";
  EXPECT_TRUE(copyTo(paths().child, blankChild));

  struct Run {
    const char* name;
    std::string program;
    std::vector<std::string> args;
  };
  const Run runs[] = {
      {"table order", paths().child, args},
      {"reversed, empty argument last", paths().child, reversed},
      {"child path with blanks", blankChild, args},
      {"one empty argument", paths().child, {""}},
      {"no arguments", paths().child, {}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    const win::ChildRun got = win::runHidden(run.program, run.args, win::Wait::kCollectOutput);
    EXPECT_TRUE(got.started);
    EXPECT_EQ(got.exitCode, 0ul);
    checkArgv(parseReport(got.out), run.program, run.args);
  }
}

// The hidden step: window shown hidden, empty standard input, standard error
// kept from our own (even when our standard error is inheritable), a console
// of the child's own without a window, and no handle inherited but the child's own standard handles.
TEST(WindowsChild, HiddenStep) {
  const std::string errPath = paths().work + "\\stderr.txt";
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE err = CreateFileW(widen(errPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
  EXPECT_TRUE(err != INVALID_HANDLE_VALUE);
  HANDLE oldErr = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, err);
  // Our own standard input has data waiting, which the child must not see.
  HANDLE inRead = nullptr, inWrite = nullptr;
  EXPECT_TRUE(CreatePipe(&inRead, &inWrite, &sa, 0));
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(inWrite, "typed\r\n", 7, &written, nullptr));
  HANDLE oldIn = GetStdHandle(STD_INPUT_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, inRead);

  // Stands for a pipe that another thread made for its own child just now.
  // A fresh test process holds few handles, so the stray one's number would
  // also be one of the child's own; placeholders put it above those.
  std::vector<HANDLE> placeholders(512);
  for (HANDLE& p : placeholders) p = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE stray = CreateEventW(&sa, TRUE, FALSE, nullptr);
  EnvVar probe("QV_PROBE_HANDLE", std::to_string(reinterpret_cast<uintptr_t>(stray)));

  for (win::Wait wait : {win::Wait::kCollectOutput, win::Wait::kForExit}) {
    SCOPED_TRACE(wait == win::Wait::kCollectOutput ? "collecting output" : "output discarded");
    const std::string log = paths().work + "\\hidden.log";
    EnvVar logTo("QV_FAKE_LOG", log);
    const win::ChildRun got = win::runHidden(paths().child, {"x"}, wait);
    EXPECT_TRUE(got.started);
    EXPECT_EQ(got.out, "");
    const Report r = parseReport(readFile(log).value_or(""));
    checkHidden(r);
    EXPECT_EQ(r.facts.count("console") ? r.facts.at("console") : "", "own, windowless");
    EXPECT_EQ(r.facts.count("probe") ? r.facts.at("probe") : "", "closed");
  }

  SetStdHandle(STD_ERROR_HANDLE, oldErr);
  SetStdHandle(STD_INPUT_HANDLE, oldIn);
  CloseHandle(inRead);
  CloseHandle(inWrite);
  CloseHandle(err);
  CloseHandle(stray);
  for (HANDLE p : placeholders) CloseHandle(p);
  EXPECT_EQ(readFile(errPath).value_or("<unreadable>"), "");
}

// A program that cannot be started is reported only as not started.
TEST(WindowsChild, StartFailure) {
  const win::ChildRun got = win::runHidden(paths().empty + "\\missing.exe", {"a"}, win::Wait::kCollectOutput);
  EXPECT_TRUE(!got.started);
  EXPECT_EQ(got.out, "");
}

// The tool search: PATH order, PATHEXT, quoted PATH entries, and what is
// passed over (batch files, directories, relative entries).
TEST(WindowsChild, FindProgram) {
  const std::string base = paths().work + "\\search";
  const std::string a = base + "\\a", b = base + "\\b", semi = base + "\\semi;colon", cwd = base + "\\cwd";
  EXPECT_TRUE(copyTo(paths().child, a + "\\both.exe"));
  EXPECT_TRUE(copyTo(paths().child, b + "\\both.exe"));
  EXPECT_TRUE(copyTo(paths().child, b + "\\onlyb.exe"));
  EXPECT_TRUE(writeFile(a + "\\script.bat", "@echo from-batch\r\n"));
  EXPECT_TRUE(copyTo(paths().child, b + "\\script.exe"));
  EXPECT_TRUE(copyTo(paths().child, b + "\\old.com"));
  EXPECT_TRUE(makeDirs(a + "\\folder.exe"));
  EXPECT_TRUE(copyTo(paths().child, b + "\\folder.exe"));
  EXPECT_TRUE(copyTo(paths().child, semi + "\\semi.exe"));
  EXPECT_TRUE(copyTo(paths().child, cwd + "\\here.exe"));

  wchar_t oldCwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, oldCwd);
  SetCurrentDirectoryW(widen(cwd).c_str());

  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> pathext;
    const char* tool;
    std::string want;
  };
  const Case cases[] = {
      {"first directory wins", a + ";" + b, ".COM;.EXE", "both", a + "\\both.exe"},
      {"later directory", a + ";" + b, ".COM;.EXE", "onlyb", b + "\\onlyb.exe"},
      {"trailing separator in PATH entry", a + "\\;" + b, ".EXE", "both", a + "\\both.exe"},
      {"empty entries ignored", ";;" + b + ";", ".EXE", "onlyb", b + "\\onlyb.exe"},
      {"batch file passed over", a + ";" + b, ".BAT;.EXE", "script", b + "\\script.exe"},
      {"lower-case PATHEXT", b, ".com;.exe", "old", b + "\\old.com"},
      {"PATHEXT unset", b, std::nullopt, "onlyb", b + "\\onlyb.exe"},
      {"directory passed over", a + ";" + b, ".EXE", "folder", b + "\\folder.exe"},
      {"quoted entry with semicolon", "\"" + semi + "\";" + b, ".EXE", "semi", semi + "\\semi.exe"},
      {"relative entry passed over", ".;" + b, ".EXE", "here", ""},
      {"current directory not searched", b, ".EXE", "here", ""},
      {"not found", a + ";" + b, ".EXE", "nothing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar path("PATH", c.path);
    EnvVar pathext("PATHEXT", c.pathext);
    EXPECT_EQ(lower(win::findProgram(c.tool)), lower(c.want));
  }
  SetCurrentDirectoryW(oldCwd);
}

// UTF-8 inside, UTF-16 at the calls: texts outside ASCII and long values
// survive the environment.
TEST(WindowsDesktop, EnvironmentAndText) {
  const std::string texts[] = {"plain", "Grüße", "漢字 テスト", "a😀b", std::string(20000, 'x') + "é"};
  for (const std::string& s : texts) {
    SCOPED_TRACE(s.substr(0, 20));
    EXPECT_EQ(win::narrow(widen(s)), s);
    EnvVar v("QV_TEST_TEXT", s);
    EXPECT_EQ(qv::platform::getEnv("QV_TEST_TEXT"), s);
  }
  EXPECT_TRUE(widen("\xC3\xBC") == L"\u00FC");
  EXPECT_TRUE(widen("a\xFF") == L"a\uFFFD");
  EXPECT_EQ(win::narrow(L"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
  {
    SCOPED_TRACE("non-ASCII name");
    EnvVar v("QV_ÄÖÜ", "yes");
    EXPECT_EQ(qv::platform::getEnv("QV_ÄÖÜ"), "yes");
  }
  EnvVar gone("QV_TEST_UNSET", std::nullopt);
  EXPECT_EQ(qv::platform::getEnv("QV_TEST_UNSET"), "");
}

// The host name as QV_EXPECT_HOSTNAME gives it, else as Winsock reports it
// (another way to the same name).
TEST(WindowsDesktop, HostName) {
  const std::string name = qv::platform::hostName();
  EXPECT_TRUE(!name.empty());
  std::string want = qv::platform::getEnv("QV_EXPECT_HOSTNAME");
  if (want.empty()) {
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    char buf[256] = {};
    ASSERT_EQ(gethostname(buf, sizeof buf), 0);
    WSACleanup();
    want = buf;
  }
  EXPECT_EQ(lower(name), lower(want));
}

// The data directory's base: the roaming application-data folder, read from
// %AppData% as it stands (also outside ASCII), empty when that is unset.
TEST(WindowsDesktop, UserConfigDir) {
  const std::string dir = qv::platform::userConfigDir();
  std::printf("  userConfigDir: %s\n", dir.c_str());
  EXPECT_TRUE(isDirectory(dir));
  EXPECT_TRUE(dir.size() > 16 && lower(dir.substr(dir.size() - 16)) == "\\appdata\\roaming");
  // The data directory joined as the store does it: base, separator, name.
  EXPECT_TRUE(isDirectory(dirOf(dir + "\\QuorvexSync")));
  {
    EnvVar v("AppData", "D:\\Benutzer\\Jürgen\\AppData\\Roaming");
    EXPECT_EQ(qv::platform::userConfigDir(), "D:\\Benutzer\\Jürgen\\AppData\\Roaming");
  }
  {
    EnvVar v("AppData", std::nullopt);
    EXPECT_EQ(qv::platform::userConfigDir(), "");
  }
}

// The Run value, written by the real reg: the quoted program path and
// " --background", also from a folder with blanks and non-ASCII letters, and
// overwritten when the program is started from somewhere else.
TEST(WindowsDesktop, Autostart) {
  const RunValue before = readRunValue();
  deleteRunValue();
  EXPECT_TRUE(!readRunValue().found);

  qv::platform::setAutostart();
  RunValue v = readRunValue();
  EXPECT_TRUE(v.found);
  EXPECT_EQ(v.type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(v.data, runData(qv::platform::programPath()));
  EXPECT_EQ(lower(qv::platform::programPath()), lower(paths().self));

  const std::string copies[] = {
      paths().work + "\\Program Files\\Quorvex Sync Ü\\quorvex sync.exe",
      paths().work + "\\other place\\qv.exe",  // ASCII: the test script reads it back with reg query
  };
  for (const std::string& copy : copies) {
    SCOPED_TRACE(copy);
    EXPECT_TRUE(copyTo(paths().self, copy));
    const win::ChildRun run = win::runHidden(copy, {"--set-autostart"}, win::Wait::kForExit);
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 0ul);
    v = readRunValue();
    EXPECT_EQ(v.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(v.data, runData(copy));
  }

  // Without reg on the search path nothing happens and nothing hangs.
  {
    EnvVar path("PATH", paths().empty);
    qv::platform::setAutostart();
  }
  EXPECT_EQ(readRunValue().data, runData(copies[1]));
  {
    // Read back from outside this program, by the system's own reg.
    SCOPED_TRACE("reg query");
    const std::string reg = win::findProgram("reg");
    ASSERT_FALSE(reg.empty());
    const win::ChildRun query = win::runHidden(
        reg, {"query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "QuorvexSync"},
        win::Wait::kCollectOutput);
    ASSERT_TRUE(query.started);
    EXPECT_EQ(query.exitCode, 0ul);
    std::string line;
    for (const std::string& l : qv::testutil::Lines(query.out)) {
      if (l.find("QuorvexSync") != std::string::npos) line = l;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    EXPECT_EQ(line, "    QuorvexSync    REG_SZ    " + runData(copies[1])) << query.out;
  }
  if (before.found) {
    writeRunValue(before);
  } else {
    deleteRunValue();
  }
}

// pickFolder through a stand-in powershell that logs its arguments and prints
// what each case needs: the trimmed UTF-8 path on success, empty text after a
// cancel, a failure status, or when no powershell can be found at all.
TEST(WindowsDesktop, PickFolder) {
  {
    SCOPED_TRACE("this system's own powershell, if any");
    std::printf("  powershell found: %s\n", win::findProgram("powershell").c_str());
    // Wine ships a stub that prints nothing; real Windows without a desktop
    // fails the dialog. Either way nothing is chosen.
    EXPECT_EQ(qv::platform::pickFolder(), "");
  }
  {
    SCOPED_TRACE("no powershell on the search path");
    EnvVar path("PATH", paths().empty);
    EXPECT_EQ(qv::platform::pickFolder(), "");
  }

  const std::string fakes = paths().work + "\\fake tools";
  EXPECT_TRUE(copyTo(paths().child, fakes + "\\powershell.exe"));
  EnvVar path("PATH", fakes + ";" + qv::platform::getEnv("PATH"));
  const std::string log = paths().work + "\\powershell.log";
  EnvVar logTo("QV_FAKE_LOG", log);

  struct Case {
    const char* name;
    std::string out;
    int repeat;
    int exit;
    std::string want;
  };
  const std::string longName(5000, 'n');
  const Case cases[] = {
      {"chosen, with line break", "C:\\Kunden\r\n", 1, 0, "C:\\Kunden"},
      {"non-ASCII name, blanks around", "  C:\\Kunden\\Müller & Söhne 漢字 \t\r\n", 1, 0,
       "C:\\Kunden\\Müller & Söhne 漢字"},
      {"drive root", "D:\\\n", 1, 0, "D:\\"},
      {"byte order mark first", "\xEF\xBB\xBF" "C:\\Kunden\r\n", 1, 0, "C:\\Kunden"},
      {"cancelled: no output", "", 1, 0, ""},
      {"failure status", "C:\\Kunden\r\n", 1, 1, ""},
      {"output larger than the pipe's buffer", longName, 40, 0, [&] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += longName;
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteFileW(widen(log).c_str());
    EnvVar out("QV_FAKE_STDOUT_HEX", hex(c.out));
    EnvVar repeat("QV_FAKE_STDOUT_REPEAT", std::to_string(c.repeat));
    EnvVar exit("QV_FAKE_EXIT", std::to_string(c.exit));
    EXPECT_EQ(qv::platform::pickFolder(), c.want);
    const Report r = parseReport(readFile(log).value_or(""));
    checkArgv(r, fakes + "\\powershell.exe", {"-NoProfile", "-STA", "-Command", kScript});
    checkHidden(r);
  }
}

// openBrowser hands the URL to rundll32's protocol handler and returns while
// the tool still runs: the stand-in waits for an event that is set only after
// openBrowser has returned.
TEST(WindowsDesktop, OpenBrowser) {
  const std::string fakes = paths().work + "\\fake tools";
  EXPECT_TRUE(copyTo(paths().child, fakes + "\\rundll32.exe"));
  EnvVar path("PATH", fakes + ";" + qv::platform::getEnv("PATH"));
  const std::string log = paths().work + "\\rundll32.log";
  EnvVar logTo("QV_FAKE_LOG", log);

  const std::string tag = std::to_string(GetCurrentProcessId());
  const std::string names[] = {"qv-test-started-" + tag, "qv-test-release-" + tag, "qv-test-done-" + tag};
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, widen(names[0]).c_str());
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, widen(names[1]).c_str());
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, widen(names[2]).c_str());
  EnvVar e1("QV_FAKE_STARTED_EVENT", names[0]);
  EnvVar e2("QV_FAKE_RELEASE_EVENT", names[1]);
  EnvVar e3("QV_FAKE_DONE_EVENT", names[2]);

  const std::string url = "http://127.0.0.1:47321/?a=1&b=x y";
  qv::platform::openBrowser(url);
  // Here openBrowser has returned; the tool has started (or will) and waits.
  EXPECT_EQ(WaitForSingleObject(started, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(done, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(release);
  EXPECT_EQ(WaitForSingleObject(done, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  const Report r = parseReport(readFile(log).value_or(""));
  checkArgv(r, fakes + "\\rundll32.exe", {"url.dll,FileProtocolHandler", url});
  checkHidden(r);
  CloseHandle(started);
  CloseHandle(release);
  CloseHandle(done);

  {
    SCOPED_TRACE("no rundll32 on the search path");
    EnvVar none("PATH", paths().empty);
    qv::platform::openBrowser(url);  // must simply return
  }
}

// ---- store and file-system layer --------------------------------------------

std::string golden(const std::string& name) {
  return readFile(dirOf(paths().self) + "\\golden\\store\\" + name).value_or("<golden file missing>");
}

bool exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The record behind the golden files, which the Linux build's store test
// writes byte for byte: every escape the files use, a cut multi-byte
// sequence, no extension list, and paths whose byte order differs from a
// signed-char order.
void fillGoldenRecord(qv::Store& st) REQUIRES(st.mu) {
  st.Cfg.Server = "https://sync.quorvex.example/api?a=<1>&b=2";
  st.Cfg.Token = "tok\xE2\x80\xA8" "en";
  st.Cfg.Business = "M\xC3\xBCller & S\xC3\xB6hne <GmbH>";
  st.Cfg.Device = "office-pc \"front\"";
  st.Cfg.Folder = "/srv/kunden/K\xC3\xBC\xE2\x82";
  st.Cfg.Exts.clear();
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

// Catches a clean that keeps '/' or doubled separators, lets ".." climb above
// a drive root or a share, loses the drive or the "\\server\share" prefix, or
// turns a relative path into one on another drive.
TEST(WindowsStore, PathCleaning) {
  EXPECT_EQ(qv::fs::separator(), '\\');
  struct Case {
    std::string a, b, want;
  };
  const Case join[] = {
      {"C:\\Users\\u\\AppData\\Roaming", "QuorvexSync", "C:\\Users\\u\\AppData\\Roaming\\QuorvexSync"},
      {"C:\\Users\\u\\AppData\\Roaming\\", "QuorvexSync", "C:\\Users\\u\\AppData\\Roaming\\QuorvexSync"},
      {".", "QuorvexSync", "QuorvexSync"},
      {"C:\\data\\\\x\\.\\", "config.json", "C:\\data\\x\\config.json"},
      {"C:/data/x", "state.json", "C:\\data\\x\\state.json"},
      {"C:\\a\\b\\..", "c", "C:\\a\\c"},
      {"C:\\", "..", "C:\\"},
      // a rooted path's own separator is not doubled into a share path
      {"\\", "x", "\\x"},
      {"/", "..", "\\"},
      {"\\\\server\\share", "..\\..\\x", "\\\\server\\share\\x"},
      {"a", "..\\..\\b", "..\\b"},
      {"", "x\\", "x"},
      {"x", "", "x"},
      {"", "", ""},
  };
  for (const Case& c : join) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(qv::fs::joinClean(c.a, c.b), c.want);
  }
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},
      {"C:\\a\\..\\b", "C:\\b"},
      {"C:\\..\\..\\a\\", "C:\\a"},
      {"c:\\", "c:\\"},
      {"C:", "C:."},
      {"C:a\\..", "C:."},
      {"C:..\\a", "C:..\\a"},
      {"C:\\a/b//c\\", "C:\\a\\b\\c"},
      {"\\", "\\"},
      {"\\..\\a", "\\a"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server\\share\\", "\\\\server\\share\\"},
      {"\\\\server\\share\\a\\..\\..", "\\\\server\\share\\"},
      {"//server/share/a/./b", "\\\\server\\share\\a\\b"},
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
      {"a\\..\\..\\b\\..\\c", "..\\c"},
      {"a\\..\\C:\\x", ".\\C:\\x"},
      {"a\\..\\C:", ".\\C:"},
      {"..", ".."},
      {"...", "..."},
      {"a\\..b\\.c", "a\\..b\\.c"},
  };
  for (const auto& [in, want] : clean) {
    SCOPED_TRACE(in);
    EXPECT_EQ(qv::fs::cleanPath(in), want);
  }
}

// The data directory: under the roaming application-data folder unless
// QUORVEX_SYNC_HOME names one, which is then taken exactly as given.
TEST(WindowsStore, AppDir) {
  {
    SCOPED_TRACE("this system's %AppData%");
    EnvVar home("QUORVEX_SYNC_HOME", std::nullopt);
    const std::string appData = qv::platform::getEnv("AppData");
    const std::string dir = qv::appDir();
    std::printf("  appDir: %s\n", dir.c_str());
    EXPECT_TRUE(!appData.empty());
    EXPECT_EQ(dir, appData + "\\QuorvexSync");
    EXPECT_TRUE(isDirectory(dirOf(dir)));
  }
  struct Case {
    const char* name;
    std::optional<std::string> home, appData;
    std::string want;
  };
  const Case cases[] = {
      {"AppData with trailing separator", std::nullopt, "D:\\Benutzer\\J\xC3\xBCrgen\\AppData\\Roaming\\",
       "D:\\Benutzer\\J\xC3\xBCrgen\\AppData\\Roaming\\QuorvexSync"},
      {"AppData unset", std::nullopt, std::nullopt, "QuorvexSync"},
      {"empty home is unset", "", "C:\\Users\\u\\AppData\\Roaming", "C:\\Users\\u\\AppData\\Roaming\\QuorvexSync"},
      {"home taken as it stands", "D:\\Daten\\..\\qv\\", "C:\\Users\\u\\AppData\\Roaming", "D:\\Daten\\..\\qv\\"},
      {"relative home", "qv data", std::nullopt, "qv data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar home("QUORVEX_SYNC_HOME", c.home);
    EnvVar appData("AppData", c.appData);
    EXPECT_EQ(qv::appDir(), c.want);
  }
}

// First start in a directory that does not exist yet, saves over older files,
// and a second start that reads them back. The files must be the Linux
// build's bytes: no CR before the line breaks, the same escapes and order.
TEST(WindowsStore, StoreRoundTrip) {
  EnvVar server("QUORVEX_SERVER", std::nullopt);
  const std::string dir = paths().work + "\\store\\Kunden \xC3\x84rzte\\QuorvexSync";
  const std::string config = dir + "\\config.json", state = dir + "\\state.json";
  {
    auto st = qv::LoadStore(dir);
    EXPECT_TRUE(isDirectory(dir));
    EXPECT_TRUE(!exists(config));
    EXPECT_TRUE(!exists(state));
    qv::MutexLock lock(st->mu);
    EXPECT_EQ(st->Cfg.Server, std::string(qv::BuiltInServer));
    EXPECT_TRUE(st->Files.empty());
    // A first save of the empty table, then the full record over both files.
    EXPECT_TRUE(st->SaveFiles().has_value());
    EXPECT_EQ(readFile(state).value_or("<missing>"), "{}");
    EXPECT_TRUE(st->SaveConfig().has_value());
    fillGoldenRecord(*st);
    EXPECT_TRUE(st->SaveConfig().has_value());
    EXPECT_TRUE(st->SaveFiles().has_value());
  }
  EXPECT_EQ(readFile(config).value_or("<missing>"), golden("config.json"));
  EXPECT_EQ(readFile(state).value_or("<missing>"), golden("state.json"));
  EXPECT_TRUE(!exists(config + ".tmp"));
  EXPECT_TRUE(!exists(state + ".tmp"));

  // Read back as written: the cut sequences come back as U+FFFD.
  auto again = qv::LoadStore(dir);
  qv::Store want(dir);
  qv::MutexLock lockWant(want.mu);
  fillGoldenRecord(want);
  want.Cfg.Folder = "/srv/kunden/K\xC3\xBC\xEF\xBF\xBD\xEF\xBF\xBD";
  const qv::FileState cut = want.Files.at("C1002/2023/Steuer/b\xE2\x82.pdf");
  want.Files.erase("C1002/2023/Steuer/b\xE2\x82.pdf");
  want.Files.insert_or_assign("C1002/2023/Steuer/b\xEF\xBF\xBD\xEF\xBF\xBD.pdf", cut);
  qv::MutexLock lock(again->mu);
  EXPECT_TRUE(again->Cfg == want.Cfg);
  EXPECT_EQ(again->Files.size(), want.Files.size());
  EXPECT_TRUE(again->Files == want.Files);
}

// Catches a settings file that a virus scanner or backup program holds for a
// moment, sharing nothing, read as missing at the start: the computer showed
// as not paired, or every file was sent again. The load tries again until the
// holder lets go (here when told that the load found the file held, so no
// timing is involved); held throughout, the file is named as unreadable
// instead of passing for missing.
TEST(WindowsStore, LoadWaitsForAHeldFile) {
  struct Case {
    const char* name;
    const char* held;
    bool letGo;
  };
  const Case cases[] = {
      {"config.json held for a moment", "config.json", true},
      {"state.json held for a moment", "state.json", true},
      {"config.json held throughout", "config.json", false},
      {"state.json held throughout", "state.json", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = paths().work + "\\held-store-" + std::to_string(n++);
    {
      auto first = qv::LoadStore(dir);
      qv::MutexLock lock(first->mu);
      first->Cfg.Token = "tok-held";
      first->Files["C1/2024/Inv/a.pdf"] = qv::FileState{3, 1700000000};
      ASSERT_TRUE(first->SaveConfig().has_value());
      ASSERT_TRUE(first->SaveFiles().has_value());
    }
    const std::string path = dir + "\\" + c.held;
    HANDLE holder = CreateFileW(widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    int held = 0;
    qv::LoadRetry retry;
    retry.heldFor = c.letGo ? std::chrono::minutes(1) : std::chrono::milliseconds(200);
    retry.pause = std::chrono::milliseconds(1);
    retry.onHeld = [&] {
      held++;
      if (c.letGo && holder != nullptr) {
        CloseHandle(holder);
        holder = nullptr;
      }
    };
    auto st = qv::LoadStore(dir, retry);
    if (holder != nullptr) CloseHandle(holder);
    EXPECT_GE(held, 1) << "the file was not found held";
    const bool configRead = c.letGo || std::string_view(c.held) != "config.json";
    const bool filesRead = c.letGo || std::string_view(c.held) != "state.json";
    qv::MutexLock lock(st->mu);
    EXPECT_EQ(st->Cfg.Token, configRead ? "tok-held" : "");
    EXPECT_EQ(st->Files.size(), filesRead ? 1u : 0u);
    if (c.letGo) {
      EXPECT_EQ(st->ReadFailure(), "");
    } else {
      EXPECT_TRUE(startsWith(st->ReadFailure(), "open " + path + ": ")) << st->ReadFailure();
    }
  }
}

// The store at its default place: created under %AppData% on first start,
// also where that folder's name is not ASCII.
TEST(WindowsStore, StoreUnderAppData) {
  const std::string roaming = paths().work + "\\Benutzer\\J\xC3\xBCrgen \xE6\xBC\xA2\\AppData\\Roaming";
  EXPECT_TRUE(makeDirs(roaming));
  EnvVar home("QUORVEX_SYNC_HOME", std::nullopt);
  EnvVar appData("AppData", roaming);
  const std::string dir = qv::appDir();
  EXPECT_EQ(dir, roaming + "\\QuorvexSync");
  auto st = qv::LoadStore(dir);
  EXPECT_TRUE(isDirectory(roaming + "\\QuorvexSync"));
  qv::MutexLock lock(st->mu);
  st->Cfg.Folder = "C:\\Kunden\\M\xC3\xBCller";
  EXPECT_TRUE(st->SaveConfig().has_value());
  const std::string text = readFile(roaming + "\\QuorvexSync\\config.json").value_or("");
  EXPECT_TRUE(text.find("\"folder\": \"C:\\\\Kunden\\\\M\xC3\xBCller\"") != std::string::npos);
}

FILETIME fileTime(int64_t unixSeconds, int64_t extraTicks) {
  const uint64_t ticks = static_cast<uint64_t>((unixSeconds + 11644473600) * 10000000 + extraTicks);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

bool setMTime(const std::string& path, const FILETIME& ft) {
  HANDLE f = CreateFileW(widen(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  const bool ok = SetFileTime(f, nullptr, nullptr, &ft);
  CloseHandle(f);
  return ok;
}

// Metadata: size beyond 4 GiB is not needed here, but the modification time
// must come out in whole Unix seconds with the fraction dropped, rounded down
// also before 1970, by path and by open file alike.
TEST(WindowsFiles, FileMetadata) {
  const std::string base = paths().work + "\\meta \xC3\xBC";
  EXPECT_TRUE(makeDirs(base));
  const std::string file = base + "\\f.bin";
  EXPECT_TRUE(writeFile(file, std::string(70000, 'z')));
  struct Case {
    const char* name;
    int64_t seconds, ticks, want;
  };
  const Case cases[] = {
      {"whole second", 1700000000, 0, 1700000000},
      {"fraction dropped", 1700000000, 9999999, 1700000000},
      {"before 1970, rounded down", -1, 5000000, -1},
      {"before 1970, whole", -86400, 0, -86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(setMTime(file, fileTime(c.seconds, c.ticks)));
    auto info = qv::fs::statPath(file);
    EXPECT_TRUE(info.has_value());
    if (!info) continue;
    EXPECT_TRUE(info->regular);
    EXPECT_TRUE(!info->directory);
    EXPECT_EQ(info->size, int64_t{70000});
    EXPECT_EQ(info->mtime, c.want);
    auto in = qv::fs::InputFile::Open(file);
    EXPECT_TRUE(in.has_value());
    if (!in) continue;
    auto opened = in->Stat();
    EXPECT_TRUE(opened.has_value() && opened->mtime == c.want && opened->size == 70000);
  }
  auto dirInfo = qv::fs::statPath(base);
  EXPECT_TRUE(dirInfo.has_value() && dirInfo->directory && !dirInfo->regular);
  auto missing = qv::fs::statPath(base + "\\nothing");
  EXPECT_TRUE(!missing.has_value());
  if (!missing) {
    EXPECT_TRUE(startsWith(missing.error().text(), "stat " + base + "\\nothing: "));
    EXPECT_TRUE(missing.error().text().size() > ("stat " + base + "\\nothing: ").size());
  }
}

// Opening below the folder without following links: a plain file comes back
// with its bytes; names that could leave the folder or name a stream, a
// folder in place of the file, and a folder link (a reparse point) on the way
// are refused.
TEST(WindowsFiles, OpenBelowFolder) {
  const std::string base = paths().work + "\\below \xC3\xBC";
  EXPECT_TRUE(makeDirs(base + "\\C1\\2024"));
  EXPECT_TRUE(writeFile(base + "\\C1\\2024\\a.pdf", "plain bytes"));
  for (const char* rel : {"C1\\2024\\a.pdf", "C1/2024/a.pdf"}) {
    SCOPED_TRACE(rel);
    auto in = qv::fs::InputFile::OpenBelow(base, rel);
    EXPECT_TRUE(in.has_value());
    if (!in) continue;
    EXPECT_EQ(in->path(), base + "\\C1\\2024\\a.pdf");
    char buf[32];
    auto got = in->Read(buf, sizeof buf);
    EXPECT_TRUE(got.has_value() && std::string(buf, *got) == "plain bytes");
    EXPECT_TRUE(in->Rewind().has_value());
    got = in->Read(buf, 5);
    EXPECT_TRUE(got.has_value() && std::string(buf, *got) == "plain");
  }
  for (const char* rel : {"", "\\C1\\2024\\a.pdf", "C1\\..\\C1\\2024\\a.pdf", "C1\\2024\\a.pdf:s",
                          "C:a.pdf", "C1\\2024", "C1\\2024\\none.pdf"}) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(!qv::fs::InputFile::OpenBelow(base, rel).has_value());
  }
  // A folder link, where the system lets one be made (wine shows it as a
  // reparse point).
  const std::wstring link = widen(base + "\\C2");
  if (CreateSymbolicLinkW(link.c_str(), widen(base + "\\C1").c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    const DWORD attrs = GetFileAttributesW(link.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      EXPECT_TRUE(!qv::fs::InputFile::OpenBelow(base, "C2\\2024\\a.pdf").has_value());
    } else {
      std::printf("  folder link made but not shown as a reparse point (attributes %lx, open %s); not checked\n",
                  attrs, qv::fs::InputFile::OpenBelow(base, "C2\\2024\\a.pdf").has_value() ? "works" : "refused");
    }
  } else {
    std::printf("  no folder link can be made here (error %lu); not checked\n", GetLastError());
  }
}

// Reading, replacing and creating, with the failures a user meets: a file
// where a folder must go, a folder that is gone, a file held open by another
// program.
TEST(WindowsFiles, FileReadWrite) {
  const std::string base = paths().work + "\\rw \xE6\xBC\xA2";
  EXPECT_TRUE(qv::fs::makeDirs(base + "\\a\\b\\c").has_value());
  EXPECT_TRUE(isDirectory(base + "\\a\\b\\c"));
  EXPECT_TRUE(qv::fs::makeDirs(base + "\\a\\b\\c\\").has_value());
  EXPECT_TRUE(qv::fs::makeDirs(base + "/a/b/d").has_value());
  EXPECT_TRUE(isDirectory(base + "\\a\\b\\d"));

  // Larger than one read chunk, with NUL bytes and CR LF kept as they are.
  std::string big(200000, 'x');
  big[10] = '\0';
  big.replace(100, 2, "\r\n");
  const std::string file = base + "\\big.bin";
  EXPECT_TRUE(qv::fs::replaceFile(file, file + ".tmp", big).has_value());
  EXPECT_EQ(readFile(file).value_or("").size(), big.size());
  EXPECT_TRUE(readFile(file).value_or("") == big);
  EXPECT_TRUE(qv::fs::readFile(file).value_or("") == big);
  EXPECT_TRUE(!exists(file + ".tmp"));
  EXPECT_EQ(qv::fs::readFile(base + "\\a").has_value(), false);

  auto missing = qv::fs::readFile(base + "\\none.json");
  EXPECT_TRUE(!missing.has_value());
  if (!missing) {
    EXPECT_TRUE(startsWith(missing.error().text(), "open " + base + "\\none.json: "));
  }

  EXPECT_TRUE(writeFile(base + "\\plain", "x"));
  auto blocked = qv::fs::makeDirs(base + "\\plain\\sub");
  EXPECT_TRUE(!blocked.has_value());
  if (!blocked) {
    EXPECT_EQ(blocked.error().text(), "mkdir " + base + "\\plain: Not a directory");
  }
  EXPECT_TRUE(!qv::fs::makeDirs(base + "\\plain").has_value());

  {
    SCOPED_TRACE("folder gone");
    const std::string gone = base + "\\gone\\config.json";
    auto r = qv::fs::replaceFile(gone, gone + ".tmp", "{}");
    EXPECT_TRUE(!r.has_value());
    if (!r) {
      EXPECT_TRUE(startsWith(r.error().text(), "open " + gone + ".tmp: "));
    }
  }
  {
    // Another program has the file open and does not let it be replaced: the
    // save fails, the old content stays, and no temporary file is left.
    SCOPED_TRACE("held open without delete sharing");
    const std::string held = base + "\\held.json";
    EXPECT_TRUE(writeFile(held, "old"));
    HANDLE h = CreateFileW(widen(held).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_TRUE(h != INVALID_HANDLE_VALUE);
    auto r = qv::fs::replaceFile(held, held + ".tmp", "new");
    CloseHandle(h);
    EXPECT_TRUE(!r.has_value());
    if (!r) {
      EXPECT_TRUE(startsWith(r.error().text(), "rename " + held + ".tmp " + held + ": "));
    }
    EXPECT_EQ(readFile(held).value_or(""), "old");
    EXPECT_TRUE(!exists(held + ".tmp"));
  }
}

// A file that an office program holds open is still sent: the holder lets
// others read (and write, and delete), and the upload's open must ask for no
// more than that. Only a holder that shares nothing stops it.
TEST(WindowsFiles, FilesHeldOpenByOtherPrograms) {
  const std::string base = paths().work + "\\held \xC3\xBC";
  EXPECT_TRUE(makeDirs(base));
  struct Case {
    const char* name;
    DWORD access, share;
    bool opens;
  };
  const Case cases[] = {
      // A word processor: writes the document, lets others read and write.
      {"held for writing, read and write shared", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
       true},
      // Catches an open that refuses to share deletion with the holder.
      {"held with delete access, all shared", GENERIC_READ | DELETE,
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
      {"held for reading, read shared", GENERIC_READ, FILE_SHARE_READ, true},
      {"held with nothing shared", GENERIC_READ, 0, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = base + "\\doc" + std::to_string(i++) + ".docx";
    ASSERT_TRUE(writeFile(file, "document bytes"));
    HANDLE holder = CreateFileW(widen(file).c_str(), c.access, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    auto in = qv::fs::InputFile::Open(file);
    EXPECT_EQ(in.has_value(), c.opens);
    if (in) {
      char buf[64];
      auto n = in->Read(buf, sizeof buf);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(std::string(buf, *n), "document bytes");
      auto info = in->Stat();
      EXPECT_TRUE(info.has_value() && info->size == 14);
    } else {
      EXPECT_TRUE(startsWith(in.error().text(), "open " + file + ": ")) << in.error().text();
      EXPECT_GT(in.error().text().size(), ("open " + file + ": ").size());
      EXPECT_TRUE(in.error().Is(qv::ErrorKind::kFileHeld)) << "a held file not told from other failures";
    }
    auto whole = qv::fs::readFile(file);
    EXPECT_EQ(whole.has_value(), c.opens);
    CloseHandle(holder);
  }
}

// A scanner or indexer that holds the target for a moment must not cost the
// save: the move is tried again, and succeeds once the holder lets go (the
// holder here lets go when told that the move found it, so no timing is
// involved). Other failures are not retried.
TEST(WindowsFiles, SaveRetriesWhileTheTargetIsHeld) {
  const std::string base = paths().work + "\\retry";
  EXPECT_TRUE(makeDirs(base));
  const std::string target = base + "\\state.json", tmp = target + ".tmp";
  ASSERT_TRUE(writeFile(target, "old"));
  ASSERT_TRUE(writeFile(tmp, "new"));
  HANDLE holder =
      CreateFileW(widen(target).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);

  std::vector<DWORD> held;
  win::MoveRetry retry;
  retry.attempts = 3;
  retry.pause = std::chrono::milliseconds(1);
  retry.onHeld = [&](DWORD code) {
    held.push_back(code);
    if (holder != nullptr) {
      CloseHandle(holder);
      holder = nullptr;
    }
  };
  EXPECT_EQ(win::moveReplacing(widen(tmp), widen(target), retry), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0] == ERROR_ACCESS_DENIED || held[0] == ERROR_SHARING_VIOLATION) << held[0];
  EXPECT_EQ(readFile(target).value_or(""), "new");
  EXPECT_FALSE(exists(tmp));

  // Nothing to move: reported at once, not retried.
  held.clear();
  EXPECT_EQ(win::moveReplacing(widen(tmp), widen(target), retry), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(held.empty());

  // Held for good: every attempt is made, then the last error returned.
  ASSERT_TRUE(writeFile(tmp, "newer"));
  HANDLE forGood = CreateFileW(widen(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(forGood, INVALID_HANDLE_VALUE);
  retry.onHeld = [&](DWORD code) { held.push_back(code); };
  const DWORD err = win::moveReplacing(widen(tmp), widen(target), retry);
  CloseHandle(forGood);
  EXPECT_TRUE(err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) << err;
  EXPECT_EQ(held.size(), 2u);  // after the first and second of three attempts
  EXPECT_EQ(readFile(target).value_or(""), "new");
}

// The extended-length form that lets the walk read past 260 characters.
// Wine reads long plain paths too, so only the text itself shows a missing
// prefix.
TEST(WindowsFiles, ExtendedLengthPaths) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"C:\\Kunden", L"\\\\?\\C:\\Kunden"},
      {L"d:/Kunden/2024", L"\\\\?\\d:\\Kunden\\2024"},
      {L"C:\\", L"\\\\?\\C:\\"},
      {L"\\\\server\\share\\Kunden", L"\\\\?\\UNC\\server\\share\\Kunden"},
      {L"//server/share", L"\\\\?\\UNC\\server\\share"},
      {L"\\\\?\\C:\\x", L"\\\\?\\C:\\x"},
      {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
      {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
      // not absolute: left as they are (the walk makes paths absolute first)
      {L"C:x", L"C:x"},
      {L"\\x", L"\\x"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(win::narrow(in));
    EXPECT_EQ(win::narrow(win::extendedPath(in)), win::narrow(want));
  }

  wchar_t cwd[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  std::wstring here(cwd, n);
  if (here.back() == L'\\') here.pop_back();
  const std::string longTail = "\\" + std::string(200, 'a') + "\\" + std::string(200, 'b');
  const std::pair<std::string, std::string> full[] = {
      {"x\\y", "\\\\?\\" + win::narrow(here) + "\\x\\y"},
      {"C:\\a\\..\\b\\.\\c\\", "\\\\?\\C:\\b\\c\\"},
      {"C:/a/b", "\\\\?\\C:\\a\\b"},
      {"C:\\Kunden" + longTail, "\\\\?\\C:\\Kunden" + longTail},
      {"\\\\server\\share\\a\\..\\b", "\\\\?\\UNC\\server\\share\\b"},
      {"\\\\?\\C:\\a\\..", "\\\\?\\C:\\a\\.."},  // taken as it stands
  };
  for (const auto& [in, want] : full) {
    SCOPED_TRACE(in.substr(0, 40));
    EXPECT_EQ(win::narrow(win::longPath(in)), want);
  }
}

// The paths the file layer hands to CreateFileW and GetFileAttributesExW.
// Windows without long paths enabled system-wide refuses a plain path past
// 260 characters, which wine does not, so the text itself is checked here:
// a plain path would make every file that the walk lists below 260+
// characters fail to upload or to be delivered.
TEST(WindowsFiles, FileCallsUseLongPaths) {
  wchar_t cwd[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  std::string here = win::narrow(std::wstring_view(cwd, n));
  if (here.back() == '\\') here.pop_back();
  const std::string deep = std::string(150, 'a') + "\\" + std::string(150, 'b');

  // statPath and InputFile::Open: the caller's whole path.
  const std::pair<std::string, std::string> whole[] = {
      // a drive path given with forward slashes, as the settings may hold it
      {"C:/Kunden/a.pdf", "\\\\?\\C:\\Kunden\\a.pdf"},
      // a relative path: made absolute first, or the prefix is not allowed
      {"Kunden\\a.pdf", "\\\\?\\" + here + "\\Kunden\\a.pdf"},
      // a share: "\\?\\server" would name no share at all
      {"\\\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
      // already extended: not prefixed twice
      {"\\\\?\\C:\\x\\a.pdf", "\\\\?\\C:\\x\\a.pdf"},
      // the length that a plain path cannot have
      {"C:\\Kunden\\" + deep + "\\a.pdf", "\\\\?\\C:\\Kunden\\" + deep + "\\a.pdf"},
  };
  for (const auto& [in, want] : whole) {
    SCOPED_TRACE(in.substr(0, 40));
    EXPECT_EQ(win::narrow(win::callPath(in)), want);
  }

  // InputFile::OpenBelow: root, each folder below it, then the file.
  struct Below {
    std::string root;
    std::vector<std::string> names;
    std::vector<std::string> want;
  };
  const Below below[] = {
      // root with forward slashes: every step in the long form
      {"C:/Kunden", {"2024", "a.pdf"},
       {"\\\\?\\C:\\Kunden", "\\\\?\\C:\\Kunden\\2024", "\\\\?\\C:\\Kunden\\2024\\a.pdf"}},
      // root ending in a separator: no doubled one after it
      {"C:\\Kunden\\", {"a.pdf"}, {"\\\\?\\C:\\Kunden\\", "\\\\?\\C:\\Kunden\\a.pdf"}},
      // a drive's root
      {"D:\\", {"a.pdf"}, {"\\\\?\\D:\\", "\\\\?\\D:\\a.pdf"}},
      // a relative root: made absolute against the current folder
      {"Kunden", {"a.pdf"}, {"\\\\?\\" + here + "\\Kunden", "\\\\?\\" + here + "\\Kunden\\a.pdf"}},
      // a share as root
      {"\\\\server\\share\\x", {"a.pdf"},
       {"\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x\\a.pdf"}},
      // an extended root: taken as it stands
      {"\\\\?\\C:\\x", {"a.pdf"}, {"\\\\?\\C:\\x", "\\\\?\\C:\\x\\a.pdf"}},
      // a deep tree: the names appended past 260 characters stay below the prefix
      {"C:\\Kunden", {std::string(150, 'a'), std::string(150, 'b'), "a.pdf"},
       {"\\\\?\\C:\\Kunden", "\\\\?\\C:\\Kunden\\" + std::string(150, 'a'),
        "\\\\?\\C:\\Kunden\\" + std::string(150, 'a') + "\\" + std::string(150, 'b'),
        "\\\\?\\C:\\Kunden\\" + deep + "\\a.pdf"}},
  };
  for (const Below& c : below) {
    SCOPED_TRACE(c.root);
    std::vector<std::string> got;
    for (const std::wstring& w : win::belowPaths(c.root, c.names)) got.push_back(win::narrow(w));
    EXPECT_EQ(got, c.want);
  }

  // A real file past 260 characters, by path, opened, and opened below its
  // folder. Wine reads such paths with or without the prefix, so this part
  // passes there either way; it fails on Windows without long paths enabled
  // when a call is handed the plain path.
  const std::string base = paths().work + "\\long";
  const std::string rel = std::string(120, 'c') + "\\" + std::string(120, 'd') + "\\f.txt";
  const std::string file = base + "\\" + rel;
  ASSERT_GT(file.size(), 260u);
  for (const std::string& dir : {base, base + "\\" + std::string(120, 'c'), file.substr(0, file.rfind('\\'))}) {
    ASSERT_TRUE(CreateDirectoryW(win::longPath(dir).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  }
  HANDLE f = CreateFileW(win::longPath(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(f, "deep", 4, &done, nullptr) && done == 4);
  CloseHandle(f);

  auto info = qv::fs::statPath(file);
  EXPECT_TRUE(info.has_value() && info->regular && info->size == 4);
  char buf[8];
  auto in = qv::fs::InputFile::Open(file);
  ASSERT_TRUE(in.has_value());
  auto got = in->Read(buf, sizeof buf);
  EXPECT_TRUE(got.has_value() && std::string(buf, *got) == "deep");
  auto inBelow = qv::fs::InputFile::OpenBelow(base, rel);
  ASSERT_TRUE(inBelow.has_value());
  EXPECT_EQ(inBelow->path(), file);
  got = inBelow->Read(buf, sizeof buf);
  EXPECT_TRUE(got.has_value() && std::string(buf, *got) == "deep");
}

// The names the walk lists are the files that the upload opens. Windows reads
// a whole path by the rules of GetFullPathNameW, which turn C1\nul.pdf into
// the device \\.\nul (also CON, AUX, COM1, and nul.txt.pdf) and
// Trail.\x.pdf into Trail\x.pdf; only the folder's own path may go
// through them. Wine does not apply those rules to every call, so the paths
// handed to the calls are checked as text, and then the files are read.
TEST(WindowsFiles, ListedNamesAreTheFilesOpened) {
  wchar_t cwd[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  std::string here = win::narrow(std::wstring_view(cwd, n));
  if (here.back() == '\\') here.pop_back();
  struct Text {
    const char* name;
    std::string root, rel, want;
  };
  const Text texts[] = {
      // Catches a device name read as the device.
      {"device names", "C:\\Kunden", "C1/2024/nul.pdf", "\\\\?\\C:\\Kunden\\C1\\2024\\nul.pdf"},
      {"device name with two dots", "C:\\Kunden", "C1/CON.txt.pdf", "\\\\?\\C:\\Kunden\\C1\\CON.txt.pdf"},
      // Catches a folder's trailing dot or blank dropped.
      {"trailing dot", "C:\\Kunden", "Trail./2024/x.pdf", "\\\\?\\C:\\Kunden\\Trail.\\2024\\x.pdf"},
      {"trailing blank", "C:\\Kunden", "Space /x.pdf", "\\\\?\\C:\\Kunden\\Space \\x.pdf"},
      // The root goes through the usual rules once: made absolute, cleaned,
      // its own separator not doubled, a share in the UNC form.
      {"relative root", "Kunden", "C1\\nul.pdf", "\\\\?\\" + here + "\\Kunden\\C1\\nul.pdf"},
      {"root with a separator", "C:\\Kunden\\.\\", "C1/a.pdf", "\\\\?\\C:\\Kunden\\C1\\a.pdf"},
      {"share", "\\\\server\\share", "C1/AUX.pdf", "\\\\?\\UNC\\server\\share\\C1\\AUX.pdf"},
      // Catches a prefix lost past 260 characters.
      {"deep", "C:\\Kunden", std::string(150, 'a') + "/" + std::string(150, 'b') + "/COM1.pdf",
       "\\\\?\\C:\\Kunden\\" + std::string(150, 'a') + "\\" + std::string(150, 'b') + "\\COM1.pdf"},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(win::narrow(win::listedPath(t.root, t.rel)), t.want);
  }

  // Real files of such names, made through the extended form, opened and
  // examined by their listed names.
  const std::string base = paths().work + "\\listed";
  const char* const rels[] = {"C1\\2024\\nul.pdf", "C1\\2024\\CON.pdf", "C1\\2024\\AUX.pdf",
                              "C1\\2024\\COM1.pdf", "C1\\2024\\nul.txt.pdf", "Trail.\\2024\\x.pdf"};
  qv::testutil::ListedTree tree;
  for (const char* dir : {"", "\\C1", "\\C1\\2024", "\\Trail.", "\\Trail.\\2024"}) {
    ASSERT_TRUE(tree.Dir(base + dir)) << dir;
  }
  for (const char* rel : rels) {
    SCOPED_TRACE(rel);
    const std::string bytes = std::string("bytes of ") + rel;
    ASSERT_TRUE(tree.File(base + "\\" + rel, bytes));

    std::string slashed = rel;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    auto info = qv::fs::statListed(base, slashed);
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_TRUE(info->regular);
    EXPECT_EQ(info->size, static_cast<int64_t>(bytes.size()));
    auto in = qv::fs::InputFile::OpenListed(base, slashed);
    ASSERT_TRUE(in.has_value()) << in.error().text();
    EXPECT_EQ(in->path(), base + "\\" + rel);
    char buf[64];
    auto got = in->Read(buf, sizeof buf);
    EXPECT_TRUE(got.has_value() && std::string(buf, *got) == bytes);
    EXPECT_EQ(in->Stat().value_or(qv::fs::FileInfo{}).size, static_cast<int64_t>(bytes.size()));
  }
  // A name that is not there fails with the listed path in the text.
  auto none = qv::fs::InputFile::OpenListed(base, "C1/2024/PRN.pdf");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(startsWith(none.error().text(), "open " + base + "\\C1\\2024\\PRN.pdf: ")) << none.error().text();
}

// Which listed entries the walk enters or records. Wine cannot make
// junctions or cloud placeholders, so the attributes are tested here; the
// walk itself runs in scan_test. Catches a walk that follows a junction,
// treats a cloud folder as a link, or records a placeholder file.
TEST(WindowsFiles, WalkEntryKinds) {
  constexpr DWORD kDir = FILE_ATTRIBUTE_DIRECTORY, kReparse = FILE_ATTRIBUTE_REPARSE_POINT;
  constexpr DWORD kCloudTag = 0x9000001A;  // IO_REPARSE_TAG_CLOUD_6
  constexpr DWORD kDedupTag = 0x80000013;  // IO_REPARSE_TAG_DEDUP
  struct Case {
    const char* name;
    DWORD attrs, tag;
    bool link, regular;
  };
  const Case cases[] = {
      {"plain file", FILE_ATTRIBUTE_ARCHIVE, 0, false, true},
      {"read-only hidden file", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, 0, false, true},
      {"plain folder", kDir, 0, false, false},
      {"junction", kDir | kReparse, IO_REPARSE_TAG_MOUNT_POINT, true, false},
      {"folder link", kDir | kReparse, IO_REPARSE_TAG_SYMLINK, true, false},
      {"folder link as wine shows it", kDir | kReparse, 0, true, false},
      {"cloud folder", kDir | kReparse, kCloudTag, false, false},
      {"file link", kReparse, IO_REPARSE_TAG_SYMLINK, true, false},
      {"cloud placeholder file", kReparse | FILE_ATTRIBUTE_OFFLINE, kCloudTag, false, false},
      {"deduplicated file", kReparse, kDedupTag, false, true},
      {"device", FILE_ATTRIBUTE_DEVICE, 0, false, false},
      {"tag without the attribute", FILE_ATTRIBUTE_ARCHIVE, IO_REPARSE_TAG_SYMLINK, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(win::isLink(c.attrs, c.tag), c.link);
    EXPECT_EQ(win::isRegularFile(c.attrs, c.tag), c.regular);
  }
}

// A folder link in the tree, and a root that is one, are not followed: the
// files behind them would be sent twice, or from outside the folder.
TEST(WindowsFiles, WalkDoesNotFollowFolderLinks) {
  const std::string base = paths().work + "\\walk links";
  ASSERT_TRUE(makeDirs(base + "\\tree\\C1\\2024"));
  ASSERT_TRUE(writeFile(base + "\\tree\\C1\\2024\\a.pdf", "x"));
  ASSERT_TRUE(makeDirs(base + "\\outside\\2024"));
  ASSERT_TRUE(writeFile(base + "\\outside\\2024\\b.pdf", "y"));
  const DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // Wine 8 reports success and makes nothing; real Windows makes the links
  // (in developer mode, or as an administrator).
  auto isReparse = [](const std::string& p) {
    const DWORD a = GetFileAttributesW(widen(p).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  };
  CreateSymbolicLinkW(widen(base + "\\tree\\C2").c_str(), L"..\\outside", flags);
  CreateSymbolicLinkW(widen(base + "\\root link").c_str(), L"tree", flags);
  if (!isReparse(base + "\\tree\\C2") || !isReparse(base + "\\root link")) {
    GTEST_SKIP() << "no folder link can be made here";
  }
  class All : public qv::fs::WalkFilter {
    bool enterDir(std::string_view) const override { return true; }
    bool takeFile(std::string_view) const override { return true; }
  } all;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    qv::fs::WalkOptions o;
    o.threads = threads;
    auto tree = qv::fs::walkTree(base + "\\tree", all, o);
    ASSERT_TRUE(tree.has_value()) << tree.error().text();
    std::vector<std::string> keys;
    for (const auto& [k, v] : *tree) keys.emplace_back(k);
    EXPECT_EQ(keys, std::vector<std::string>{"C1/2024/a.pdf"});
    auto viaLink = qv::fs::walkTree(base + "\\root link", all, o);
    ASSERT_TRUE(viaLink.has_value()) << viaLink.error().text();
    EXPECT_TRUE(viaLink->empty());
    auto viaLinkSlash = qv::fs::walkTree(base + "\\root link\\", all, o);
    ASSERT_TRUE(viaLinkSlash.has_value()) << viaLinkSlash.error().text();
    EXPECT_TRUE(viaLinkSlash->empty());
  }
}

// Windows error codes read like the POSIX texts: "<what>: <message>", no
// line break or full stop at the end, and a number where Windows has no text.
TEST(WindowsFiles, ErrorTexts) {
  for (DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_SHARING_VIOLATION}}) {
    SCOPED_TRACE(code);
    const std::string text = win::winError("open C:\\x", code).text();
    EXPECT_TRUE(startsWith(text, "open C:\\x: ")) << text;
    EXPECT_GT(text.size(), std::string("open C:\\x: ").size());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), '.') << text;
  }
  EXPECT_EQ(win::winError("read", 0x2BADBEEF).text(), "read: error 732806895");
}

// Content types: what Windows registers for an extension comes first, then
// the built-in table; the registry's names ignore case.
TEST(WindowsContentTypes, RegistryFirstThenBuiltIn) {
  // Written through HKEY_CLASSES_ROOT itself: Windows shows the current
  // user's classes there over the machine's, wine only the machine's.
  struct Key {
    const wchar_t* name;
    const wchar_t* type;  // nullptr: the key has no "Content Type"
  };
  const Key keys[] = {
      {L".qvtest", L"application/x-qv-test"},
      {L".QVUPPER", L"application/x-qv-upper"},
      {L".qvtext", L"text/x-qv"},
      {L".webp", L"image/x-qv-webp"},
      {L".qvbare", nullptr},
  };
  for (const Key& k : keys) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, k.name, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (k.type != nullptr) {
      RegSetValueExW(key, L"Content Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(k.type),
                     static_cast<DWORD>((std::wcslen(k.type) + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
  }
  struct Case {
    const char* ext;
    std::string want;
  };
  const Case cases[] = {
      {".qvtest", "application/x-qv-test"},
      {".qvupper", "application/x-qv-upper"},
      {".qvtext", "text/x-qv; charset=utf-8"},
      {".webp", "image/x-qv-webp"},  // the registry wins over the built-in entry
      {".qvbare", ""},
      {".qvnone", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    EXPECT_EQ(qv::contentTypeByExtension(c.ext), c.want);
  }
  // Built-in entries where this prefix registers none.
  qv::ContentTypeTable registered;
  for (const auto& [ext, type] : qv::platform::registeredContentTypes().entries) registered.emplace(ext, type);
  EXPECT_EQ(registered.count(".qvtest"), 1u);
  EXPECT_EQ(registered.count(".qvbare"), 0u);
  int builtinUsed = 0;
  for (const auto& [ext, type] : qv::builtinContentTypes()) {
    if (registered.contains(ext)) continue;
    SCOPED_TRACE(ext);
    EXPECT_EQ(qv::contentTypeByExtension(ext), type);
    ++builtinUsed;
  }
  std::printf("  built-in entries used (none registered here): %d of %zu\n", builtinUsed,
              qv::builtinContentTypes().size());
  for (const Key& k : keys) RegDeleteTreeW(HKEY_CLASSES_ROOT, k.name);
}

}  // namespace

// "--set-autostart" only calls setAutostart and ends (the autostart test
// starts copies of this program that way); anything else is GoogleTest's.
int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--set-autostart") {
    qv::platform::setAutostart();
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);

  Paths& p = paths();
  p.self = qv::platform::programPath();
  p.child = dirOf(p.self) + "\\argv_child.exe";
  p.work = qv::platform::getEnv("QV_WORK_DIR");
  const bool ownWork = p.work.empty();
  if (ownWork) {
    wchar_t tmp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    p.work = win::narrow(std::wstring(tmp, n)) + "qv-windows-test-" + std::to_string(GetCurrentProcessId());
  }
  p.empty = p.work + "\\empty";
  if (!makeDirs(p.empty)) {
    std::printf("cannot create the work folder %s\n", p.work.c_str());
    return 1;
  }
  const int status = RUN_ALL_TESTS();
  if (ownWork) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(widen(p.work)), ec);
  }
  return status;
}
