// The timer program of bench/api: runs the service client's side of each
// comparison and prints its figures on one line.
//
//   api_bench certs DIR                       test CA and server certificate
//   api_bench stubs URL TOKEN FOLDER REL N    N PutStub calls on one record:
//                                             "<seconds> <connections opened>"
//   api_bench put URL TOKEN FOLDER REL        one Put on a new record, as one
//                                             curl process does it: "<seconds>"
//   api_bench put-rss URL TOKEN FOLDER REL    one Put after the connection is
//                                             made: "<seconds> <peak RSS
//                                             growth in KiB> <how measured>"
//
// SSL_CERT_FILE names the CA that the stand-in's certificate chains to.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "api.h"
#include "peers/test_certs.h"

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), -1 if absent.
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Resets the peak resident size to the current one; false where the kernel
// does not offer it.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "certs" && argc == 3) {
    qv::dev::TestCerts c;
    std::string err;
    if (!qv::dev::MakeTestCerts(argv[2], &c, &err)) {
      std::fprintf(stderr, "api_bench: %s\n", err.c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "stubs" && argc == 7) {
    auto api = qv::NewAPI(argv[2], argv[3]);
    long n = std::atol(argv[6]);
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
      auto r = api->PutStub(argv[4], argv[5]);
      if (!r) {
        std::fprintf(stderr, "api_bench: stub %ld: %s\n", i, r.error().text().c_str());
        return 1;
      }
    }
    double s = Seconds(std::chrono::steady_clock::now() - start);
    std::printf("%.6f %ld\n", s, api->ConnectionsOpened());
    return 0;
  }
  if (cmd == "put" && argc == 6) {
    auto start = std::chrono::steady_clock::now();
    auto r = qv::NewAPI(argv[2], argv[3])->Put(argv[4], argv[5]);
    double s = Seconds(std::chrono::steady_clock::now() - start);
    if (!r) {
      std::fprintf(stderr, "api_bench: put: %s\n", r.error().text().c_str());
      return 1;
    }
    std::printf("%.6f\n", s);
    return 0;
  }
  if (cmd == "put-rss" && argc == 6) {
    auto api = qv::NewAPI(argv[2], argv[3]);
    // The connection and TLS set-up happen here, as they do for curl before
    // its upload; the memory they take is not the upload's.
    if (auto st = api->Status(); !st) {
      std::fprintf(stderr, "api_bench: status: %s\n", st.error().text().c_str());
      return 1;
    }
    long before = StatusKiB("VmRSS");
    bool reset = ResetPeak();
    if (!reset) before = StatusKiB("VmHWM");
    auto start = std::chrono::steady_clock::now();
    auto r = api->Put(argv[4], argv[5]);
    double s = Seconds(std::chrono::steady_clock::now() - start);
    if (!r) {
      std::fprintf(stderr, "api_bench: put: %s\n", r.error().text().c_str());
      return 1;
    }
    long peak = StatusKiB("VmHWM");
    std::printf("%.6f %ld %s\n", s, peak - before, reset ? "peak-reset" : "peak-difference");
    return 0;
  }
  std::fprintf(stderr, "usage: api_bench certs DIR | stubs URL TOKEN FOLDER REL N | put[-rss] URL TOKEN FOLDER REL\n");
  return 2;
}
