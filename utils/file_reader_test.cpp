#include "utils/file_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using testing_util::TempDir;

// Concatenation by appending: g++ 12 warns falsely on chains of "+".
template <typename... Parts>
std::string Cat(const Parts&... parts) {
  std::string out;
  (out += ... += parts);
  return out;
}

void MakeFifo(const std::string& path) {
  if (mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
}

// Moves into `dir` for the life of the object, so that roots can be relative.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// --- FindTextFiles ---

TEST(Discovery, WalksDepthFirstInByteOrder) {
  TempDir tmp;
  for (const char* file : {".dotdir/x.txt", ".hidden.txt", ".txt", "B.txt", "a/b/c.txt", "a/b.txt", "a/c.txt",
                           "a-b.txt", "a.txt", "a.txt.bak", "notes.TXT", "old.txt/inside.txt", "readme",
                           "\xC3\xA4.txt"}) {
    tmp.Write(Cat("root/", file), "x\n");
  }
  MakeFifo(tmp.Path("root/fifo.txt"));
  fs::create_symlink(tmp.Path("missing"), tmp.Path("root/dangling.txt"));
  // Links to directories are entries like any file, never walked into.
  fs::create_symlink(tmp.Path("root/a"), tmp.Path("root/link.txt"));
  fs::create_symlink(tmp.Path("root/a"), tmp.Path("root/linkdir"));

  const std::string root = tmp.Path("root");
  TextFiles found = FindTextFiles(root);
  EXPECT_EQ(found.error, "");
  std::vector<std::string> want;
  // A directory's subtree comes before its next sibling ("a/..." before
  // "a-b.txt"), and names compare as unsigned bytes ("ä" last).
  for (const char* file : {".dotdir/x.txt", ".hidden.txt", ".txt", "B.txt", "a/b/c.txt", "a/b.txt", "a/c.txt",
                           "a-b.txt", "a.txt", "dangling.txt", "fifo.txt", "link.txt", "old.txt/inside.txt",
                           "\xC3\xA4.txt"}) {
    want.push_back(Cat(root, "/", file));
  }
  EXPECT_EQ(found.files, want);
}

TEST(Discovery, PathsStartWithTheRootAsGivenCleaned) {
  TempDir tmp;
  tmp.Write("dir/a.txt", "x\n");
  tmp.Write("dir/readme", "x\n");
  tmp.MakeDir("x");
  fs::create_symlink("dir", tmp.Path("lnk"));
  fs::create_symlink("dir", tmp.Path("lnk.txt"));
  WorkingDirectory cwd(tmp.path());

  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"dir", {"dir/a.txt"}},
      {"dir/", {"dir/a.txt"}},
      {"dir//", {"dir/a.txt"}},
      {"./dir", {"dir/a.txt"}},
      {"./x/../dir", {"dir/a.txt"}},
      {".", {"dir/a.txt", "lnk.txt"}},
      {tmp.Path("dir"), {tmp.Path("dir/a.txt")}},
      // A root that is not a directory stands for itself.
      {"dir/a.txt", {"dir/a.txt"}},
      {"dir/readme", {}},
      // The root is examined without following a link.
      {"lnk", {}},
      {"lnk.txt", {"lnk.txt"}},
  };
  for (const auto& [root, want] : cases) {
    TextFiles found = FindTextFiles(root);
    EXPECT_EQ(found.files, want) << "root " << root;
    EXPECT_EQ(found.error, "") << "root " << root;
  }
}

TEST(Discovery, MissingRootIsAnError) {
  TempDir tmp;
  const std::string missing = tmp.Path("missing");
  TextFiles found = FindTextFiles(missing);
  EXPECT_NE(found.error.find(missing), std::string::npos) << found.error;
  EXPECT_TRUE(found.files.empty());
}

TEST(Discovery, UnlistableDirectoryIsAnError) {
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
  EXPECT_EQ(testing_util::RunUnprivileged([&] {
              TextFiles found = FindTextFiles(tmp.Path("open"));
              return Cat(found.error, "|", found.files.empty() ? "" : found.files.front());
            }),
            Cat("|", tmp.Path("open/a.txt")));
  const std::string childError = testing_util::RunUnprivileged(errorOf(tmp.Path("root")));
  EXPECT_NE(childError.find(lockedChild), std::string::npos) << childError;
  const std::string rootError = testing_util::RunUnprivileged(errorOf(lockedRoot));
  EXPECT_NE(rootError.find(lockedRoot), std::string::npos) << rootError;
}

// The walk lists a directory, then opens each subdirectory it listed: a
// window in which an entry can be swapped. A subdirectory is opened through
// its parent's handle without following links, so whatever replaced it in the
// window is refused as a non-directory; and a directory is listed from the
// handle opened, whatever its path names by then.
TEST(Discovery, DirectorySwappedDuringTheWalkIsNeverEntered) {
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
  TempDir tmp;
  std::string chain = "root";
  for (int depth = 0; depth < 64; ++depth) chain += "/d";
  const std::string deepest = tmp.Write(Cat(chain, "/deep.txt"), "x\n");
  tmp.Write("root/d/side/a.txt", "x\n");

  // A limit that leaves eight descriptor numbers free: the lowest free ones.
  int limit = 0;
  for (int free = 8; free > 0; ++limit) {
    if (fcntl(limit, F_GETFD) < 0) --free;
  }
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  TextFiles found = FindTextFiles(tmp.Path("root"));
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(found.error, "");
  EXPECT_EQ(found.files, (std::vector<std::string>{deepest, tmp.Path("root/d/side/a.txt")}));
}

// --- ReadFileLines ---

// Runs one reader task per file on its own thread, as the program does: a
// closer ends the stream once every task is done, and the lines are collected
// here. Batches are all held to the end, so a line must stay valid for as long
// as its batch lives.
std::vector<std::string> ReadLines(const std::vector<std::string>& files,
                                   std::size_t capacity = LineStream::kCapacity) {
  LineStream linesCh(capacity);
  WaitGroup wg;
  std::vector<std::thread> readers;
  for (const std::string& file : files) {
    wg.Add(1);
    readers.emplace_back(ReadFileLines, file, std::ref(linesCh), std::ref(wg));
  }
  std::thread closer([&] {
    wg.Wait();
    linesCh.Close();
  });
  std::vector<LineBatch> batches;
  LineBatch batch;
  while (linesCh.Receive(batch)) {
    EXPECT_LE(batch.size(), capacity);
    batches.push_back(std::move(batch));
  }
  closer.join();
  for (std::thread& reader : readers) reader.join();

  std::vector<std::string> lines;
  for (const LineBatch& held : batches) {
    for (std::string_view line : held.lines()) lines.emplace_back(line);
  }
  return lines;
}

// For failure messages: the number of lines and the length of each.
std::string Shape(const std::vector<std::string>& lines) {
  std::string shape = std::to_string(lines.size()) + " lines:";
  for (const std::string& line : lines) shape += " " + std::to_string(line.size());
  return shape;
}

TEST(ReadFileLines, SplitsAtLineFeedsAndKeepsBytes) {
  using Lines = std::vector<std::string>;
  const std::pair<std::string, Lines> cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\n\n\nb\n", {"a", "", "", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\r\n", {""}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n\rc\n", {"a\rb", "\rc"}},
      {"\xEF\xBB\xBF" "a\nb\n", {"\xEF\xBB\xBF" "a", "b"}},
      {std::string("\xFF\xFE\xC3\0z\n", 6), {std::string("\xFF\xFE\xC3\0z", 5)}},
  };
  for (const auto& [content, want] : cases) {
    TempDir tmp;
    const std::string file = tmp.Write("a.txt", content);
    EXPECT_EQ(ReadLines({file}), want) << "content [" << content << "]";
  }
}

TEST(ReadFileLines, LinesSurviveBufferRefills) {
  // Lengths that straddle every buffer size on the way up to the limit, with
  // a different byte per line so that an overwritten buffer shows.
  std::vector<std::size_t> lengths = {0, 1, 4095, 4096, 4097, 8191, 8192, 16383, 32769, 65535, 2, 65535, 0};
  for (std::size_t i = 0; i < 400; ++i) lengths.push_back(i * 7919 % 9001);
  std::string content;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    want.emplace_back(lengths[i], static_cast<char>('a' + i % 26));
    content += Cat(want.back(), i % 5 == 0 ? "\r\n" : "\n");
  }
  TempDir tmp;
  const std::string file = tmp.Write("a.txt", content);
  for (std::size_t capacity : {std::size_t{3}, LineStream::kCapacity, std::size_t{1} << 20}) {
    std::vector<std::string> got = ReadLines({file}, capacity);
    EXPECT_TRUE(got == want) << "capacity " << capacity << ", got " << Shape(got);
  }
}

TEST(ReadFileLines, OverlongLineEndsTheFile) {
  const std::string longest(65535, 'x');
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {Cat("a\n", longest, "\nafter\n"), {"a", longest, "after"}},
      {longest, {longest}},
      {Cat("a\n", longest, "x\nnever\n"), {"a"}},
      {Cat("a\n", longest, "x"), {"a"}},
      {Cat("a\nb\n", std::string(200000, 'y'), "\nnever\n"), {"a", "b"}},
  };
  for (const auto& [content, want] : cases) {
    TempDir tmp;
    const std::string file = tmp.Write("a.txt", content);
    std::vector<std::string> got = ReadLines({file});
    EXPECT_TRUE(got == want) << "content of " << content.size() << " bytes, got " << Shape(got);
  }
}

TEST(ReadFileLines, EveryFailureStillFinishesTheTask) {
  TempDir tmp;
  std::string good;
  std::vector<std::string> want;
  for (int n = 0; n < 5000; ++n) {
    want.push_back(Cat("line ", std::to_string(n)));
    good += Cat(want.back(), "\n");
  }
  MakeFifo(tmp.Path("fifo.txt"));
  fs::create_symlink("/dev/zero", tmp.Path("zero.txt"));
  fs::create_symlink(tmp.Path("missing"), tmp.Path("dangling.txt"));
  fs::create_symlink(tmp.MakeDir("dir"), tmp.Path("dir.txt"));
  // If a failing task left its mark on the counter twice or not at all, the
  // stream would close early and lose lines, or never close.
  const std::vector<std::string> files = {
      tmp.Path("missing.txt"), tmp.Path("fifo.txt"), tmp.Path("zero.txt"), tmp.Path("dangling.txt"),
      tmp.Path("dir.txt"),     tmp.Path("dir"),      tmp.Write("good.txt", good),
  };
  EXPECT_EQ(ReadLines(files, 8), want);
}

TEST(ReadFileLines, ConcurrentReadersKeepEachFilesOrder) {
  TempDir tmp;
  constexpr int kFiles = 4, kLines = 20000;
  std::vector<std::string> files;
  for (int f = 0; f < kFiles; ++f) {
    std::string content;
    for (int n = 0; n < kLines; ++n) content += Cat(std::to_string(f), " ", std::to_string(n), "\n");
    files.push_back(tmp.Write(Cat("f", std::to_string(f), ".txt"), content));
  }
  std::vector<int> next(kFiles, 0);
  for (const std::string& line : ReadLines(files, 16)) {
    const int f = line[0] - '0';
    ASSERT_TRUE(f >= 0 && f < kFiles) << line;
    ASSERT_EQ(line, Cat(std::to_string(f), " ", std::to_string(next[f]))) << "file " << f;
    ++next[f];
  }
  EXPECT_EQ(next, std::vector<int>(kFiles, kLines));
}

}  // namespace
}  // namespace utils
