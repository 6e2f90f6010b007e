// The user's Windows proxy settings (Internet Options): automatic detection
// or a PAC script evaluated by WinHTTP for the URL, else the fixed proxy with
// its bypass list, handed over as WinHTTP gives them (the choice within a
// list is the portable proxy module's). Read at each call: an API record and a
// live-line connection each ask once.
#include "win.h"

#include <winhttp.h>

#include <optional>

#include "platform.h"

namespace qv::platform {

namespace {

// Frees the texts WinHTTP allocates for the caller.
struct GlobalText {
  LPWSTR p = nullptr;
  ~GlobalText() {
    if (p != nullptr) GlobalFree(p);
  }
  std::string get() const { return p != nullptr ? win::narrow(p) : std::string(); }
};

// The setting a PAC script (pacUrl) or automatic detection gives for url
// (an empty list: direct); nullopt when it could not be evaluated.
std::optional<SystemProxySetting> automatic(std::string_view url, bool detect, const std::string& pacUrl) {
  HINTERNET session = WinHttpOpen(L"QuorvexSync", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return std::nullopt;
  std::wstring wpac = win::widen(pacUrl);
  WINHTTP_AUTOPROXY_OPTIONS opts{};
  if (detect) {
    opts.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    opts.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!pacUrl.empty()) {
    opts.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    opts.lpszAutoConfigUrl = wpac.c_str();
  }
  opts.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  std::wstring wurl = win::widen(url);
  BOOL ok = WinHttpGetProxyForUrl(session, wurl.c_str(), &opts, &info);
  GlobalText list{info.lpszProxy}, bypass{info.lpszProxyBypass};
  WinHttpCloseHandle(session);
  if (!ok) return std::nullopt;
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return SystemProxySetting{};
  return SystemProxySetting{list.get(), bypass.get()};
}

}  // namespace

Result<SystemProxySetting> systemProxySetting(std::string_view url) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG cfg{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&cfg)) {
    return Fail("the Windows proxy settings could not be read (error " +
                std::to_string(GetLastError()) + ")");
  }
  GlobalText pac{cfg.lpszAutoConfigUrl}, list{cfg.lpszProxy}, bypass{cfg.lpszProxyBypass};
  if (cfg.fAutoDetect || !pac.get().empty()) {
    // As Windows does: when the script or the detection gives nothing, the
    // fixed proxy (if any) still applies.
    if (std::optional<SystemProxySetting> got = automatic(url, cfg.fAutoDetect, pac.get())) return *got;
  }
  return SystemProxySetting{list.get(), bypass.get()};
}

}  // namespace qv::platform
