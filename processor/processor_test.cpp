#include "processor/processor.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/console.h"

namespace processor {
namespace {

// Feeds `lines` through a stream in batches of `batchSize`, runs the consumer
// for `mode` and returns what it printed.
std::string Consume(const std::string& mode, const std::string& keyword, const std::vector<std::string>& lines,
                std::size_t batchSize = 7) {
  utils::LineStream linesCh;
  std::thread sender([&] {
    utils::LineBatch batch;
    for (const std::string& line : lines) {
      batch.AddCopy(line);
      if (batch.size() == batchSize) linesCh.Send(batch);
    }
    linesCh.Send(batch);
    linesCh.Close();
  });
  testing::internal::CaptureStdout();
  ProcessLines(linesCh, mode, keyword);
  utils::console::Flush();
  std::string printed = testing::internal::GetCapturedStdout();
  sender.join();
  return printed;
}

TEST(FilterLines, PrintsMatchingLinesOnceWithTheirOwnCase) {
  const std::vector<std::string> lines = {
      "an error here", "ERROR", "error: with colon", "(error)", "errors", "Error and error twice",
      "", "tab\terror", "nothing", "k\xe2\x80\xaf" "error",  // U+202F separates words
  };
  EXPECT_EQ(Consume("filter", "Error", lines),
            "Filtered: an error here\nFiltered: ERROR\nFiltered: Error and error twice\n"
            "Filtered: tab\terror\nFiltered: k\xe2\x80\xaf" "error\n");
}

TEST(FilterLines, KeywordsThatCannotBeAWordMatchNothing) {
  const std::vector<std::string> lines = {"a b", "", " ", "error"};
  EXPECT_EQ(Consume("filter", "", lines), "");
  EXPECT_EQ(Consume("filter", "a b", lines), "");
}

TEST(FilterLines, LowerCasesKeywordAndLinesByTheUnicodeRule) {
  // U+212A KELVIN SIGN lower-cases to k; U+0130 to i.
  EXPECT_EQ(Consume("filter", "K", {"\xe2\x84\xaa", "x \xc4\xb0 y", "kk"}), "Filtered: \xe2\x84\xaa\n");
  EXPECT_EQ(Consume("filter", "\xc4\xb0", {"x \xc4\xb0 y", "I", "j"}), "Filtered: x \xc4\xb0 y\nFiltered: I\n");
}

TEST(WordCount, PrintsTheTotalOnceAfterTheStreamEnds) {
  EXPECT_EQ(Consume("wordcount", "", {"a  b\tc", "", "   ", "one", "x\xc2\xa0y\xe2\x80\x8bz"}, 2),
            "Total Word Count: 6\n");
  EXPECT_EQ(Consume("wordcount", "", {}), "Total Word Count: 0\n");
}

TEST(ProcessLines, RejectsUnknownModesWithoutReceiving) {
  for (const char* mode : {"Filter", " filter", "", "wordcount "}) {
    SCOPED_TRACE(mode);
    utils::LineStream linesCh;
    utils::LineBatch batch;
    batch.AddCopy("error");
    linesCh.Send(batch);
    linesCh.Close();
    testing::internal::CaptureStdout();
    ProcessLines(linesCh, mode, "error");
    utils::console::Flush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kInvalidModeMessage) + "\n");
    utils::LineBatch left;
    EXPECT_TRUE(linesCh.Receive(left));  // the line is still waiting
  }
}

TEST(ProcessLines, EveryModeTheMessageListsHasAConsumer) {
  constexpr std::string_view kLead = "Invalid mode selected. Choose from: ";
  ASSERT_EQ(kInvalidModeMessage.substr(0, kLead.size()), kLead);
  std::string_view list = kInvalidModeMessage.substr(kLead.size());
  std::vector<std::string> listed;
  for (std::size_t bar; (bar = list.find(" | ")) != std::string_view::npos; list.remove_prefix(bar + 3)) {
    listed.emplace_back(list.substr(0, bar));
  }
  listed.emplace_back(list);
  EXPECT_EQ(listed, (std::vector<std::string>{"filter", "wordcount", "apicall", "retryapi"}));
  for (const std::string& mode : listed) {
    // With no lines, the posting modes never reach the network.
    EXPECT_EQ(Consume(mode, "error", {}), mode == "wordcount" ? "Total Word Count: 0\n" : "") << mode;
  }
}

}  // namespace
}  // namespace processor
