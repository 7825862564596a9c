#include "utils/reader_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "processor/text_rules.h"
#include "tests/test_util.h"
#include "utils/file_reader.h"

namespace utils {
namespace {

// Runs the reader side as the program does: one counter entry per file, a
// closer that ends the stream once every reader is done, and a consumer here.
std::vector<std::string> ReadAll(const std::vector<std::string>& files, unsigned threads) {
  LineStream linesCh;
  WaitGroup wg;
  std::vector<std::string> received;
  {
    ReaderPool pool(linesCh, wg, threads);
    linesCh.SetIdleWork([&pool] { return pool.HelpReadAhead(); });
    for (const std::string& file : files) {
      wg.Add(1);
      pool.Start(file);
    }
    std::thread closer([&] {
      wg.Wait();
      linesCh.Close();
    });
    LineBatch batch;
    while (linesCh.Receive(batch)) {
      EXPECT_LE(batch.size(), linesCh.capacity());
      for (std::string_view line : batch.lines()) received.emplace_back(line);
    }
    closer.join();
  }
  return received;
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

TEST(ReaderPool, KeepsFewFilesOpenUnderALowDescriptorLimit) {
  testing_util::TempDir dir;
  const Expected expected = MakeTree(dir, 2000);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 200;  // far below the number of files
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::string> received = ReadAll(expected.files, 4);
  setrlimit(RLIMIT_NOFILE, &saved);
  CheckAgainst(expected, received);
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
