// Holds a file open the way an office program holds the document it is
// editing: read and write access, sharing reading and writing with others but
// not deletion. With "none" after the seconds it shares nothing, as an
// accounting program holds its data file or a scanner the file it is still
// writing. Prints "held" on standard output once the file is open, then keeps
// it open until it is ended or the given seconds have passed.
//
//   hold_open.exe PATH SECONDS [none]
//
// Exit status 0 when the time ran out, 2 on a wrong command line, 3 when the
// file could not be opened (the Windows error code on standard output).

#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3 && !(argc == 4 && std::wcscmp(argv[3], L"none") == 0)) return 2;
  const DWORD share = argc == 4 ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE f = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    std::printf("error %lu\n", GetLastError());
    return 3;
  }
  std::printf("held\n");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) * 1000);
  CloseHandle(f);
  return 0;
}
