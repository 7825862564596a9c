#include "utils/offered_reads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/reference.h"
#include "tests/test_util.h"

namespace utils {
namespace {

using test_util::VariedLines;

TEST(OfferedReads, PendingReadsRunOnOtherThreads) {
  // Reads offered by the scanner are run between its calls here and by a
  // helper thread meanwhile, so it finds some done, some under way and some
  // not begun.
  const std::string content = VariedLines(1 << 20, 5);
  const std::vector<std::string_view> want = test_util::ReferenceLines(content);
  for (const std::size_t maxLines : {1, 7}) {
    SCOPED_TRACE(maxLines);
    test_util::TempDir dir;
    const platform::OpenedFile file = test_util::OpenAsFound(dir.Write("input.txt", content));
    const platform::FileHandle handle = file.handle;
    OfferedReads offers;
    std::atomic<bool> done{false};
    std::atomic<int> runByOthers{0};
    std::thread helper([&] {
      while (!done) {
        if (offers.RunOne()) ++runByOthers;
      }
    });
    std::vector<std::string> got;
    LineScanner::Status status;
    {
      LineScanner scanner(handle, file.size);
      OfferingScanner reads(scanner, &offers);
      std::string_view text;
      std::size_t lineCount;
      for (int calls = 1; (status = reads.NextLines(maxLines, text, lineCount)) == LineScanner::Status::kLine;
           ++calls) {
        ForEachLine(text, [&](std::string_view line) { got.emplace_back(line); });
        if (calls % 3 == 0 && offers.RunOne()) ++runByOthers;
      }
    }
    done = true;
    helper.join();
    platform::CloseFile(handle);
    EXPECT_EQ(status, LineScanner::Status::kEnd);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "line " << i;
    // A buffer outlasts three calls, so whatever the helper leaves is run here.
    EXPECT_GT(runByOthers, 0);
  }
}

TEST(OfferedReads, WithdrawnReadIsNeverRun) {
  for (const bool withdraw : {false, true}) {
    SCOPED_TRACE(withdraw ? "withdrawn" : "on offer");
    test_util::TempDir dir;
    const platform::OpenedFile file =
        test_util::OpenAsFound(dir.Write("input.txt", "first\n" + VariedLines(300000, 6)));
    const platform::FileHandle handle = file.handle;
    OfferedReads offers;
    LineScanner scanner(handle, file.size);
    OfferingScanner reads(scanner, &offers);
    std::string_view text;
    std::size_t lineCount;
    // The first fill leaves the buffer full, so the next read is offered.
    ASSERT_EQ(reads.NextLines(1, text, lineCount), LineScanner::Status::kLine);
    EXPECT_EQ(text, "first\n");
    const std::int64_t offset = test_util::FileOffset(handle);
    if (withdraw) reads.Withdraw();
    // Once withdrawn, the file is the caller's to close: no read may follow.
    EXPECT_EQ(offers.RunOne(), !withdraw);
    EXPECT_EQ(test_util::FileOffset(handle) != offset, !withdraw);
    reads.Withdraw();
    platform::CloseFile(handle);
  }
}

// A scanner that needs a read another thread is still running sleeps until
// that thread is done, however often the two meet there: a lost wake-up
// would leave it asleep for good (the test then times out).
TEST(OfferedReads, ScannerWaitingForAReadRunElsewhereAlwaysWakes) {
  constexpr int kFiles = 300;
  constexpr std::size_t kFileBytes = 256 * 1024;
  std::atomic<bool> done{false};
  OfferedReads offers;
  std::thread helper([&] {
    while (!done) offers.RunOne();
  });
  for (int file = 0; file < kFiles; ++file) {
    std::size_t served = 0;
    // Each read takes long enough (about 0.1 ms) that the scanner, polling
    // first, often has to sleep until the helper is done with it.
    LineScanner scanner([&](char* into, std::size_t size) -> platform::ReadResult {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
      while (std::chrono::steady_clock::now() < until) {
      }
      const std::size_t n = std::min(size, kFileBytes - served);
      for (std::size_t i = 0; i < n; ++i) into[i] = (served + i) % 16 == 15 ? '\n' : 'x';
      served += n;
      return {n, ""};
    });
    OfferingScanner reads(scanner, &offers);
    std::string_view text;
    std::size_t lineCount, lines = 0;
    LineScanner::Status status;
    while ((status = reads.NextLines(1 << 20, text, lineCount)) == LineScanner::Status::kLine) lines += lineCount;
    ASSERT_EQ(status, LineScanner::Status::kEnd);
    ASSERT_EQ(lines, kFileBytes / 16);
  }
  done = true;
  helper.join();
}

}  // namespace
}  // namespace utils
