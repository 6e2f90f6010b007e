// A seam for Windows tests: the test program's own import table entry for one
// function of one DLL pointed at a replacement, and put back when the record
// goes. The program's calls to that function go through the entry (mingw-w64
// calls every DLL function through it), so the replacement sees each call of
// the code under test and may pass it on to the original.
//
// Thread rule: set up and removed on the test's thread while no call of the
// function is under way; the replacement itself runs on whichever thread
// calls.
#pragma once

#include "win.h"

#include <cstring>

namespace qv::testutil {

class ImportSlot {
 public:
  // dll as the import table names it, in any case ("winhttp.dll"); fn by the
  // name it is imported under. found() is false when the program does not
  // import it by that name (nothing is changed then).
  ImportSlot(const char* dll, const char* fn, void* replacement) {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return;
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         d->Name != 0; ++d) {
      if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
      // The names are in the lookup table, the bound addresses in the
      // address table, entry for entry.
      if (d->OriginalFirstThunk == 0) return;
      auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
      auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
      for (; names->u1.AddressOfData != 0; ++names, ++slots) {
        if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
        auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
        if (std::strcmp(reinterpret_cast<const char*>(byName->Name), fn) != 0) continue;
        slot_ = reinterpret_cast<void**>(&slots->u1.Function);
        original_ = *slot_;
        put(replacement);
        return;
      }
    }
  }
  ~ImportSlot() {
    if (slot_ != nullptr) put(original_);
  }
  ImportSlot(const ImportSlot&) = delete;
  ImportSlot& operator=(const ImportSlot&) = delete;

  bool found() const { return slot_ != nullptr; }
  // The function the entry held before; null when not found().
  void* original() const { return original_; }

 private:
  // The address table may be on a read-only page once the loader is done.
  void put(void* fn) {
    DWORD was = 0;
    VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &was);
    *slot_ = fn;
    VirtualProtect(slot_, sizeof *slot_, was, &was);
  }

  void** slot_ = nullptr;
  void* original_ = nullptr;
};

}  // namespace qv::testutil
