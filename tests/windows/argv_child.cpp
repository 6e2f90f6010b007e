// A child program for the Windows layer's tests. It reports what it received
// from its parent: every argument as the shell's parser (CommandLineToArgvW)
// and as the C runtime's wide parser (wmain's argv) split it, the start-up
// window setting, whether standard input is empty and what console it has.
// Each text is hex-encoded UTF-8, so that the parent compares exact bytes
// whatever the console's code page. It also writes a line to standard error,
// which the parent must never see.
//
// Copied under the names rundll32.exe or powershell.exe it stands in for those
// tools; the environment then tells it what to do:
//   QV_FAKE_LOG             write the report to this file instead of stdout
//   QV_FAKE_LOG_APPEND      when set, add the report to the end of that file
//                           instead of replacing it, so that every call counts
//   QV_FAKE_STDOUT_HEX      bytes to write to stdout (hex) ...
//   QV_FAKE_STDOUT_REPEAT   ... this many times (default 1)
//   QV_FAKE_EXIT            exit status (default 0)
//   QV_FAKE_STARTED_EVENT   event to set once the report is written
//   QV_FAKE_RELEASE_EVENT   event to wait for (at most 60 s) before ending
//   QV_FAKE_DONE_EVENT      event to set just before ending
//   QV_PROBE_HANDLE         a handle value (decimal) to report as open or not

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string narrow(const wchar_t* s) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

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

std::string env(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  if (n == 0 || n >= 32768) return {};
  return narrow(buf);
}

bool writeAll(HANDLE h, const std::string& bytes) {
  DWORD done = 0;
  return bytes.empty() || (WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
                           done == bytes.size());
}

void setEvent(const std::string& name) {
  if (name.empty()) return;
  std::wstring w(name.begin(), name.end());
  if (HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, w.c_str())) {
    SetEvent(e);
    CloseHandle(e);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string report;
  int n = 0;
  if (LPWSTR* shell = CommandLineToArgvW(GetCommandLineW(), &n)) {
    for (int i = 0; i < n; ++i) report += "shell " + hex(narrow(shell[i])) + "\n";
    LocalFree(shell);
  }
  for (int i = 0; i < argc; ++i) report += "crt " + hex(narrow(argv[i])) + "\n";

  STARTUPINFOW si{};
  GetStartupInfoW(&si);
  const char* show = (si.dwFlags & STARTF_USESHOWWINDOW) == 0 ? "unset"
                     : si.wShowWindow == SW_HIDE              ? "hidden"
                                                              : "other";
  report += std::string("show ") + show + "\n";

  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  const char* input = "none";
  if (in != nullptr && in != INVALID_HANDLE_VALUE) {
    char buf[64];
    DWORD got = 0;
    const BOOL ok = ReadFile(in, buf, sizeof(buf), &got, nullptr);
    input = ok && got == 0 ? "empty" : ok ? "data" : "error";
  }
  report += std::string("stdin ") + input + "\n";
  // CREATE_NO_WINDOW gives the child a console of its own that has no window.
  DWORD procs[8];
  const DWORD attached = GetConsoleProcessList(procs, 8);
  const char* console = GetConsoleWindow() != nullptr ? "window"
                        : attached == 0              ? "none"
                        : attached == 1              ? "own, windowless"
                                                     : "shared";
  report += std::string("console ") + console + "\n";

  const std::string probe = env(L"QV_PROBE_HANDLE");
  if (!probe.empty()) {
    DWORD flags = 0;
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(probe)));
    report += std::string("probe ") + (GetHandleInformation(h, &flags) ? "open" : "closed") + "\n";
  }

  writeAll(GetStdHandle(STD_ERROR_HANDLE), "argv_child: this line must not be shown\n");

  const std::string log = env(L"QV_FAKE_LOG");
  if (log.empty()) {
    writeAll(GetStdHandle(STD_OUTPUT_HANDLE), report);
  } else {
    std::wstring wlog(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, log.c_str(), -1, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, log.c_str(), -1, wlog.data(), static_cast<int>(wlog.size()));
    const bool append = !env(L"QV_FAKE_LOG_APPEND").empty();
    HANDLE f = CreateFileW(wlog.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, 0, nullptr,
                           append ? OPEN_ALWAYS : CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 90;
    writeAll(f, report);
    CloseHandle(f);
  }

  const std::string out = unhex(env(L"QV_FAKE_STDOUT_HEX"));
  const std::string repeat = env(L"QV_FAKE_STDOUT_REPEAT");
  for (long i = 0, times = repeat.empty() ? 1 : std::stol(repeat); i < times; ++i) {
    if (!writeAll(GetStdHandle(STD_OUTPUT_HANDLE), out)) return 91;
  }

  setEvent(env(L"QV_FAKE_STARTED_EVENT"));
  const std::string release = env(L"QV_FAKE_RELEASE_EVENT");
  if (!release.empty()) {
    std::wstring w(release.begin(), release.end());
    HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, w.c_str());
    if (e == nullptr || WaitForSingleObject(e, 60000) != WAIT_OBJECT_0) return 92;
    CloseHandle(e);
  }
  setEvent(env(L"QV_FAKE_DONE_EVENT"));

  const std::string code = env(L"QV_FAKE_EXIT");
  return code.empty() ? 0 : std::atoi(code.c_str());
}
