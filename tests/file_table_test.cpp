// The file table: order, lookups and changes against a plain ordered map, and
// copies that share storage until one side changes.
#include "file_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>

namespace qv {
namespace {

using Model = std::map<std::string, FileState, std::less<>>;

void ExpectSame(const FileTable& t, const Model& m) {
  ASSERT_EQ(t.size(), m.size());
  auto it = t.begin();
  for (const auto& [path, state] : m) {
    EXPECT_EQ(it->first, path);
    EXPECT_EQ(it->second, state) << path;
    ++it;
  }
}

// Random inserts, overwrites and removals in any order, with paths that share
// long prefixes, one longer than a block of path bytes, and enough removals
// that the path bytes are packed again: the table must stay equal to the map.
TEST(FileTable, FollowsAnOrderedMapThroughRandomChanges) {
  std::mt19937 rng(20261231);
  FileTable t;
  Model m;
  auto pathOf = [](int k) {
    std::string path = "C";
    path += std::to_string(k % 97);
    path += "/2026/Invoices/document-";
    path += std::to_string(k);
    path += ".pdf";
    return path;
  };
  const std::string longPath = "C1/" + std::string(2 * 1024 * 1024, 'x') + ".pdf";
  for (int round = 0; round < 40000; ++round) {
    const int k = static_cast<int>(rng() % 20000);
    const std::string path = round == 777 ? longPath : pathOf(k);
    const FileState st{static_cast<int64_t>(rng() % 1000), static_cast<int64_t>(round)};
    switch (rng() % 4) {
      case 0:
        EXPECT_EQ(t.insert_or_assign(path, st), !m.contains(path));
        m.insert_or_assign(path, st);
        break;
      case 1:
        EXPECT_EQ(t.try_emplace(path, st), m.try_emplace(path, st).second);
        break;
      case 2:
        t[path] = st;
        m[path] = st;
        break;
      default:
        EXPECT_EQ(t.erase(path), m.erase(path));
    }
    if (round % 5000 == 0) ExpectSame(t, m);
  }
  ExpectSame(t, m);
  for (const auto& [path, state] : m) {
    EXPECT_TRUE(t.contains(path));
    EXPECT_EQ(t.at(path), state);
  }
  EXPECT_FALSE(t.contains("C1/2026"));
  EXPECT_EQ(t.find("zz"), t.end());

  // Most entries removed: what remains is still found (the path bytes were
  // packed again on the way).
  for (auto it = m.begin(); it != m.end();) {
    if (it->second.Size % 10 != 0) {
      EXPECT_EQ(t.erase(it->first), 1u);
      it = m.erase(it);
    } else {
      ++it;
    }
  }
  ExpectSame(t, m);
}

// A copy is what a pass takes of the store's table: each change made to one
// side afterwards must leave the other as it was.
TEST(FileTable, CopyIsUnchangedByWritesToEitherSide) {
  const FileTable base = {{"A/2026/a.pdf", {1, 10}}, {"B/2026/b.pdf", {2, 20}},
                          {"C/2026/c.pdf", {3, 30}}};
  struct Case {
    const char* what;
    std::function<void(FileTable&)> write;
  };
  const Case cases[] = {
      // A new path put into shared storage would show in the copy.
      {"insert", [](FileTable& t) { t.insert_or_assign("B/2026/new.pdf", {9, 9}); }},
      // Overwriting a state in place would change the copy's entry.
      {"overwrite", [](FileTable& t) { t["A/2026/a.pdf"] = FileState{-1, 0}; }},
      // Removing from shared storage would drop the copy's entry.
      {"erase", [](FileTable& t) { t.erase("C/2026/c.pdf"); }},
      // Marking every entry for resending (a folder change).
      {"mark all", [](FileTable& t) { t.assignAll(FileState{-1, 0}); }},
      // Emptying (a change of mode) must not empty the copy.
      {"clear", [](FileTable& t) { t.clear(); }},
      // A move into the table replaces its storage, not the copy's.
      {"move in", [](FileTable& t) { t = FileTable{{"Z/2026/z.pdf", {1, 1}}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool writeOriginal : {true, false}) {
      SCOPED_TRACE(writeOriginal ? "original written" : "copy written");
      FileTable original = base;
      FileTable copy = original;
      FileTable& written = writeOriginal ? original : copy;
      const FileTable& kept = writeOriginal ? copy : original;
      FileTable expected = base;
      c.write(expected);
      c.write(written);
      EXPECT_EQ(kept, base);
      EXPECT_EQ(written, expected);
      EXPECT_NE(written, base);
    }
  }
}

// A pass reads its copy on its own thread while the page writes the store's
// table: the copy's contents never change under it, and the shared count is
// safe to drop from either thread (the thread checker sees the rest).
TEST(FileTable, CopyReadOnAnotherThreadWhileTheOriginalIsWritten) {
  auto nth = [](int i) {
    std::string path = "C";
    path += std::to_string(i);
    path += "/2026/x.pdf";
    return path;
  };
  FileTable store;
  for (int i = 0; i < 2000; ++i) {
    store.insert_or_assign(nth(1000 + i), {i, i});
  }
  for (int round = 0; round < 20; ++round) {
    FileTable copy = store;
    Model before;
    for (const auto& [path, state] : copy) before.emplace(path, state);
    std::thread reader([copy = std::move(copy), &before] {
      for (int pass = 0; pass < 3; ++pass) ExpectSame(copy, before);
    });
    for (int i = 0; i < 200; ++i) {
      store[nth(1000 + i)] = FileState{-1, round};
      store.erase(nth(2999 - i));
      store.insert_or_assign(nth(2999 - i), {round, round});
    }
    reader.join();
    EXPECT_EQ(store.at(nth(1000)), (FileState{-1, round}));
  }
}

}  // namespace
}  // namespace qv
