// The content types Windows registers: the "Content Type" value of each
// extension's key under HKEY_CLASSES_ROOT (".pdf" -> "application/pdf"), as
// the programs installed on the computer have set them.
#include <string>

#include "ascii.h"
#include "platform.h"
#include "win.h"

namespace qv::platform {

RegisteredTypes registeredContentTypes() {
  RegisteredTypes registered;
  // Key names are at most 255 characters.
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(std::size(name));
    const LSTATUS st = RegEnumKeyExW(HKEY_CLASSES_ROOT, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) continue;  // a key that went away meanwhile
    if (len < 2 || name[0] != L'.') continue;
    wchar_t type[256];
    DWORD size = sizeof type;
    if (RegGetValueW(HKEY_CLASSES_ROOT, name, L"Content Type", RRF_RT_REG_SZ, nullptr, type, &size) !=
        ERROR_SUCCESS) {
      continue;  // none, or longer than any content type
    }
    const std::string value = win::narrow(type);
    if (value.empty()) continue;
    // Registry names ignore case: ".PDF" is the key of ".pdf".
    registered.entries.emplace_back(ToLowerAscii(win::narrow(std::wstring_view(name, len))), value);
  }
  return registered;
}

}  // namespace qv::platform
