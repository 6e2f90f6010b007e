// The C++ side of bench/store: times SaveFiles and LoadStore on a table given
// as a tab-separated file, and measures the heap that a load needs.
//
//   store_bench save TABLE.tsv DIR RUNS   writes DIR/state.json RUNS times
//   store_bench load DIR RUNS             loads DIR RUNS times
//
// Each prints "key: value" lines that the script reads.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "config.h"

namespace {

// Heap in use by operator new, in usable bytes, and its high-water mark.
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void Release(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

qv::FileTable ReadTable(const char* path) {
  qv::FileTable t;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find('\t');
    const size_t b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    t.insert_or_assign(line.substr(0, a), qv::FileState{std::stoll(line.substr(a + 1, b - a - 1)),
                                                        std::stoll(line.substr(b + 1))});
  }
  return t;
}

int Save(const char* tsv, const char* dir, int runs) {
  qv::Store st(dir);
  qv::MutexLock lock(st.mu);
  st.Files = ReadTable(tsv);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = st.SaveFiles();
    times.push_back(Seconds(std::chrono::steady_clock::now() - t0));
    if (!r) {
      std::fprintf(stderr, "save: %s\n", r.error().text().c_str());
      return 1;
    }
  }
  std::printf("entries: %zu\nsave_seconds: %.6f\n", st.Files.size(), Median(times));
  return 0;
}

long HighWaterKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmHWM:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return -1;
}

int Load(const char* dir, int runs) {
  // The first load, in a fresh process, is the one whose memory counts.
  const size_t before = g_live.load();
  g_peak.store(before);
  const long hwmBefore = HighWaterKiB();
  auto t0 = std::chrono::steady_clock::now();
  auto first = qv::LoadStore(dir);
  std::vector<double> times = {Seconds(std::chrono::steady_clock::now() - t0)};
  const size_t table = g_live.load() - before;  // what the loaded store holds
  const size_t peak = g_peak.load() - before;
  const long hwmAfter = HighWaterKiB();
  size_t entries;
  {
    qv::MutexLock lock(first->mu);
    entries = first->Files.size();
  }
  for (int i = 1; i < runs; ++i) {
    t0 = std::chrono::steady_clock::now();
    auto st = qv::LoadStore(dir);
    times.push_back(Seconds(std::chrono::steady_clock::now() - t0));
  }
  std::printf("entries: %zu\nload_seconds: %.6f\ntable_bytes: %zu\npeak_bytes: %zu\n"
              "rss_growth_kib: %ld\n",
              entries, Median(times), table, peak, hwmAfter - hwmBefore);
  return 0;
}

}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "save" && argc == 5) return Save(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "load" && argc == 4) return Load(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: store_bench save TABLE.tsv DIR RUNS | load DIR RUNS\n");
  return 2;
}
