#include "utils/console.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/test_util.h"

namespace utils {
namespace {

#ifndef _WIN32
struct ChildResult {
  int status = -1;
  std::string out;
};

// Runs `body` in a child process whose standard output is a pipe (so console
// messages are gathered, not written at once) and which ends by itself.
ChildResult RunInChild(const std::function<void()>& body) {
  int outPipe[2];
  if (pipe(outPipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(outPipe[1], 1);
    close(outPipe[0]);
    close(outPipe[1]);
    body();
    _exit(99);  // the body was to end the process
  }
  close(outPipe[1]);
  ChildResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(outPipe[0], buffer, sizeof buffer)) != 0) {
    if (n > 0) result.out.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  close(outPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// More than any machine can give.
constexpr std::size_t kHuge = std::size_t{1} << 46;
#endif

TEST(ConsoleOutOfMemory, EndsWithAMessageAfterTheWholeMessagesBefore) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: runs out of memory in a forked child";
#else
  if (testing_util::kSanitized) GTEST_SKIP() << "a sanitizer's allocator does not call the new-handler";
  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {"outside a message", [] {
         char* volatile bytes = new char[kHuge];
         delete[] bytes;
       }},
      // The allocation fails half-way into a message, with the output's lock
      // held by this very thread: that message is dropped, no deadlock.
      {"within a message", [] {
         static const char text[] = "text";
         console::Println({"half", std::string_view(text, kHuge)});
       }},
      // The same while a message in pieces (a streamed reply) holds the output.
      {"within a message in pieces", [] {
         console::MessageWriter message("partial");
         char* volatile bytes = new char[kHuge];
         delete[] bytes;
       }},
  };
  for (const Case& c : cases) {
    ChildResult run = RunInChild([&c] {
      std::set_new_handler(console::ExitOutOfMemory);
      console::Println({"before", "it"});
      c.fail();
    });
    EXPECT_EQ(run.out, "before it\nError: out of memory\n") << c.name;
    EXPECT_EQ(run.status, 1) << c.name;
  }
#endif
}

}  // namespace
}  // namespace utils
