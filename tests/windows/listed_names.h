// Folders and files whose names Windows reads otherwise in a whole path (a
// device name such as "nul.pdf", a folder name ending in a dot), made and
// removed through the "\\?\" form, which keeps every name as it stands. A
// clean-up by whole paths would meet the devices instead and never finish, so
// the tree removes what it made, last made first, when it goes away.
//
// Windows only. Thread rule: one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win.h"

namespace qv::testutil {

class ListedTree {
 public:
  ListedTree() = default;
  ListedTree(const ListedTree&) = delete;
  ListedTree& operator=(const ListedTree&) = delete;
  ~ListedTree() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if (!DeleteFileW(it->c_str())) RemoveDirectoryW(it->c_str());
    }
  }

  // Makes the folder path (absolute; "/" or "\\" between names); true when it
  // is there.
  bool Dir(const std::string& path) {
    const std::wstring w = Extended(path);
    if (!CreateDirectoryW(w.c_str(), nullptr)) return GetLastError() == ERROR_ALREADY_EXISTS;
    made_.push_back(w);
    return true;
  }

  // Writes bytes to the file path (absolute); true when all were written.
  bool File(const std::string& path, std::string_view bytes) {
    const std::wstring w = Extended(path);
    HANDLE f = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    made_.push_back(w);
    DWORD done = 0;
    const bool ok = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
                    done == bytes.size();
    return CloseHandle(f) && ok;
  }

 private:
  static std::wstring Extended(const std::string& path) {
    return platform::win::extendedPath(platform::win::widen(path));
  }
  std::vector<std::wstring> made_;
};

}  // namespace qv::testutil
