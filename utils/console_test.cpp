#include "utils/console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/test_util.h"

namespace utils {
namespace {

using test_util::RunInChild;

// More than any machine can give.
constexpr std::size_t kHuge = std::size_t{1} << 46;

TEST(ConsoleOutOfMemory, EndsWithAMessageAfterTheWholeMessagesBefore) {
  SKIP_WHERE(kWindows, "POSIX only: runs out of memory in a forked child");
  if (test_util::kSanitized) GTEST_SKIP() << "a sanitizer's allocator does not call the new-handler";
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
    test_util::ChildResult run = RunInChild([&c] {
      std::set_new_handler(console::ExitOutOfMemory);
      console::Println({"before", "it"});
      c.fail();
    });
    EXPECT_EQ(run.out, "before it\nError: out of memory\n") << c.name;
    EXPECT_EQ(run.status, 1) << c.name;
  }
}

}  // namespace
}  // namespace utils
