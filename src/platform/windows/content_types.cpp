// The content types that Windows registers for extensions: the "Content
// Type" value of each ".ext" key under HKEY_CLASSES_ROOT.
#include "win.h"

#include "ascii.h"
#include "content_type.h"

namespace qv::platform {

ContentTypeTable registeredContentTypes() {
  ContentTypeTable table;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(std::size(name));
    LONG rc = RegEnumKeyExW(HKEY_CLASSES_ROOT, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) continue;
    if (len < 2 || name[0] != L'.') continue;
    wchar_t type[256];
    DWORD bytes = sizeof type;
    if (RegGetValueW(HKEY_CLASSES_ROOT, name, L"Content Type", RRF_RT_REG_SZ, nullptr, type,
                     &bytes) != ERROR_SUCCESS) {
      continue;
    }
    std::string value = win::narrow(type);
    if (!value.empty()) table.emplace(ToLowerAscii(win::narrow(name)), std::move(value));
  }
  return table;
}

}  // namespace qv::platform
