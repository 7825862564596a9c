// The POSIX side of the platform layer: what only it has. Built on POSIX alone.
#include "utils/platform.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace utils::platform {
namespace {

TEST(Platform, ReadWouldWaitTellsDiskFromMemory) {
  test_util::TempDir dir;
  const std::string path = dir.Write("input.txt", std::string(1 << 20, 'x'));
  const OpenedFile file = test_util::OpenAsFound(path);
  ASSERT_NE(file.handle, kNoFile);
  struct statfs fs;
  ASSERT_EQ(fstatfs(static_cast<int>(file.handle), &fs), 0);
  // Memory-backed file systems never let their pages go.
  constexpr long kTmpfsMagic = 0x01021994;
  if (fs.f_type == kTmpfsMagic) GTEST_SKIP() << "the temporary directory is in memory";

  EXPECT_FALSE(ReadWouldWait(file.handle, file.size)) << "just written";
  // Written back, then dropped from memory: reading would go to the disk.
  const int fd = static_cast<int>(file.handle);
  ASSERT_EQ(fdatasync(fd), 0);
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  EXPECT_TRUE(ReadWouldWait(file.handle, file.size)) << "dropped";
  EXPECT_TRUE(ReadWouldWait(file.handle, 4096)) << "dropped, first page";
  EXPECT_FALSE(ReadWouldWait(file.handle, 0));

  std::string buffer(file.size, '\0');
  ASSERT_EQ(pread(fd, buffer.data(), 4096, 0), 4096);
  EXPECT_FALSE(ReadWouldWait(file.handle, 4096)) << "first page read back";
  CloseFile(file.handle);
}

TEST(Platform, UsableProcessorsFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableProcessors(), static_cast<unsigned>(CPU_COUNT(&all)));
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one processor only: no smaller mask to set";
  // A thread of its own, so the test's threads keep their mask. As taskset
  // does, the mask is set before the count is asked for.
  unsigned seen = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof one, &one) == 0) seen = UsableProcessors();
  });
  pinned.join();
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace utils::platform
