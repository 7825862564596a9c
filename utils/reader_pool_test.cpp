#include "utils/reader_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "processor/text_rules.h"
#include "tests/test_util.h"
#include "utils/file_reader.h"

namespace utils {
namespace {

// Runs the reader side as the program does: one counter entry per file, the
// stream closed by whichever reader finishes the last task, and a consumer
// here.
std::vector<std::string> ReadAll(const std::vector<std::string>& files, unsigned threads,
                                 ReaderPool::ThreadStarter startThread = platform::StartThread) {
  LineStream linesCh;
  WaitGroup wg([&linesCh] { linesCh.Close(); });
  std::vector<std::string> received;
  {
    ReaderPool pool(linesCh, wg, threads, std::move(startThread));
    EXPECT_EQ(pool.error(), "");
    linesCh.SetIdleWork([&pool] { return pool.HelpReadAhead(); });
    wg.Add(static_cast<std::int64_t>(files.size()));
    for (const std::string& file : files) pool.Start(file);
    LineBatch batch;
    while (linesCh.Receive(batch)) {
      EXPECT_LE(batch.size(), linesCh.capacity());
      for (std::string_view line : batch.lines()) received.emplace_back(line);
    }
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

// Concatenation by appending: g++ 12 warns falsely on chains of "+".
template <typename... Parts>
std::string Cat(const Parts&... parts) {
  std::string out;
  (out += ... += parts);
  return out;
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

Expected MakeTree(const testing_util::TempDir& dir, int fileCount) {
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
    std::string content;
    std::FILE* in = std::fopen(file.c_str(), "rb");
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) content.append(buffer, n);
    std::fclose(in);
    for (std::size_t start = 0, end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
      expected.allLines.push_back(content.substr(start, end - start));
    }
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
  testing_util::TempDir dir;
  const Expected expected = MakeTree(dir, 3000);
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    CheckAgainst(expected, ReadAll(expected.files, threads));
  }
}

TEST(ReaderPool, LosesNoFileUnderALowDescriptorLimit) {
  testing_util::TempDir dir;
  const Expected expected = MakeTree(dir, 2000);
  // The lowest free descriptor: every one below it is in use.
  const int lowestFree = open("/dev/null", O_RDONLY);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  const rlim_t limits[] = {
      200,  // far below the number of files
      // One descriptor free, far fewer than the limit suggests: opens fail
      // until one of the pool's files closes.
      static_cast<rlim_t>(lowestFree) + 1,
  };
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (rlim_t limit : limits) {
    if (testing_util::kAddressSanitizer && limit != limits[0]) continue;  // runs out of descriptors
    SCOPED_TRACE(limit);
    rlimit low = saved;
    low.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<std::string> received = ReadAll(expected.files, 4);
    setrlimit(RLIMIT_NOFILE, &saved);
    CheckAgainst(expected, received);
  }
}

TEST(ReaderPool, RunsOnTheThreadsTheSystemGrants) {
  testing_util::TempDir dir;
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
    WaitGroup wg;
    {
      ReaderPool pool(linesCh, wg, c.threads, Granting(c.granted));
      EXPECT_EQ(pool.threadCount(), c.readers);
      EXPECT_EQ(pool.hasOpener(), c.opener);
    }
    CheckAgainst(expected, ReadAll(expected.files, c.threads, Granting(c.granted)));
  }
}

TEST(ReaderPool, FailsWithoutHangingWhenNoThreadStarts) {
  testing_util::TempDir dir;
  LineStream linesCh;
  WaitGroup wg;
  {
    ReaderPool pool(linesCh, wg, 3, Granting(0));
    EXPECT_EQ(pool.error(), "refused");
    EXPECT_EQ(pool.threadCount(), 0u);
    wg.Add(1);
    pool.Start(dir.Write("a.txt", "x\n"));
  }  // returns: there is nothing to wait for
  EXPECT_FALSE(linesCh.IsClosed());
}

TEST(ReaderPool, OneThreadTakesTurnsBetweenFiles) {
  testing_util::TempDir dir;
  std::vector<std::string> files = {dir.Write("a.txt", FileContent(0, 5000)),
                                    dir.Write("b.txt", FileContent(1, 5000))};
  std::vector<std::string> received = ReadAll(files, 1);
  ASSERT_EQ(received.size(), 10000u);
  auto firstOfB = std::find_if(received.begin(), received.end(),
                               [](const std::string& line) { return line.starts_with("f1 "); });
  auto lastOfA = std::find_if(received.rbegin(), received.rend(),
                              [](const std::string& line) { return line.starts_with("f0 "); });
  EXPECT_LT(firstOfB - received.begin(), received.rend() - lastOfA - 1);
}

TEST(ReaderPool, FailedFilesStillCountAsFinished) {
  testing_util::TempDir dir;
  std::vector<std::string> files = {dir.Path("missing.txt"), dir.Write("a.txt", "x\ny\n"),
                                    dir.MakeDir("sub.txt")};
  EXPECT_EQ(ReadAll(files, 2), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace utils
