#include "utils/file_finder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/test_util.h"
#include "utils/platform.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using test_util::Cat;
using test_util::MakeFifo;
using test_util::TempDir;

using test_util::kWindows;

// Moves into `dir` for the life of the object, so that roots can be relative.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(Discovery, WalksDepthFirstInByteOrder) {
  TempDir tmp;
  for (const char* file : {".dotdir/x.txt", ".hidden.txt", ".txt", "B.txt", "a/b/c.txt", "a/b.txt", "a/c.txt",
                           "a-b.txt", "a.txt", "a.txt.bak", "notes.TXT", "old.txt/inside.txt", "readme",
                           "\xC3\xA4.txt"}) {
    tmp.Write(Cat("root/", file), "x\n");
  }
  const bool special = !kWindows;  // wine can make neither FIFOs nor symbolic links
  if (special) {
    MakeFifo(tmp.Path("root/fifo.txt"));
    fs::create_symlink(tmp.Path("missing"), tmp.Path("root/dangling.txt"));
    // Links to directories are entries like any file, never walked into.
    fs::create_symlink(tmp.Path("root/a"), tmp.Path("root/linkdir"));
    fs::create_symlink(tmp.Path("root/a"), tmp.Path("root/link.txt"));
  }

  const std::string root = tmp.Path("root");
  TextFiles found = FindTextFiles(root);
  EXPECT_EQ(found.error, "");
  std::vector<std::string> want;
  // A directory's subtree comes before its next sibling ("a/..." before
  // "a-b.txt"), and names compare as unsigned bytes ("ä" last).
  for (const char* file : {".dotdir/x.txt", ".hidden.txt", ".txt", "B.txt", "a/b/c.txt", "a/b.txt", "a/c.txt",
                           "a-b.txt", "a.txt", "dangling.txt", "fifo.txt", "link.txt", "old.txt/inside.txt",
                           "\xC3\xA4.txt"}) {
    const std::string_view name = file;
    if (!special && (name == "dangling.txt" || name == "fifo.txt" || name == "link.txt")) continue;
    want.push_back(tmp.Path(Cat("root/", file)));
  }
  EXPECT_EQ(found.files, want);
}

TEST(Discovery, PathsStartWithTheRootAsGivenCleaned) {
  TempDir tmp;
  tmp.Write("dir/a.txt", "x\n");
  tmp.Write("dir/readme", "x\n");
  tmp.MakeDir("x");
  if (!kWindows) {  // wine cannot make symbolic links
    fs::create_symlink("dir", tmp.Path("lnk"));
    fs::create_symlink("dir", tmp.Path("lnk.txt"));
  }
  WorkingDirectory cwd(tmp.path());

  // Below the root, entries are joined with the platform's separator and
  // forward slashes become it too.
  const std::string dirA = Cat("dir", std::string(1, platform::kPathSeparator), "a.txt");
  std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"dir", {dirA}},
      {"dir/", {dirA}},
      {"dir//", {dirA}},
      {"./dir", {dirA}},
      {"./x/../dir", {dirA}},
      {tmp.Path("dir"), {tmp.Path("dir/a.txt")}},
      // A root that is not a directory stands for itself, as given.
      {"dir/a.txt", {"dir/a.txt"}},
      {"dir/readme", {}},
  };
  if (kWindows) {
    cases.push_back({".", {dirA}});
    cases.push_back({"dir\\", {dirA}});
    cases.push_back({".\\x\\..\\dir", {dirA}});
    cases.push_back({"x/../dir\\a.txt", {"x/../dir\\a.txt"}});
  } else {
    cases.push_back({".", {dirA, "lnk.txt"}});
    // The root is examined without following a link.
    cases.push_back({"lnk", {}});
    cases.push_back({"lnk.txt", {"lnk.txt"}});
  }
  for (const auto& [root, want] : cases) {
    TextFiles found = FindTextFiles(root);
    EXPECT_EQ(found.files, want) << "root " << root;
    EXPECT_EQ(found.error, "") << "root " << root;
  }
}

// Windows lists a directory whose path passes 260 characters only in the
// \\?\ form; a short root is no proof that every directory below it is short.
TEST(Discovery, WalksBelowPathsLongerThanTheClassicWindowsLimit) {
  TempDir tmp;
  std::string deep = "root";
  for (char c = 'a'; c < 'a' + 10; ++c) deep += Cat("/", std::string(40, c));
  tmp.Write(deep + "/deep.txt", "x\n");
  TextFiles found = FindTextFiles(tmp.Path("root"));
  EXPECT_EQ(found.error, "");
  EXPECT_EQ(found.files, std::vector<std::string>{tmp.Path(deep + "/deep.txt")});
}

TEST(Discovery, MissingRootIsAnError) {
  TempDir tmp;
  const std::string missing = tmp.Path("missing");
  TextFiles found = FindTextFiles(missing);
  EXPECT_NE(found.error.find(missing), std::string::npos) << found.error;
  EXPECT_TRUE(found.files.empty());
}

TEST(Discovery, UnlistableDirectoryIsAnError) {
  SKIP_WHERE(kWindows, "no permission bits to take away under wine");
  TempDir tmp;
  tmp.Write("open/a.txt", "x\n");
  tmp.Write("root/a.txt", "x\n");
  tmp.Write("root/b/c.txt", "x\n");
  tmp.Write("root/z.txt", "x\n");
  tmp.Write("closed/a.txt", "x\n");
  const std::string lockedChild = tmp.Lock("root/b");
  const std::string lockedRoot = tmp.Lock("closed");
  auto errorOf = [](const std::string& root) {
    return [root] { return FindTextFiles(root).error; };
  };

  // The same user can walk a tree without locked parts.
  EXPECT_EQ(test_util::RunUnprivileged([&] {
              TextFiles found = FindTextFiles(tmp.Path("open"));
              return Cat(found.error, "|", found.files.empty() ? "" : found.files.front());
            }),
            Cat("|", tmp.Path("open/a.txt")));
  const std::string childError = test_util::RunUnprivileged(errorOf(tmp.Path("root")));
  EXPECT_NE(childError.find(lockedChild), std::string::npos) << childError;
  const std::string rootError = test_util::RunUnprivileged(errorOf(lockedRoot));
  EXPECT_NE(rootError.find(lockedRoot), std::string::npos) << rootError;
}

// The walk lists a directory, then opens each subdirectory it listed: a
// window in which an entry can be swapped. A subdirectory is opened through
// its parent's handle without following links, so whatever replaced it in the
// window is refused as a non-directory; and a directory is listed from the
// handle opened, whatever its path names by then.
TEST(Discovery, DirectorySwappedDuringTheWalkIsNeverEntered) {
  SKIP_WHERE(kWindows, "needs symbolic links, which wine cannot create");
  const std::pair<std::string, std::function<void(const TempDir&, const std::string&)>> swaps[] = {
      {"a link to a directory outside the tree",
       [](const TempDir& tmp, const std::string& at) { fs::create_symlink(tmp.Path("outside"), at); }},
      {"a link to a file", [](const TempDir& tmp, const std::string& at) {
         fs::create_symlink(tmp.Path("outside/secret.txt"), at);
       }},
      {"a file", [](const TempDir& tmp, const std::string& at) { tmp.Write(at.substr(tmp.path().size() + 1), ""); }},
  };
  for (const auto& [name, swapIn] : swaps) {
    SCOPED_TRACE(name);
    TempDir tmp;
    tmp.Write("root/zzz/inside.txt", "x\n");
    tmp.Write("outside/secret.txt", "x\n");
    const std::string root = tmp.Path("root"), zzz = tmp.Path("root/zzz");
    platform::OpenedDirectory opened = platform::OpenDirectory(root);
    ASSERT_TRUE(opened.dir.IsOpen()) << opened.error;
    platform::DirListing listing = platform::ListDirectory(opened.dir, root);
    ASSERT_EQ(listing.error, "");
    ASSERT_EQ(listing.entries.size(), 1u);
    ASSERT_TRUE(listing.entries[0].isDirectory);

    fs::rename(zzz, tmp.Path("moved"));
    swapIn(tmp, zzz);
    platform::OpenedDirectory child = platform::OpenSubdirectory(opened.dir, "zzz", zzz);
    EXPECT_TRUE(child.notDirectory);
    EXPECT_EQ(child.error, "");
    EXPECT_FALSE(child.dir.IsOpen());

    // The root swapped for a link once opened: still the root is listed.
    fs::rename(root, tmp.Path("root-moved"));
    fs::create_symlink(tmp.Path("outside"), root);
    listing = platform::ListDirectory(opened.dir, root);
    EXPECT_EQ(listing.error, "");
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].name, "zzz");
    EXPECT_TRUE(platform::OpenDirectory(root).notDirectory);
  }
}


// Directories are opened one inside the other; a parent is let go once its
// last subdirectory is open, so a deep chain needs few descriptors.
TEST(Discovery, DeepChainOfDirectoriesHoldsFewDescriptors) {
  SKIP_WHERE(kWindows, "POSIX only: a descriptor limit (RLIMIT_NOFILE); Windows has none for handles");
  TempDir tmp;
  std::string chain = "root";
  for (int depth = 0; depth < 64; ++depth) chain += "/d";
  const std::string deepest = tmp.Write(Cat(chain, "/deep.txt"), "x\n");
  tmp.Write("root/d/side/a.txt", "x\n");

  TextFiles found;
  {
    test_util::DescriptorLimit limit(test_util::DescriptorLimit::LeavingFree(8));
    found = FindTextFiles(tmp.Path("root"));
  }
  EXPECT_EQ(found.error, "");
  EXPECT_EQ(found.files, (std::vector<std::string>{deepest, tmp.Path("root/d/side/a.txt")}));
}

// Every level of this tree has a subdirectory still to visit after the one
// walked into, so the walk would hold a directory open per level. Short of
// descriptors it lets go of those and opens them again when it gets back.
TEST(Discovery, TreeDeeperThanTheDescriptorLimitIsWalkedWhole) {
  SKIP_WHERE(kWindows, "POSIX only: a descriptor limit (RLIMIT_NOFILE); Windows has none for handles");
  if (test_util::kAddressSanitizer) GTEST_SKIP() << "UBSan needs a free descriptor, which the walk runs out of";
  TempDir tmp;
  std::string level = "root";
  std::vector<std::string> want;
  for (int depth = 0; depth < 15; ++depth) {
    want.push_back(tmp.Path(Cat(level, "/b/x.txt")));
    tmp.Write(Cat(level, "/b/x.txt"), "x\n");
    level += "/a";
  }
  want.push_back(tmp.Write(Cat(level, "/leaf.txt"), "x\n"));
  // In walk order: "a" before "b" at every level, so the deepest "b" first.
  std::reverse(want.begin(), want.end() - 1);
  std::rotate(want.begin(), want.end() - 1, want.end());

  for (int free : {3, 8}) {
    TextFiles found;
    {
      test_util::DescriptorLimit limit(test_util::DescriptorLimit::LeavingFree(free));
      found = FindTextFiles(tmp.Path("root"));
    }
    EXPECT_EQ(found.error, "") << free << " free";
    EXPECT_EQ(found.files, want) << free << " free";
  }
}

// The walk keeps its own stack: a chain far deeper than a thread's stack
// could hold in nested calls is walked on a small one.
TEST(Discovery, ChainDeeperThanTheStackCouldRecurseIsWalked) {
  TempDir tmp;
  std::string chain = "root";
  for (int depth = 0; depth < 600; ++depth) chain += "/d";
  const std::string deepest = tmp.Write(Cat(chain, "/deep.txt"), "x\n");
  const std::string top = tmp.Write("root/top.txt", "x\n");

  struct Walk {
    std::string root;
    TextFiles found;
  } walk{tmp.Path("root"), {}};
  test_util::RunOnStackOf(64 * 1024, [&walk] { walk.found = FindTextFiles(walk.root); });
  EXPECT_EQ(walk.found.error, "");
  EXPECT_EQ(walk.found.files, (std::vector<std::string>{deepest, top}));
}

}  // namespace
}  // namespace utils
