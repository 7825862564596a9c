#include "utils/reader_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "processor/text_rules.h"
#include "tests/reference.h"
#include "tests/test_util.h"
#include "utils/file_finder.h"

namespace utils {
namespace {

using test_util::Cat;
using test_util::MakeFifo;
namespace fs = std::filesystem;

// Runs the reader side as the program does, with a consumer here. Batches
// are all held to the end, so a line must stay valid for as long as its
// batch lives.
std::vector<std::string> ReadAll(const std::vector<std::string>& files, unsigned threads,
                                 ReaderPool::ThreadStarter startThread = platform::StartThread,
                                 std::size_t capacity = LineStream::kCapacity) {
  LineStream linesCh(capacity);
  OfferedReads offers;
  std::vector<LineBatch> batches;
  {
    ReaderPool pool(linesCh, offers, files, threads, std::move(startThread));
    EXPECT_EQ(pool.error(), "");
    linesCh.SetIdleWork([&pool] { return pool.HelpWhileWaiting(); });
    LineBatch batch;
    while (linesCh.Receive(batch)) {
      EXPECT_LE(batch.size(), linesCh.capacity());
      batches.push_back(std::move(batch));
    }
  }
  std::vector<std::string> received;
  for (const LineBatch& held : batches) {
    for (std::string_view line : held.lines()) received.emplace_back(line);
  }
  return received;
}

// Starts threads as the system does until `granted` have started, then
// refuses, as a limit on threads or memory makes the system do.
ReaderPool::ThreadStarter Granting(int granted) {
  auto left = std::make_shared<std::atomic<int>>(granted);
  return [left](std::function<void()> body) {
    if (left->fetch_sub(1) <= 0) return platform::StartedThread{0, "refused"};
    return platform::StartThread(std::move(body));
  };
}

// Lines "f<file> <n> ..." with a keyword on every seventh line.
std::string FileContent(int file, int lines) {
  std::string content;
  for (int n = 0; n < lines; ++n) {
    content += Cat("f", std::to_string(file), " ", std::to_string(n), n % 7 == 0 ? " ERROR here\n" : " fine\n");
  }
  return content;
}

struct Expected {
  std::vector<std::string> files;
  std::map<std::string, std::vector<int>> linesPerFile;  // file tag -> line numbers
  std::vector<std::string> allLines;
};

Expected MakeTree(const test_util::TempDir& dir, int fileCount) {
  Expected expected;
  for (int f = 0; f < fileCount; ++f) {
    // Lengths vary so that some files span several turns and buffers.
    int lines = (f * 37) % 50 + (f % 100 == 0 ? 3000 : 0);
    std::string content = FileContent(f, lines);
    dir.Write(Cat("d", std::to_string(f % 13), "/s", std::to_string(f % 5), "/f", std::to_string(f), ".txt"),
              content);
    for (int n = 0; n < lines; ++n) {
      expected.linesPerFile[Cat("f", std::to_string(f))].push_back(n);
    }
  }
  TextFiles found = FindTextFiles(dir.path());
  EXPECT_EQ(found.error, "");
  expected.files = found.files;
  for (const std::string& file : found.files) {
    const std::string content = test_util::ReadFile(file);
    for (std::string_view line : test_util::ReferenceLines(content)) expected.allLines.emplace_back(line);
  }
  return expected;
}

void CheckAgainst(const Expected& expected, std::vector<std::string> received) {
  // Each file's lines arrive in file order, whatever the interleaving.
  std::map<std::string, std::vector<int>> perFile;
  for (const std::string& line : received) {
    std::size_t space = line.find(' ');
    perFile[line.substr(0, space)].push_back(std::stoi(line.substr(space + 1)));
  }
  EXPECT_TRUE(perFile == expected.linesPerFile);

  std::int64_t words = 0, expectedWords = 0;
  for (const std::string& line : received) words += processor::CountWords(line);
  for (const std::string& line : expected.allLines) expectedWords += processor::CountWords(line);
  EXPECT_EQ(words, expectedWords);

  const processor::KeywordMatcher matcher("error");
  std::vector<std::string> filtered, expectedFiltered;
  for (const std::string& line : received) if (matcher.Matches(line)) filtered.push_back(line);
  for (const std::string& line : expected.allLines) if (matcher.Matches(line)) expectedFiltered.push_back(line);
  std::sort(filtered.begin(), filtered.end());
  std::sort(expectedFiltered.begin(), expectedFiltered.end());
  EXPECT_FALSE(expectedFiltered.empty());
  EXPECT_TRUE(filtered == expectedFiltered);

  std::sort(received.begin(), received.end());
  std::vector<std::string> all = expected.allLines;
  std::sort(all.begin(), all.end());
  EXPECT_TRUE(received == all);
}

TEST(ReaderPool, ThousandsOfFilesArriveWholeAndInFileOrder) {
  test_util::TempDir dir;
  const Expected expected = MakeTree(dir, 3000);
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    CheckAgainst(expected, ReadAll(expected.files, threads));
  }
}

TEST(ReaderPool, LosesNoFileUnderALowDescriptorLimit) {
  SKIP_WHERE(kWindows, "POSIX only: a descriptor limit (RLIMIT_NOFILE); Windows has none for handles");
  test_util::TempDir dir;
  const Expected expected = MakeTree(dir, 2000);
  const int limits[] = {
      200,  // far below the number of files
      // One descriptor free, far fewer than the limit suggests: opens fail
      // until one of the pool's files closes.
      test_util::DescriptorLimit::LeavingFree(1),
  };
  for (const int limit : limits) {
    if (test_util::kAddressSanitizer && limit != limits[0]) continue;  // runs out of descriptors
    SCOPED_TRACE(limit);
    std::vector<std::string> received;
    {
      test_util::DescriptorLimit low(limit);
      received = ReadAll(expected.files, 4);
    }
    CheckAgainst(expected, received);
  }
}

TEST(ReaderPool, RunsOnTheThreadsTheSystemGrants) {
  test_util::TempDir dir;
  const Expected expected = MakeTree(dir, 500);
  struct Case {
    unsigned threads;
    int granted;
    unsigned readers;
    bool opener;
  };
  const Case cases[] = {
      {3, 1, 1, false},  // one reader opens and reads every file alone
      {3, 2, 2, false},  // readers come first
      {1, 2, 1, true},
      {2, 9, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads wanted, " << c.granted << " granted");
    LineStream linesCh;
    OfferedReads offers;
    {
      ReaderPool pool(linesCh, offers, {}, c.threads, Granting(c.granted));
      EXPECT_EQ(pool.threadCount(), c.readers);
      EXPECT_EQ(pool.hasOpener(), c.opener);
    }
    CheckAgainst(expected, ReadAll(expected.files, c.threads, Granting(c.granted)));
  }
}

// Each thread ends once nothing is left for it to open or read, while the
// consumer may still be at work: under a limit on threads it needs them.
TEST(ReaderPool, ThreadsEndOnceEveryFileIsTaken) {
  test_util::TempDir dir;
  const Expected expected = MakeTree(dir, 50);
  for (FileOpener::Opening opener : {FileOpener::Opening::kAhead, FileOpener::Opening::kByReaders}) {
    SCOPED_TRACE(opener == FileOpener::Opening::kAhead ? "with the opener" : "without the opener");
    auto running = std::make_shared<std::atomic<int>>(0);
    auto counting = [running](std::function<void()> body) {
      ++*running;
      platform::StartedThread started = platform::StartThread([running, body = std::move(body)] {
        body();
        --*running;
      });
      if (!started.error.empty()) --*running;
      return started;
    };
    LineStream linesCh;
    OfferedReads offers;
    std::vector<LineBatch> batches;
    ReaderPool pool(linesCh, offers, expected.files, 2, counting, opener);
    EXPECT_EQ(pool.hasOpener(), opener == FileOpener::Opening::kAhead);
    LineBatch batch;
    while (linesCh.Receive(batch)) batches.push_back(std::move(batch));
    // Closed after the last line: every thread is on its way out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (*running > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(*running, 0);
    std::vector<std::string> received;
    for (const LineBatch& held : batches) {
      for (std::string_view line : held.lines()) received.emplace_back(line);
    }
    CheckAgainst(expected, received);
  }
}

TEST(ReaderPool, FailsWithoutHangingWhenNoThreadStarts) {
  test_util::TempDir dir;
  LineStream linesCh;
  OfferedReads offers;
  {
    ReaderPool pool(linesCh, offers, {dir.Write("a.txt", "x\n")}, 3, Granting(0));
    EXPECT_EQ(pool.error(), "refused");
    EXPECT_EQ(pool.threadCount(), 0u);
  }  // returns: there is nothing to wait for
  EXPECT_FALSE(linesCh.IsClosed());
}

TEST(ReaderPool, OneThreadTakesTurnsBetweenFiles) {
  test_util::TempDir dir;
  std::vector<std::string> files = {dir.Write("a.txt", FileContent(0, 5000)),
                                    dir.Write("b.txt", FileContent(1, 5000))};
  // Without the opener the one reader opens both files itself before it
  // reads either, so the turns do not depend on how fast files open.
  std::vector<std::string> received = ReadAll(files, 1, Granting(1));
  ASSERT_EQ(received.size(), 10000u);
  auto firstOfB = std::find_if(received.begin(), received.end(),
                               [](const std::string& line) { return line.starts_with("f1 "); });
  auto lastOfA = std::find_if(received.rbegin(), received.rend(),
                              [](const std::string& line) { return line.starts_with("f0 "); });
  EXPECT_LT(firstOfB - received.begin(), received.rend() - lastOfA - 1);
}

TEST(ReaderPool, FailedFilesStillCountAsFinished) {
  test_util::TempDir dir;
  std::vector<std::string> files = {dir.Path("missing.txt"), dir.Write("a.txt", "x\ny\n"),
                                    dir.MakeDir("sub.txt")};
  EXPECT_EQ(ReadAll(files, 2), (std::vector<std::string>{"x", "y"}));
}

// For failure messages: the number of lines and the length of each.
std::string Shape(const std::vector<std::string>& lines) {
  std::string shape = std::to_string(lines.size()) + " lines:";
  for (const std::string& line : lines) shape += " " + std::to_string(line.size());
  return shape;
}

TEST(ReadFileLines, SplitsAtLineFeedsAndKeepsBytes) {
  for (const auto& [content, want] : test_util::LineSplitCases()) {
    test_util::TempDir tmp;
    const std::string file = tmp.Write("a.txt", content);
    EXPECT_EQ(ReadAll({file}, 1), want) << "content " << test_util::Escaped(content);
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
  test_util::TempDir tmp;
  const std::string file = tmp.Write("a.txt", content);
  for (std::size_t capacity : {std::size_t{3}, LineStream::kCapacity, std::size_t{1} << 20}) {
    std::vector<std::string> got = ReadAll({file}, 1, platform::StartThread, capacity);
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
    test_util::TempDir tmp;
    const std::string file = tmp.Write("a.txt", content);
    std::vector<std::string> got = ReadAll({file}, 1);
    EXPECT_TRUE(got == want) << "content of " << content.size() << " bytes, got " << Shape(got);
  }
}

TEST(ReadFileLines, EveryFailureStillFinishesTheTask) {
  test_util::TempDir tmp;
  std::string good;
  std::vector<std::string> want;
  for (int n = 0; n < 5000; ++n) {
    want.push_back(Cat("line ", std::to_string(n)));
    good += Cat(want.back(), "\n");
  }
  // If a failing task left its mark on the counter twice or not at all, the
  // stream would close early and lose lines, or never close.
  std::vector<std::string> files = {tmp.Path("missing.txt"), tmp.MakeDir("dir"), tmp.Write("good.txt", good)};
  if (!test_util::kWindows) {  // wine can make neither FIFOs nor symbolic links
    MakeFifo(tmp.Path("fifo.txt"));
    fs::create_symlink("/dev/zero", tmp.Path("zero.txt"));
    fs::create_symlink(tmp.Path("missing"), tmp.Path("dangling.txt"));
    fs::create_symlink(tmp.Path("dir"), tmp.Path("dir.txt"));
    for (const char* name : {"fifo.txt", "zero.txt", "dangling.txt", "dir.txt"}) {
      files.insert(files.begin(), tmp.Path(name));
    }
  }
  EXPECT_EQ(ReadAll(files, 2, platform::StartThread, 8), want);
}

TEST(ReadFileLines, ConcurrentReadersKeepEachFilesOrder) {
  test_util::TempDir tmp;
  constexpr int kFiles = 4, kLines = 20000;
  std::vector<std::string> files;
  for (int f = 0; f < kFiles; ++f) {
    std::string content;
    for (int n = 0; n < kLines; ++n) content += Cat(std::to_string(f), " ", std::to_string(n), "\n");
    files.push_back(tmp.Write(Cat("f", std::to_string(f), ".txt"), content));
  }
  std::vector<int> next(kFiles, 0);
  for (const std::string& line : ReadAll(files, kFiles, platform::StartThread, 16)) {
    const int f = line[0] - '0';
    ASSERT_TRUE(f >= 0 && f < kFiles) << line;
    ASSERT_EQ(line, Cat(std::to_string(f), " ", std::to_string(next[f]))) << "file " << f;
    ++next[f];
  }
  EXPECT_EQ(next, std::vector<int>(kFiles, kLines));
}

}  // namespace
}  // namespace utils
