// A very small test harness for the Windows layer's test program, which is
// cross-built without GoogleTest. CHECK and CHECK_EQ record a failure with the
// file, line and the open Trace labels and go on; RunAll runs every test
// function and returns the process exit status.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace qv::check {

inline int& failures() {
  static int n = 0;
  return n;
}
inline std::vector<std::string>& traces() {
  static std::vector<std::string> t;
  return t;
}

// Labels every failure inside its scope, like SCOPED_TRACE.
class Trace {
 public:
  explicit Trace(std::string label) { traces().push_back(std::move(label)); }
  ~Trace() { traces().pop_back(); }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
};

// A value as the failure message shows it: texts quoted, with every byte
// outside printable ASCII escaped.
inline std::string show(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}
inline std::string show(const char* s) { return show(std::string(s)); }
template <class T>
  requires std::is_arithmetic_v<T>
std::string show(T v) {
  return std::to_string(v);
}
inline std::string show(const std::vector<std::string>& v) {
  std::string out = "{";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + show(v[i]);
  return out + "}";
}

inline void fail(const char* file, int line, const std::string& what) {
  ++failures();
  std::printf("%s:%d: failure\n  %s\n", file, line, what.c_str());
  for (auto it = traces().rbegin(); it != traces().rend(); ++it) std::printf("  (in: %s)\n", it->c_str());
}

template <class A, class B>
bool checkEq(const A& got, const B& want, const char* gotExpr, const char* wantExpr, const char* file, int line) {
  if (got == want) return true;
  fail(file, line,
       std::string(gotExpr) + " == " + wantExpr + "\n  got:  " + show(got) + "\n  want: " + show(want));
  return false;
}

struct Case {
  const char* name;
  std::function<void()> run;
};

inline int RunAll(const std::vector<Case>& cases) {
  int failed = 0;
  for (const Case& c : cases) {
    std::printf("[ RUN      ] %s\n", c.name);
    std::fflush(stdout);
    const int before = failures();
    c.run();
    const bool ok = failures() == before;
    if (!ok) ++failed;
    std::printf("%s %s\n", ok ? "[       OK ]" : "[  FAILED  ]", c.name);
    std::fflush(stdout);
  }
  std::printf("%zu tests, %d failed\n", cases.size(), failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace qv::check

#define CHECK(cond) \
  ((cond) ? true : (::qv::check::fail(__FILE__, __LINE__, "CHECK(" #cond ")"), false))
#define CHECK_EQ(got, want) ::qv::check::checkEq((got), (want), #got, #want, __FILE__, __LINE__)
