/*
 * Runs Clean, Join and Extension over literal paths and compares the returned strings; no files
 * are created, so the paths need not exist. Most inputs sit in tables of input and expected
 * result, and a table loop prints the failing input. Expected values that contain a separator are
 * written with forward slashes and passed through Native, so one table serves both separators; the
 * test for Windows volumes spells its backslashes out.
 */
#include "utils/path.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/test_util.h"
#include "utils/platform.h"

namespace utils::path {
namespace {

// `p` with its slashes turned into the separator paths are joined with.
std::string Native(std::string p) {
  for (char& c : p) {
    if (c == '/') c = platform::kPathSeparator;
  }
  return p;
}

TEST(Path, CleanIsLexical) {
  // A ".." at the root is dropped ("/../a" gives "/a"), while a leading one in a relative path has
  // nothing to cancel and stays ("../a"). "..b" is an ordinary name, and a path that cancels out
  // entirely becomes "." rather than an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {".", "."},           {"a/b", "a/b"},        {"a//b/", "a/b"},
      {"./a/./b", "a/b"}, {"a/../b", "b"},      {"a/b/../..", "."},    {"../a", "../a"},
      {"../../a/..", "../.."}, {"/../a", "/a"}, {"/", "/"},            {"//a//", "/a"},
      {"a/..b/c", "a/..b/c"},  {".txt", ".txt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), Native(want)) << "Clean(\"" << in << "\")";
}

TEST(Path, CleanKeepsWindowsVolumesAndTurnsSlashesIntoBackslashes) {
  SKIP_WHERE(kPosix, "volumes and backslashes are Windows' alone");
  // "C:a" is relative to the drive's current directory, so no backslash may appear after the
  // colon: "C:a/../b" gives "C:b", whereas "C:\a\..\.." stops at the root "C:\".
  const std::pair<const char*, const char*> cases[] = {
      {"C:/a/b", "C:\\a\\b"},           {"C:\\a\\..\\..", "C:\\"},     {"C:a/../b", "C:b"},
      {"C:", "C:."},                     {"a\\b/c", "a\\b\\c"},           {"//host/share/x/../y", "\\\\host\\share\\y"},
      {"\\\\host\\share", "\\\\host\\share"}, {"\\a\\\\b\\", "\\a\\b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << "Clean(\"" << in << "\")";
  EXPECT_EQ(Join("C:/root/", "a.txt"), "C:\\root\\a.txt");
  // The dot belongs to the directory, whichever slash ends that element.
  EXPECT_EQ(Extension("dir.txt\\readme"), "");
  EXPECT_EQ(Extension("dir.txt/readme"), "");
}

TEST(Path, JoinCleansTheResult) {
  EXPECT_EQ(Join("dir/", "a.txt"), Native("dir/a.txt"));
  EXPECT_EQ(Join("./x/../dir", "a.txt"), Native("dir/a.txt"));
  // Neither "." nor an empty directory may leave a "./" or a "/" in front; the latter would turn a
  // relative name into an absolute one.
  EXPECT_EQ(Join(".", "a.txt"), "a.txt");
  EXPECT_EQ(Join("/", "a.txt"), Native("/a.txt"));
  EXPECT_EQ(Join("", "a.txt"), "a.txt");
}

TEST(Path, ExtensionLooksAtTheLastElementOnly) {
  // A name that is all extension counts (".txt"), a trailing dot yields ".", and the case of the
  // letters is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"a.txt", ".txt"},  {"dir/.txt", ".txt"}, {"a.txt.bak", ".bak"}, {"notes.TXT", ".TXT"},
      {"readme", ""},     {"dir.txt/readme", ""}, {"a.", "."},         {"a/b.c/d", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Extension(in), want) << "Extension(\"" << in << "\")";
}

}  // namespace
}  // namespace utils::path
