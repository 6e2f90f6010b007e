// The scan benchmark's program (driven by bench/scan):
//   scan_bench make ROOT        builds the customer tree below ROOT
//   scan_bench once ROOT [THREADS]        one Scan; prints the number of files
//   scan_bench time ROOT PAIRS [THREADS]  times Scan and find alternately,
//                          prints the snapshot's memory and, last, the median
//                          ratio
// THREADS sets the walk's threads (default: Scan's own choice).
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform_walk.h"
#include "scan.h"

extern char** environ;

namespace {

// The counts multiply to the tree's size: 1000 customers * 5 years * 4 types * 5 files = 100,000
// wanted files, which makeTree counts in n.
constexpr int kCustomers = 1000;
constexpr int kYears = 5;
constexpr int kFilesPerType = 5;
const char* const kTypes[] = {"invoices", "offers", "letters", "scans"};
// Indexed by the file number within a type folder, so kFilesPerType must not exceed the number of
// entries here.
const char* const kExts[] = {"pdf", "docx", "jpg", "xlsx", "txt"};

// Makes one level only, so callers go from the root downwards. A name that already exists counts
// as success, which lets "make" run again over an earlier tree.
bool mkdirs(const std::string& p) {
  if (mkdir(p.c_str(), 0755) == 0 || errno == EEXIST) return true;
  std::perror(p.c_str());
  return false;
}

// Sets the length with ftruncate and writes no data: the scan and find are compared on names and
// metadata, not on contents. An existing file is emptied first.
bool touch(const std::string& p, long size) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(p.c_str());
    return false;
  }
  bool ok = ftruncate(fd, size) == 0;
  close(fd);
  return ok;
}

int makeTree(const std::string& root) {
  if (!mkdirs(root)) return 1;
  long n = 0;
  for (int c = 0; c < kCustomers; ++c) {
    char cust[32];
    // The names run from C1000 to C1999, so the number is four digits wide throughout.
    std::snprintf(cust, sizeof cust, "/C%04d", 1000 + c);
    std::string cdir = root + cust;
    if (!mkdirs(cdir)) return 1;
    // names the scan does not want, one set per customer
    touch(cdir + "/Thumbs.db", 10);
    touch(cdir + "/~$draft.docx", 10);
    touch(cdir + "/notes.tmp", 10);
    for (int y = 0; y < kYears; ++y) {
      std::string ydir = cdir + "/" + std::to_string(2020 + y);
      if (!mkdirs(ydir)) return 1;
      for (const char* t : kTypes) {
        std::string tdir = ydir + "/" + t;
        if (!mkdirs(tdir)) return 1;
        for (int f = 0; f < kFilesPerType; ++f) {
          char name[64];
          std::snprintf(name, sizeof name, "/%s_%d_%02d.%s", t, 2020 + y, f, kExts[f]);
          // The size varies with file and customer: f = 3 for c = 7 gives 1000 + 300 + 7 = 1307
          // bytes.
          if (!touch(tdir + name, 1000 + f * 100 + c)) return 1;
          ++n;
        }
      }
    }
  }
  // a skipped folder with contents
  std::string skipped = root + "/C1000/.git";
  // Its parent is the first customer's folder (c = 0), so this has to come after the loop.
  if (!mkdirs(skipped)) return 1;
  for (int i = 0; i < 1000; ++i) touch(skipped + "/obj" + std::to_string(i) + ".txt", 1);
  std::printf("made %ld wanted files below %s\n", n, root.c_str());
  return 0;
}

// Set by main before the first scan, then used by the timed scans and the memory measurement
// alike, so both describe the same walk.
qv::fs::WalkOptions walkOptions;

// The snapshot is freed on return, after t1 is taken, so its release is not in the figure. A
// failed scan ends the process and cannot enter a median.
double scanSeconds(const std::string& root, size_t* files) {
  auto t0 = std::chrono::steady_clock::now();
  auto snap = qv::scanWith(root, qv::DefaultExtensions, walkOptions);
  auto t1 = std::chrono::steady_clock::now();
  if (!snap) {
    std::fprintf(stderr, "scan: %s\n", snap.error().text().c_str());
    std::exit(1);
  }
  *files = snap->size();
  return std::chrono::duration<double>(t1 - t0).count();
}

// The time covers starting the process, its whole run and the wait for its exit. Size and
// modification time are printed so that find has to fetch each file's metadata too.
double findSeconds(const std::string& root) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string r = root;
  std::vector<char*> argv = {const_cast<char*>("find"), r.data(),
                             const_cast<char*>("-type"), const_cast<char*>("f"),
                             const_cast<char*>("-printf"), const_cast<char*>("%s %T@\n"),
                             nullptr};
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "find", &fa, nullptr, argv.data(), environ) != 0) {
    std::perror("find");
    std::exit(1);
  }
  int status;
  waitpid(pid, &status, 0);
  auto t1 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  // The exit status has a meaning only after a normal exit, so that is tested first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "find failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(t1 - t0).count();
}

// Sorts its own copy, leaving the caller's order alone. An even count averages the middle two: 1,
// 2, 4, 9 gives 3. v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void reportMemory(const std::string& root) {
  // The walker threads build the snapshot's entries in their own arenas;
  // mallinfo2 counts every arena.
  malloc_trim(0);
  size_t before = mallinfo2().uordblks;
  auto snap = qv::scanWith(root, qv::DefaultExtensions, walkOptions);
  size_t after = mallinfo2().uordblks;
  // An empty snapshot would make n zero in the divisions below.
  if (!snap || snap->empty()) return;
  size_t pathBytes = 0;
  for (const auto& [k, v] : *snap) pathBytes += k.size();
  double n = static_cast<double>(snap->size());
  std::printf("snapshot memory: %.1f bytes per file in all, %.1f beyond the %.1f path bytes\n",
              (after - before) / n, (after - before - pathBytes) / n, pathBytes / n);
}

int timePairs(const std::string& root, int pairs) {
  size_t files = 0;
  // warm the caches
  findSeconds(root);
  scanSeconds(root, &files);
  findSeconds(root);
  scanSeconds(root, &files);
  std::vector<double> ours, theirs, ratios;
  // Each scan is followed at once by a find, so a slow change in the machine's load falls on both
  // halves of a pair.
  for (int i = 0; i < pairs; ++i) {
    double s = scanSeconds(root, &files);
    double f = findSeconds(root);
    ours.push_back(s);
    theirs.push_back(f);
    // The final figure is the median of these per-pair ratios, not the ratio of the two medians;
    // the two can differ.
    ratios.push_back(s / f);
    std::printf("pair %d: scan %.1f ms, find %.1f ms, ratio %.3f\n", i + 1, s * 1e3, f * 1e3,
                s / f);
  }
  std::printf("files in snapshot: %zu\n", files);
  std::printf("median: scan %.1f ms, find %.1f ms\n", median(ours) * 1e3, median(theirs) * 1e3);
  reportMemory(root);
  std::printf("scan/find ratio: %.2f\n", median(ratios));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "make") return makeTree(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "once") {
    if (argc >= 4) walkOptions.threads = std::atoi(argv[3]);
    size_t files = 0;
    double s = scanSeconds(argv[2], &files);
    std::printf("%zu files in %.1f ms\n", files, s * 1e3);
    return 0;
  }
  if (argc >= 4 && std::string(argv[1]) == "time") {
    int pairs = std::atoi(argv[3]);
    if (argc >= 5) walkOptions.threads = std::atoi(argv[4]);
    // At least five pairs are run: 2, or text that atoi reads as 0, becomes 5. This also keeps the
    // vectors given to median from being empty.
    return timePairs(argv[2], std::max(pairs, 5));
  }
  std::fprintf(stderr, "usage: scan_bench make ROOT | once ROOT [THREADS] | time ROOT PAIRS [THREADS]\n");
  return 2;
}
