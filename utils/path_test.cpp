#include "utils/path.h"

#include <gtest/gtest.h>

namespace utils::path {
namespace {

TEST(Path, CleanIsLexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {".", "."},           {"a/b", "a/b"},        {"a//b/", "a/b"},
      {"./a/./b", "a/b"}, {"a/../b", "b"},      {"a/b/../..", "."},    {"../a", "../a"},
      {"../../a/..", "../.."}, {"/../a", "/a"}, {"/", "/"},            {"//a//", "/a"},
      {"a/..b/c", "a/..b/c"},  {".txt", ".txt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << "Clean(\"" << in << "\")";
}

TEST(Path, JoinCleansTheResult) {
  EXPECT_EQ(Join("dir/", "a.txt"), "dir/a.txt");
  EXPECT_EQ(Join("./x/../dir", "a.txt"), "dir/a.txt");
  EXPECT_EQ(Join(".", "a.txt"), "a.txt");
  EXPECT_EQ(Join("/", "a.txt"), "/a.txt");
  EXPECT_EQ(Join("", "a.txt"), "a.txt");
}

TEST(Path, ExtensionLooksAtTheLastElementOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.txt", ".txt"},  {"dir/.txt", ".txt"}, {"a.txt.bak", ".bak"}, {"notes.TXT", ".TXT"},
      {"readme", ""},     {"dir.txt/readme", ""}, {"a.", "."},         {"a/b.c/d", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Extension(in), want) << "Extension(\"" << in << "\")";
}

}  // namespace
}  // namespace utils::path
