// Black-box tests of the built program under what only POSIX has: signals
// (SIGPIPE) and the shell's limits (ulimit) on descriptors, threads and
// memory. Built on POSIX alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

using test_util::Cat;
using test_util::RunResult;
using test_util::SplitLines;
using test_util::TempDir;

// --- Output ---

// Runs the binary with standard output into a pipe whose reader takes the
// first bytes and closes it, as `| head -1` does. `sigpipe` is the signal's
// disposition the binary inherits.
test_util::ChildResult RunWithReaderClosingEarly(const std::vector<std::string>& args, sighandler_t sigpipe) {
  test_util::ChildSetup setup;
  setup.closeOutEarly = true;
  return test_util::RunBinaryInChild(args, setup, [sigpipe] { signal(SIGPIPE, sigpipe); });
}


TEST(CliOutput, ReaderClosingEarlyEndsTheRunQuietly) {
  TempDir tmp;
  tmp.Write("a.txt", test_util::ManyMatchingLines());
  // A shell leaves SIGPIPE at its default; some launchers ignore it, and then
  // the write fails with EPIPE instead.
  for (sighandler_t sigpipe : {SIG_DFL, SIG_IGN}) {
    const char* which = sigpipe == SIG_DFL ? "SIGPIPE default" : "SIGPIPE ignored";
    const test_util::ChildResult run = RunWithReaderClosingEarly({"-dir", tmp.path()}, sigpipe);
    EXPECT_EQ(run.err, "") << which;
    const bool killedByPipe = WIFSIGNALED(run.waitStatus) && WTERMSIG(run.waitStatus) == SIGPIPE;
    EXPECT_TRUE(killedByPipe || WIFEXITED(run.waitStatus)) << which << ", wait status " << run.waitStatus;
  }
}

// --- Limits of the system ---

// 200 files of four words each, in a few directories.
void WriteManyFiles(const TempDir& tmp) {
  for (int i = 0; i < 200; ++i) {
    tmp.Write(Cat("d", std::to_string(i % 7), "/f", std::to_string(i), ".txt"), "one two\nthree four\n");
  }
}
const std::string kManyFilesCount = "Total Word Count: 800\n";

TEST(CliLimits, EveryFileIsReadUnderALowDescriptorLimit) {
  TempDir tmp;
  WriteManyFiles(tmp);
  const std::string limits[] = {
      // Soft and hard, so raising the soft limit cannot help.
      "ulimit -n 16",
      // Descriptors inherited from the shell leave two free where the limit
      // suggests seven: opens fail until one of the program's own files closes.
      "ulimit -n 10 && exec 3</dev/null 4</dev/null 5</dev/null 6</dev/null 7</dev/null",
  };
  for (const std::string& limit : limits) {
    if (test_util::kAddressSanitizer && limit != limits[0]) continue;  // runs out of descriptors
    RunResult run = test_util::RunLinefunnelLimited(limit, {"-dir", tmp.path(), "-mode", "wordcount"});
    EXPECT_EQ(run.out, kManyFilesCount) << limit;
    EXPECT_EQ(run.status, 0) << limit;
    EXPECT_EQ(run.err, "") << limit;
  }
}

// Fifteen levels, each with a second subdirectory left to visit after the
// first: more directories than the limit lets the walk hold open at once.
TEST(CliLimits, DeepTreeIsWalkedWholeUnderALowDescriptorLimit) {
  if (test_util::kAddressSanitizer) GTEST_SKIP() << "UBSan needs a free descriptor, which the walk runs out of";
  TempDir tmp;
  std::string level = "root";
  for (int depth = 0; depth < 15; ++depth, level += "/a") tmp.Write(Cat(level, "/b/x.txt"), "one two\n");
  tmp.Write(Cat(level, "/leaf.txt"), "leaf\n");
  RunResult run = test_util::RunLinefunnelLimited("ulimit -n 16", {"-dir", tmp.Path("root"), "-mode", "wordcount"});
  EXPECT_EQ(run.out, "Total Word Count: 31\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

// A run under a limit either completes or says why it cannot, with status 1;
// it never aborts.
void ExpectCompleteOrRefused(const RunResult& run, const std::string& limit) {
  EXPECT_EQ(run.err, "") << limit;  // no "terminate called"
  if (run.status == 0) {
    EXPECT_EQ(run.out, kManyFilesCount) << limit;
  } else {
    EXPECT_EQ(run.status, 1) << limit;
    ASSERT_EQ(SplitLines(run.out).size(), 1u) << limit << ": " << run.out;
    EXPECT_TRUE(run.out.starts_with("Error starting reader threads: ") || run.out == "Error: out of memory\n")
        << limit << ": " << run.out;
  }
}

TEST(CliLimits, ThreadLimitShrinksThePoolOrFailsClearly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run under a user id of its own";
  TempDir tmp;
  WriteManyFiles(tmp);
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);  // readable by that user
  // The main thread counts as one: with one more, a single reader thread
  // does all the work; with none, nothing can read.
  struct Case {
    int threads;
    bool completes;
  };
  const Case cases[] = {{1, false}, {2, true}, {3, true}};
  for (const Case& c : cases) {
    const std::string limit = Cat("ulimit -u ", std::to_string(c.threads));
    RunResult run = test_util::RunLinefunnelLimited(limit, {"-dir", tmp.path(), "-mode", "wordcount"},
                                                       /*privateUser=*/true);
    ExpectCompleteOrRefused(run, limit);
    if (!test_util::kSanitized) {  // a sanitizer's runtime may take a thread of its own
      EXPECT_EQ(run.status, c.completes ? 0 : 1) << limit << ": " << run.out;
    }
  }
}

TEST(CliLimits, MemoryLimitNeverAborts) {
  if (test_util::kSanitized) GTEST_SKIP() << "a sanitized binary cannot run under an address-space limit";
  TempDir tmp;
  WriteManyFiles(tmp);
  // About two thirds of what 8 MiB thread stacks and per-thread allocator
  // arenas would take.
  const std::string limit = "ulimit -v 40000";
  ExpectCompleteOrRefused(test_util::RunLinefunnelLimited(limit, {"-dir", tmp.path(), "-mode", "wordcount"}),
                          limit);
}

}  // namespace
