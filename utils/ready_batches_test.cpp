/*
 * Drives the queue against real streams, first on one thread and then on two. The one-thread tests
 * fix the order of adds, sends and receives by hand, so room in the stream and the queue's limits
 * are exact at each check. The last test lets two threads race and relies on numbered lines to
 * reveal loss, repeats or reordering.
 */
#include "utils/ready_batches.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace utils {
namespace {

using test_util::BatchOf;
using test_util::Lines;

TEST(ReadyBatches, WaitInOrderUntilThereIsRoom) {
  LineStream stream(2);
  ReadyBatches ready(stream);
  EXPECT_TRUE(ready.empty());
  EXPECT_FALSE(ready.SendSome()) << "nothing to send";

  stream.Send(BatchOf({"0a", "0b"}));  // the stream is full
  for (const char* tag : {"1", "2", "3"}) {
    LineBatch batch = BatchOf({tag});
    ready.Add(batch);
    EXPECT_TRUE(batch.empty()) << "Add takes the lines";
  }
  EXPECT_FALSE(ready.empty());
  EXPECT_FALSE(ready.SendSome()) << "no room";

  // Room for two lines: the two oldest go, the third waits.
  LineBatch received;
  ASSERT_TRUE(stream.Receive(received));
  EXPECT_TRUE(ready.SendSome());
  EXPECT_FALSE(ready.empty());
  ASSERT_TRUE(stream.Receive(received));
  EXPECT_EQ(Lines(received), std::vector<std::string>{"1"});
  ASSERT_TRUE(stream.Receive(received));
  EXPECT_EQ(Lines(received), std::vector<std::string>{"2"});
  // This thread is also the only receiver, so a wait for room here would never end; the two
  // receives above made the room.
  ready.SendAll();
  EXPECT_TRUE(ready.empty());
  stream.Close();
  ASSERT_TRUE(stream.Receive(received));
  EXPECT_EQ(Lines(received), std::vector<std::string>{"3"});
  EXPECT_FALSE(stream.Receive(received));
}

TEST(ReadyBatches, FullByBatchesOrByTheBytesTheyHold) {
  LineStream stream;
  {
    ReadyBatches ready(stream);
    for (std::size_t i = 0; i < ReadyBatches::kMaxBatches; ++i) {
      EXPECT_FALSE(ready.full()) << i << " batches";
      LineBatch batch = BatchOf({"x"});
      ready.Add(batch);
    }
    EXPECT_TRUE(ready.full());
    ready.SendOldest();
    EXPECT_FALSE(ready.full()) << "one sent";
  }
  {
    // Long lines: a batch of one line holds its whole chunk alive.
    ReadyBatches ready(stream);
    // Half the byte limit: one such line leaves the queue open, two reach 256 KiB and fill it with
    // six of eight slots unused.
    const std::string line(ReadyBatches::kMaxChunkBytes / 2, 'y');
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(ready.full()) << i << " long lines";
      const Chunk chunk = test_util::ChunkOf(line);
      LineBatch batch;
      batch.AddLines(std::string_view(chunk.data(), chunk.size), 1, chunk);
      ready.Add(batch);
    }
    EXPECT_TRUE(ready.full());
  }
}

// The program's arrangement: one thread adds and sends what it can, the
// receiving thread sends waiting batches while it has no lines. Every line
// arrives once and in order.
TEST(ReadyBatches, SentByEitherThreadInOrder) {
  constexpr std::size_t kCapacity = 10;
  constexpr int kLines = 20000;
  LineStream stream(kCapacity);
  ReadyBatches ready(stream);
  stream.SetIdleWork([&ready] { return ready.SendSome(); });

  std::thread adder([&] {
    LineBatch batch;
    for (int n = 0; n < kLines;) {
      // Sizes run 1, then 2, 4, 8, 6 over and over, so none exceeds the stream's capacity of 10.
      const int size = 1 + n % static_cast<int>(kCapacity);
      for (int i = 0; i < size && n < kLines; ++i, ++n) batch.AddCopy(std::to_string(n));
      // Sending directly while older batches wait would let these lines overtake them.
      if (ready.empty() && stream.TrySend(batch)) continue;
      while (ready.full()) {
        // SendSome also fails while the receiver is sending; SendOldest then waits for the lock,
        // and for room if a batch is still waiting.
        if (!ready.SendSome()) ready.SendOldest();
      }
      ready.Add(batch);
      ready.SendSome();
    }
    // Must precede Close, or batches still waiting would miss the stream.
    ready.SendAll();
    stream.Close();
  });

  int next = 0;
  LineBatch batch;
  while (stream.Receive(batch)) {
    EXPECT_LE(batch.size(), kCapacity);
    for (std::string_view line : batch.lines()) {
      EXPECT_EQ(std::stoi(std::string(line)), next);
      ++next;
    }
  }
  adder.join();
  // Catches lines lost at the end, which the check inside the loop cannot notice.
  EXPECT_EQ(next, kLines);
}

}  // namespace
}  // namespace utils
