#include "utils/read_ahead_board.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/reference.h"
#include "tests/test_util.h"

namespace utils {
namespace {

using testing_util::VariedLines;

TEST(ReadAheadBoard, ReadsAheadOnOtherThreads) {
  // Reads offered by the scanner are run between its calls here and by a
  // helper thread meanwhile, so it finds some done, some under way and some
  // not begun.
  const std::string content = VariedLines(1 << 20, 5);
  const std::vector<std::string_view> want = testing_util::ReferenceLines(content);
  for (const std::size_t maxLines : {1, 7}) {
    SCOPED_TRACE(maxLines);
    testing_util::TempDir dir;
    const platform::OpenedFile file = testing_util::OpenAsFound(dir.Write("input.txt", content));
    const platform::FileHandle handle = file.handle;
    ReadAheadBoard board;
    std::atomic<bool> done{false};
    std::atomic<int> runByOthers{0};
    std::thread helper([&] {
      while (!done) {
        if (board.RunOne()) ++runByOthers;
      }
    });
    std::vector<std::string> got;
    LineScanner::Status status;
    {
      LineScanner scanner(handle, file.size);
      BoardedScanner reads(scanner, &board);
      std::string_view text;
      std::size_t lineCount;
      for (int calls = 1; (status = reads.NextLines(maxLines, text, lineCount)) == LineScanner::Status::kLine;
           ++calls) {
        ForEachLine(text, [&](std::string_view line) { got.emplace_back(line); });
        if (calls % 3 == 0 && board.RunOne()) ++runByOthers;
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

TEST(ReadAheadBoard, WithdrawnReadIsNeverRun) {
  for (const bool withdraw : {false, true}) {
    SCOPED_TRACE(withdraw ? "withdrawn" : "on offer");
    testing_util::TempDir dir;
    const platform::OpenedFile file = testing_util::OpenAsFound(dir.Write("input.txt", "first\n" + VariedLines(300000, 6)));
    const platform::FileHandle handle = file.handle;
    ReadAheadBoard board;
    LineScanner scanner(handle, file.size);
    BoardedScanner reads(scanner, &board);
    std::string_view text;
    std::size_t lineCount;
    // The first fill leaves the buffer full, so the next read is offered.
    ASSERT_EQ(reads.NextLines(1, text, lineCount), LineScanner::Status::kLine);
    EXPECT_EQ(text, "first\n");
    const std::int64_t offset = testing_util::FileOffset(handle);
    if (withdraw) reads.Withdraw();
    // Once withdrawn, the file is the caller's to close: no read may follow.
    EXPECT_EQ(board.RunOne(), !withdraw);
    EXPECT_EQ(testing_util::FileOffset(handle) != offset, !withdraw);
    reads.Withdraw();
    platform::CloseFile(handle);
  }
}

}  // namespace
}  // namespace utils
