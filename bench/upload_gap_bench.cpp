// The client's side of bench/upload-gap: N uploads of one file on one API
// record, the way a pass sends many small files.
//
//   upload_gap_bench URL TOKEN FOLDER REL N    prints "<seconds>"
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "api.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: upload_gap_bench URL TOKEN FOLDER REL N\n");
    return 2;
  }
  auto api = qv::NewAPI(argv[1], argv[2]);
  long n = std::atol(argv[5]);
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    auto r = api->Put(argv[3], argv[4]);
    if (!r) {
      std::fprintf(stderr, "upload_gap_bench: put %ld: %s\n", i, r.error().text().c_str());
      return 1;
    }
  }
  std::printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
