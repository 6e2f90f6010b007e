#include "internal/cmdline.h"

#include <gtest/gtest.h>

#include "cmdline_cases.h"

namespace qv::platform {
namespace {

// A wrong escape here splits or merges a child's arguments, or turns a
// backslash into a quote: reg would store a broken Run value.
TEST(QuoteArg, Table) {
  for (const auto& c : testing::QuoteCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoteArg(c.arg), c.quoted);
  }
}

TEST(BuildCommandLine, JoinsQuotedArgumentsWithOneBlank) {
  EXPECT_EQ(buildCommandLine({}), "");
  EXPECT_EQ(buildCommandLine({"reg"}), "reg");
  // An empty argument in the middle or at the end must still take a place.
  EXPECT_EQ(buildCommandLine({R"(C:\Windows\reg.exe)", "", "a b", "", R"(x\)"}),
            R"(C:\Windows\reg.exe "" "a b" "" x\)");
  EXPECT_EQ(buildCommandLine({R"(C:\Program Files\t.exe)", R"(a"b)"}), R"("C:\Program Files\t.exe" a\"b)");
}

// A byte order mark left in front would make the chosen folder a path that
// does not exist; one anywhere else is part of the name.
TEST(FolderFromOutput, DropsLeadingByteOrderMarkAndTrims) {
  EXPECT_EQ(folderFromOutput("\xEF\xBB\xBF" "C:\\Kunden\\Müller\r\n"), "C:\\Kunden\\Müller");
  EXPECT_EQ(folderFromOutput("  C:\\a\xEF\xBB\xBF" "b\n"), "C:\\a\xEF\xBB\xBF" "b");
  EXPECT_EQ(folderFromOutput("\xEF\xBB\xBF\r\n"), "");
  EXPECT_EQ(folderFromOutput(""), "");
}

}  // namespace
}  // namespace qv::platform
