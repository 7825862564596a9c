#include "processor/line_by_line_receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace processor {
namespace {

using test_util::BatchOf;
using test_util::ChunkOf;
using test_util::WaitUntil;

TEST(LineByLineReceiver, TakesOneLineAtATimeWithinTheBound) {
  utils::LineStream stream(4);
  const utils::Chunk chunk = ChunkOf("one\r\ntwo\n3");  // a last line of one byte, without LF
  utils::LineBatch batch;
  batch.AddLines(std::string_view(chunk.data(), chunk.size), 3, chunk);
  batch.AddCopy("four\r");
  stream.Send(batch);  // the stream is full
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    stream.Send(BatchOf({"five"}));
    sent = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return stream.SleepingSenders() == 1; }));
  EXPECT_FALSE(sent);
  LineByLineReceiver reader(stream);
  std::vector<std::string> got;
  std::string line;
  ASSERT_TRUE(reader.Next(line));  // makes room for one line
  got.push_back(line);
  sender.join();
  // The lines taken from the stream but not handed out still count: the
  // stream is full again.
  std::atomic<bool> sentAgain{false};
  std::thread again([&] {
    stream.Send(BatchOf({"six"}));
    sentAgain = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return stream.SleepingSenders() == 1; }));
  EXPECT_FALSE(sentAgain);
  ASSERT_TRUE(reader.Next(line));
  got.push_back(line);
  again.join();
  stream.Close();
  while (reader.Next(line)) got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "3", "four\r", "five", "six"}));
  EXPECT_FALSE(reader.Next(line));
}

}  // namespace
}  // namespace processor
