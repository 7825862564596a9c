#include "utils/file_opener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace utils {
namespace {

// No opening thread runs here, as when it is slow to come to the next file:
// a reader that has files to read goes on with them, a reader that has none
// opens the next file itself, in queue order.
TEST(FileOpener, ReaderWithNothingToReadOpensTheNextItself) {
  test_util::TempDir dir;
  const std::vector<std::string> paths = {dir.Write("a.txt", "a\n"), dir.Write("b.txt", "b\n")};
  FileOpener opener(paths, FileOpener::Opening::kAhead);

  FileToRead next;
  EXPECT_FALSE(opener.Next(next, FileOpener::Wait::kNo)) << "nothing opened ahead yet";

  std::vector<FileToRead> got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (const std::string& path : paths) {
      FileToRead file;
      if (!opener.Next(file, FileOpener::Wait::kForOne)) break;
      EXPECT_EQ(file.path, path);
      got.push_back(std::move(file));
    }
    done = true;
  });
  const bool returned = test_util::WaitUntil([&] { return done.load(); });
  if (!returned) opener.LeaveOpeningToReaders();  // lets the waiting reader go
  reader.join();
  EXPECT_TRUE(returned) << "the reader waited for an opening thread that never came";
  ASSERT_EQ(got.size(), paths.size());
  for (const FileToRead& file : got) {
    EXPECT_NE(file.opened.handle, platform::kNoFile) << file.opened.error;
    platform::CloseFile(file.opened.handle);
    opener.Closed();
  }
}

}  // namespace
}  // namespace utils
