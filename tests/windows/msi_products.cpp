// Lists the installed products of one upgrade code, one line each: the
// product code and its version, as Windows Installer reports them. The
// package test counts them after installs and upgrades; "Apps & features"
// shows one entry per line.
//
//   msi_products {UPGRADE-CODE}
#include <windows.h>
#include <msi.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fwprintf(stderr, L"usage: msi_products {upgrade-code}\n");
    return 2;
  }
  for (DWORD i = 0;; ++i) {
    wchar_t product[39];
    UINT r = MsiEnumRelatedProductsW(argv[1], 0, i, product);
    if (r == ERROR_NO_MORE_ITEMS) return 0;
    if (r != ERROR_SUCCESS) {
      std::fwprintf(stderr, L"MsiEnumRelatedProductsW: %u\n", r);
      return 1;
    }
    wchar_t version[64];
    DWORD len = 64;
    if (MsiGetProductInfoW(product, INSTALLPROPERTY_VERSIONSTRING, version, &len) != ERROR_SUCCESS) {
      version[0] = L'\0';
    }
    std::wprintf(L"%ls %ls\n", product, version);
  }
}
