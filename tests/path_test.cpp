// The check of a relative path's names in both systems' styles: what the
// file layers open below a root and what the live line's delivery accepts.
#include "path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fs {
namespace {

using Names = std::optional<std::vector<std::string>>;

struct NamesCase {
  const char* why;  // the fault the case catches
  std::string_view rel;
  Names posix;
  Names windows;
};

// Catches a check that lets a path climb out of its root or name another
// place than the one judged: "..", an absolute path, a drive or share, a
// stream name, or a NUL byte that the system would cut the name at.
TEST(RelativeNames, Table) {
  using V = std::vector<std::string>;
  const std::vector<NamesCase> cases = {
      {"plain names split at the separator", "C1/2024/a.pdf", V{"C1", "2024", "a.pdf"},
       V{"C1", "2024", "a.pdf"}},
      {"a backslash separates only on Windows", "C1\\a.pdf", V{"C1\\a.pdf"}, V{"C1", "a.pdf"}},
      {"a name that merely starts with dots is a name", "..a/.b", V{"..a", ".b"}, V{"..a", ".b"}},
      {"climbing out", "a/../../x", std::nullopt, std::nullopt},
      {"a dot name", "./a.pdf", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"absolute", "/etc/passwd", std::nullopt, std::nullopt},
      {"rooted with a backslash on Windows", "\\a.pdf", V{"\\a.pdf"}, std::nullopt},
      {"a share on Windows", "\\\\server\\share\\a", V{"\\\\server\\share\\a"}, std::nullopt},
      {"doubled separator", "a//b", std::nullopt, std::nullopt},
      {"trailing separator", "a/", std::nullopt, std::nullopt},
      {"a drive on Windows", "C:a.pdf", V{"C:a.pdf"}, std::nullopt},
      {"a stream name on Windows", "a/b.pdf:hidden", V{"a", "b.pdf:hidden"}, std::nullopt},
      {"a NUL byte", std::string_view("a.docx\0.pdf", 11), std::nullopt, std::nullopt},
  };
  for (const NamesCase& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(relativeNames(c.rel, kPosixPaths), c.posix);
    EXPECT_EQ(relativeNames(c.rel, kWindowsPaths), c.windows);
  }
}

}  // namespace
}  // namespace qv::fs
