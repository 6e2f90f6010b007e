// The error value: wrapping keeps the inner error reachable, and what callers
// decide by (the service's answer, the kind of failure) is found through any
// number of layers.

#include "errors.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Wraps e in the given prefixes, innermost first.
Error wrapped(Error e, const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes) e = Error::Wrap(p, std::move(e));
  return e;
}

// Catches a lookup that stops at the outer layer or at the first wrap, or
// that finds an answer where none was carried.
TEST(ErrorWrap, ApiErrorAndKindThroughEveryLayer) {
  const ApiError revoked{401, "device revoked", "revoked"};
  struct Case {
    const char* name;
    Error inner;
    std::vector<std::string> prefixes;
    std::string text;
    bool api;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"answer itself", Error::Api(revoked), {}, "device revoked", true, ErrorKind::kOther},
      {"answer behind one file", Error::Api(revoked), {"C1001/a.pdf: "}, "C1001/a.pdf: device revoked", true,
       ErrorKind::kOther},
      {"answer three layers down", Error::Api(revoked), {"put: ", "C1001/a.pdf: ", "pass: "},
       "pass: C1001/a.pdf: put: device revoked", true, ErrorKind::kOther},
      {"plain error", Error("disk full"), {"C1001/a.pdf: "}, "C1001/a.pdf: disk full", false, ErrorKind::kOther},
      {"time-out two layers down", Error("read: deadline", ErrorKind::kTimeout), {"live: ", "get: "},
       "get: live: read: deadline", false, ErrorKind::kTimeout},
      {"end of stream", Error("closed", ErrorKind::kEndOfStream), {"frame: "}, "frame: closed", false,
       ErrorKind::kEndOfStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = wrapped(c.inner, c.prefixes);
    EXPECT_EQ(e.text(), c.text);
    const ApiError* api = FindApiError(e);
    ASSERT_EQ(api != nullptr, c.api);
    if (api) {
      EXPECT_EQ(api->Status, 401);
      EXPECT_EQ(api->Msg, "device revoked");
      EXPECT_EQ(api->Code, "revoked");
    }
    EXPECT_TRUE(e.Is(c.kind));
    for (ErrorKind other : {ErrorKind::kTimeout, ErrorKind::kEndOfStream}) {
      if (other != c.kind) {
        EXPECT_FALSE(e.Is(other));
      }
    }
    // The chain is there layer by layer, ending in the error first made.
    size_t depth = 0;
    const Error* last = &e;
    for (; last->inner() != nullptr; last = last->inner()) ++depth;
    EXPECT_EQ(depth, c.prefixes.size());
    EXPECT_EQ(last->text(), c.inner.text());
  }
}

// A copy stays whole after the original is gone (copies share the chain).
TEST(ErrorWrap, CopiesOutliveTheOriginal) {
  Error copy("");
  {
    Error original = wrapped(Error::Api(ApiError{500, "boom", ""}), {"a: ", "b: "});
    copy = original;
  }
  EXPECT_EQ(copy.text(), "b: a: boom");
  ASSERT_NE(FindApiError(copy), nullptr);
  EXPECT_EQ(FindApiError(copy)->Status, 500);
}

// System errors read "<what>: <reason>" with the C library's reason.
TEST(ErrnoError, TextAndKind) {
  const Error e = ErrnoError("open C1001/a.pdf", ENOENT);
  EXPECT_EQ(e.text(), "open C1001/a.pdf: No such file or directory");
  EXPECT_EQ(e.kind(), ErrorKind::kOther);
  const Error t = ErrnoError("read", ETIMEDOUT, ErrorKind::kTimeout);
  EXPECT_TRUE(t.text().starts_with("read: ")) << t.text();
  EXPECT_GT(t.text().size(), 6u);
  EXPECT_TRUE(t.Is(ErrorKind::kTimeout));
}

}  // namespace
}  // namespace qv
