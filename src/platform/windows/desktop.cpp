// The Windows desktop layer: platform.h by standard Windows tools started as
// hidden child processes (rundll32, reg, powershell), plus the few facts about
// the computer that the rest of the program reads. Texts are UTF-8 inside the
// program and UTF-16 at every Windows call.


#include <cwctype>
#include <memory>

#include "internal/cmdline.h"
#include "platform.h"
#include "win.h"

#include <shellapi.h>

namespace qv::platform {

namespace win {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string systemMessage(unsigned long code) {
  wchar_t* msg = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string reason;
  if (n > 0 && msg != nullptr) reason = narrow(std::wstring_view(msg, n));
  if (msg != nullptr) LocalFree(msg);
  while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' ' ||
                             reason.back() == '.')) {
    reason.pop_back();
  }
  if (reason.empty()) reason = "error " + std::to_string(code);
  return reason;
}

namespace {

std::wstring envW(const wchar_t* name) {
  std::wstring buf(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};  // unset, or set to empty text
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);  // n counts the terminating zero when the buffer was too small
  }
}

// Splits list at ';', dropping empty items and the double quotes that may
// enclose an item (PATH entries with ';' in them are written that way).
std::vector<std::wstring> splitList(const std::wstring& list) {
  std::vector<std::wstring> items;
  std::wstring cur;
  bool quoted = false;
  for (wchar_t c : list) {
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      if (!cur.empty()) items.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) items.push_back(cur);
  return items;
}

bool isAbsolute(const std::wstring& dir) {
  if (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) return true;
  return dir.size() >= 2 && (dir[0] == L'\\' || dir[0] == L'/') && (dir[1] == L'\\' || dir[1] == L'/');
}

bool isRunnableExtension(std::wstring ext) {
  for (wchar_t& c : ext) c = static_cast<wchar_t>(towlower(c));
  return ext == L".exe" || ext == L".com";
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    DeleteProcThreadAttributeList(list);
    delete[] reinterpret_cast<char*>(list);
  }
};
using AttributeList = std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter>;

// The process-creation settings that every child gets: its window shown
// hidden, no console window, empty standard input, standard error to NUL, and
// standard output to out (NUL when out is null). The child inherits these
// handles and no others, so that a pipe made for one child on another thread
// never stays open in this one.
struct Hidden {
  STARTUPINFOEXW si{};
  DWORD flags = CREATE_NO_WINDOW;
  Handle nul;
  AttributeList attrs;
  HANDLE inherit[2] = {nullptr, nullptr};
};

bool hidden(Hidden& h, HANDLE out) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  h.nul.reset(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                          OPEN_EXISTING, 0, nullptr));
  if (h.nul.get() == INVALID_HANDLE_VALUE) return false;

  STARTUPINFOW& si = h.si.StartupInfo;
  si.cb = sizeof(STARTUPINFOW);
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = h.nul.get();
  si.hStdOutput = out != nullptr ? out : h.nul.get();
  si.hStdError = h.nul.get();

  DWORD count = 0;
  h.inherit[count++] = h.nul.get();
  if (out != nullptr) h.inherit[count++] = out;

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return true;  // plain inheritance still starts the child correctly
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(new char[size]);
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    delete[] reinterpret_cast<char*>(list);
    return true;  // plain inheritance still starts the child correctly
  }
  h.attrs.reset(list);
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, h.inherit,
                                 count * sizeof(HANDLE), nullptr, nullptr)) {
    h.attrs.reset();
    return true;
  }
  h.si.lpAttributeList = list;
  h.si.StartupInfo.cb = sizeof(STARTUPINFOEXW);
  h.flags |= EXTENDED_STARTUPINFO_PRESENT;
  return true;
}

}  // namespace

std::string findProgram(std::string_view name) {
  const std::wstring wname = widen(name);
  std::wstring pathext = envW(L"PATHEXT");
  if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
  const std::vector<std::wstring> exts = splitList(pathext);
  for (std::wstring dir : splitList(envW(L"PATH"))) {
    if (!isAbsolute(dir)) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    for (const std::wstring& ext : exts) {
      if (!isRunnableExtension(ext)) continue;
      const std::wstring candidate = dir + wname + ext;
      const DWORD attrs = GetFileAttributesW(candidate.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return narrow(candidate);
      }
    }
  }
  return {};
}

ChildRun runHidden(const std::string& program, const std::vector<std::string>& args, Wait wait) {
  ChildRun run;
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  const std::wstring app = widen(program);
  std::wstring cmd = widen(buildCommandLine(argv));  // CreateProcessW may write into it

  Handle readEnd, writeEnd;
  if (wait == Wait::kCollectOutput) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return run;
    readEnd.reset(r);
    writeEnd.reset(w);
    if (!SetHandleInformation(w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return run;
  }

  Hidden h;
  if (!hidden(h, writeEnd.get())) return run;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, h.flags, nullptr, nullptr,
                      &h.si.StartupInfo, &pi)) {
    return run;
  }
  run.started = true;
  Handle process(pi.hProcess);
  CloseHandle(pi.hThread);
  // Our copy of the write end must go, or the read below never sees the end.
  writeEnd.reset();
  h.nul.reset();

  if (wait == Wait::kNo) return run;
  if (wait == Wait::kCollectOutput) {
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(readEnd.get(), buf, sizeof(buf), &got, nullptr) && got > 0) run.out.append(buf, got);
  }
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(process.get(), &code)) run.exitCode = code;
  return run;
}

HWND hiddenWindow(const wchar_t* className, WNDPROC proc, void* param) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.lpszClassName = className;
  RegisterClassExW(&wc);
  return CreateWindowExW(WS_EX_TOOLWINDOW, className, L"Quorvex Sync", WS_POPUP, 0, 0, 0, 0, nullptr,
                         nullptr, instance, param);
}

}  // namespace win

namespace {

// The folder dialog, as one -Command argument. The description's '' is one
// quote in PowerShell's single-quoted text. The path is written only on OK,
// as UTF-8.
constexpr const char* kPickFolderScript =
    R"(Add-Type -AssemblyName System.Windows.Forms; $d = New-Object System.Windows.Forms.FolderBrowserDialog; )"
    R"($d.Description = 'Folder with your customers'' files'; $d.ShowNewFolderButton = $false; )"
    R"($f = New-Object System.Windows.Forms.Form; $f.TopMost = $true; )"
    R"(if ($d.ShowDialog($f) -eq 'OK') { [Console]::OutputEncoding = [Text.Encoding]::UTF8; $d.SelectedPath })";

}  // namespace

void openBrowser(const std::string& url) {
  const std::string tool = win::findProgram("rundll32");
  if (tool.empty()) return;
  win::runHidden(tool, {"url.dll,FileProtocolHandler", url}, win::Wait::kNo);
}

void setAutostart() {
  const std::string self = programPath();
  if (self.empty()) return;
  const std::string tool = win::findProgram("reg");
  if (tool.empty()) return;
  win::runHidden(tool,
                 {"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "QuorvexSync", "/t",
                  "REG_SZ", "/d", "\"" + self + "\" --background", "/f"},
                 win::Wait::kForExit);
}

std::string pickFolder() {
  const std::string tool = win::findProgram("powershell");
  if (tool.empty()) return {};
  const win::ChildRun run =
      win::runHidden(tool, {"-NoProfile", "-STA", "-Command", kPickFolderScript}, win::Wait::kCollectOutput);
  if (!run.started || run.exitCode != 0) return {};
  return folderFromOutput(run.out);
}

std::string hostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return {};
  std::wstring buf(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) return {};
  buf.resize(size);
  return win::narrow(buf);
}

std::string programPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    if (buf.size() >= 65536) return {};  // longer than any Windows path
    buf.resize(buf.size() * 2);  // truncated: try a larger buffer
  }
}

std::string userConfigDir() { return getEnv("AppData"); }

std::string getEnv(const char* name) { return win::narrow(win::envW(win::widen(name).c_str())); }

std::vector<std::string> commandLine(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(win::narrow(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace qv::platform
