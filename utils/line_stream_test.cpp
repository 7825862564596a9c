/*
 * Checks LineStream, a queue of line batches bounded by the lines it holds, from one thread and
 * then from several. Where a call should block, the test runs it on its own thread, waits until
 * the stream reports that thread asleep, and then makes the call that should wake it. A missing
 * wake-up therefore shows as a hang in join. The last test has several senders feed one receiver
 * and checks order and bound by numbers written into the lines.
 */
#include "utils/line_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace utils {
namespace {

using test_util::BatchOf;
using test_util::ChunkOf;
using test_util::WaitUntil;
using test_util::Lines;

// All lines are the same, so the tag tells which batch came out and the number of copies tells
// whether it came out whole.
LineBatch BatchOfSize(std::size_t size, const std::string& tag) {
  LineBatch batch;
  for (std::size_t i = 0; i < size; ++i) batch.AddCopy(tag);
  return batch;
}

TEST(LineStream, ClosedStreamDrainsInOrderThenEnds) {
  LineStream stream;
  stream.Send(BatchOf({"a"}));
  stream.Send(BatchOf({"b", "c"}));
  stream.Send(BatchOf({"d"}));
  stream.Close();
  LineBatch batch;
  ASSERT_TRUE(stream.Receive(batch));
  EXPECT_EQ(Lines(batch), (std::vector<std::string>{"a"}));
  ASSERT_TRUE(stream.Receive(batch));
  EXPECT_EQ(Lines(batch), (std::vector<std::string>{"b", "c"}));
  ASSERT_TRUE(stream.Receive(batch));
  EXPECT_EQ(Lines(batch), (std::vector<std::string>{"d"}));
  // Asked twice, because the end has to last: a further Receive must also return false instead of
  // waiting.
  EXPECT_FALSE(stream.Receive(batch));
  EXPECT_FALSE(stream.Receive(batch));

  LineStream empty;
  empty.Close();
  EXPECT_FALSE(empty.Receive(batch));
}

TEST(LineStream, SendWaitsUntilTheLinesFit) {
  struct Case {
    const char* name;
    std::size_t capacity;  // 0: the default
    std::vector<std::size_t> preload;
    std::size_t blocked;       // size of the batch that has to wait
    std::size_t receivesToFit;  // batches taken before it fits
  };
  // In the last case 2 + 3 lines fill the bound of 5. Taking the 2 leaves 3, and 3 + 3 is still
  // over 5, so the sender has to stay blocked until the second receive.
  const Case cases[] = {
      {"default capacity filled exactly", 0, {60, 40}, 1, 1},
      {"room for fewer lines than the batch", 5, {4}, 2, 1},
      {"bound counts lines, not batches", 5, {1, 1, 1}, 5, 3},
      {"one receive is not enough", 5, {2, 3}, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineStream stream(c.capacity == 0 ? LineStream::kCapacity : c.capacity);
    // The first case relies on the default being 100: only then do its 60 + 40 lines leave no room
    // for one more.
    ASSERT_EQ(stream.capacity(), c.capacity == 0 ? 100u : c.capacity);
    // The preloads together must not exceed the capacity, since they are sent before anything
    // receives.
    for (std::size_t i = 0; i < c.preload.size(); ++i) {
      stream.Send(BatchOfSize(c.preload[i], "pre" + std::to_string(i)));
    }
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      stream.Send(BatchOfSize(c.blocked, "late"));
      sent = true;
    });
    LineBatch batch;
    for (std::size_t i = 0; i < c.receivesToFit; ++i) {
      // Seeing the sender asleep first makes the check of `sent` mean that it is blocked, not that
      // it has yet to start. These are EXPECTs because an early return would destroy a joinable
      // thread, which terminates the program.
      EXPECT_TRUE(WaitUntil([&] { return stream.SleepingSenders() == 1; })) << "sent with " << i << " batches taken";
      EXPECT_FALSE(sent) << "sent with " << i << " batches taken";
      EXPECT_TRUE(stream.Receive(batch));  // cannot fail while open
      EXPECT_EQ(Lines(batch), std::vector<std::string>(c.preload[i], "pre" + std::to_string(i)));
    }
    sender.join();  // hangs if taking a batch does not wake the sender
    stream.Close();
    // Only the first case has a batch left here, the 40 lines, which must still come out before
    // the late one.
    for (std::size_t i = c.receivesToFit; i < c.preload.size(); ++i) {
      ASSERT_TRUE(stream.Receive(batch));
      EXPECT_EQ(Lines(batch), std::vector<std::string>(c.preload[i], "pre" + std::to_string(i)));
    }
    ASSERT_TRUE(stream.Receive(batch));
    EXPECT_EQ(Lines(batch), std::vector<std::string>(c.blocked, "late"));
    EXPECT_FALSE(stream.Receive(batch));
  }
}

TEST(LineStream, BlockedReceiveWakesOnSendAndOnClose) {
  LineStream stream;
  LineBatch batch;
  // A plain bool is enough: it is read only after join, which orders the receiver's write before
  // the read.
  bool got = false;
  std::thread receiver([&] { got = stream.Receive(batch); });
  EXPECT_TRUE(WaitUntil([&] { return stream.SleepingReceivers() == 1; }));
  stream.Send(BatchOf({"x"}));
  receiver.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(Lines(batch), (std::vector<std::string>{"x"}));

  // Set to true so that the false expected below can only come from Receive.
  got = true;
  receiver = std::thread([&] { got = stream.Receive(batch); });
  EXPECT_TRUE(WaitUntil([&] { return stream.SleepingReceivers() == 1; }));
  stream.Close();
  receiver.join();
  EXPECT_FALSE(got);
}

TEST(LineStream, WaitingReceiverDoesIdleWork) {
  LineStream stream;
  std::atomic<int> steps{0};
  // fetch_add returns the old count, so calls 1 to 50 see 0 to 49 and report work done, and call
  // 51 sees 50 and reports none. That makes 51 calls in all, the number expected at the end.
  stream.SetIdleWork([&] { return steps.fetch_add(1) < 50; });  // 50 steps of work, then none
  stream.Send(BatchOf({"a"}));
  LineBatch batch;
  ASSERT_TRUE(stream.Receive(batch));
  EXPECT_EQ(steps, 0) << "idle work while lines were waiting";

  std::thread receiver([&] {
    EXPECT_TRUE(stream.Receive(batch));
    EXPECT_EQ(Lines(batch), (std::vector<std::string>{"b"}));
  });
  EXPECT_TRUE(WaitUntil([&] { return steps >= 51; })) << "the waiting receiver did no idle work";
  // Out of work, it sleeps.
  EXPECT_TRUE(WaitUntil([&] { return stream.SleepingReceivers() == 1; }));
  stream.Send(BatchOf({"b"}));
  receiver.join();
  EXPECT_EQ(steps, 51);
}

TEST(LineStream, ManySendersEveryLineOnceInOrderWithinBound) {
  // Small against the 12000 lines sent, so that senders often find the stream full.
  constexpr std::size_t kCapacity = 16;
  constexpr int kSenders = 4;
  constexpr int kLinesEach = 3000;
  LineStream stream(kCapacity);
  // Lines whose Send has returned. It can only lag the lines put into the
  // stream, so sent - received never exceeds what the stream holds.
  std::atomic<std::size_t> sent{0};

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&stream, &sent, s] {
      std::mt19937 rng(static_cast<unsigned>(s));
      LineBatch batch;  // reused: Send leaves it empty
      for (int n = 0; n < kLinesEach;) {
        // Between 1 and 16 lines, so a batch never exceeds the capacity, and never more than the
        // sender has left: at n = 2995 at most 5.
        const int size = std::min<int>(1 + static_cast<int>(rng() % kCapacity), kLinesEach - n);
        if (s % 2 == 0) {
          for (int i = 0; i < size; ++i) {
            batch.AddCopy(std::to_string(s) + " " + std::to_string(n + i));
          }
        } else {
          // Lines in a chunk that this sender lets go of right after sending,
          // added in two pieces that join into one run.
          std::string text;
          std::size_t firstPart = 0;
          for (int i = 0; i < size; ++i) {
            text += std::to_string(s) + " " + std::to_string(n + i) + (i % 2 ? "\r\n" : "\n");
            // Marks where the first size / 2 lines end. With size 5 that is after i = 1, giving
            // pieces of 2 and 3 lines. With size 1 the condition never holds and the whole text is
            // the second piece.
            if (i == size / 2 - 1) firstPart = text.size();
          }
          const Chunk chunk = ChunkOf(text);
          const std::string_view inChunk(chunk.data(), chunk.size);
          const auto firstLines = static_cast<std::uint32_t>(size / 2);
          // Skipped when there are no first lines, as AddLines would otherwise store an empty run.
          if (firstLines > 0) batch.AddLines(inChunk.substr(0, firstPart), firstLines, chunk);
          batch.AddLines(inChunk.substr(firstPart), static_cast<std::uint32_t>(size) - firstLines,
                         chunk);
        }
        stream.Send(batch);
        sent += static_cast<std::size_t>(size);
        if (!batch.empty()) {
          ADD_FAILURE() << "Send left lines in the batch";
          batch = LineBatch();
        }
        n += size;
      }
    });
  }
  // Joining needs a thread of its own: the senders can finish only while the loop below receives.
  // Closing after the last sender is what ends that loop.
  std::thread closer([&] {
    for (std::thread& t : senders) t.join();
    stream.Close();
  });

  std::vector<int> next(kSenders, 0);
  std::size_t received = 0;
  std::size_t batches = 0;
  LineBatch batch;
  while (stream.Receive(batch)) {
    // Counted before `sent` is read. If 16 lines were just taken and the senders refilled the
    // stream at once, `sent` may be 32, which is within bounds only when those 16 are already in
    // `received`.
    received += batch.size();
    const std::size_t sentNow = sent.load();
    EXPECT_LE(sentNow, received + kCapacity) << "more lines in the stream than it may hold";
    // Failures are recorded, not returned from: the senders must finish.
    for (std::string_view line : batch.lines()) {
      const std::size_t space = line.find(' ');
      const int s = space == std::string_view::npos ? -1 : std::atoi(std::string(line).c_str());
      if (s < 0 || s >= kSenders) {
        ADD_FAILURE() << "unexpected line \"" << line << "\"";
        continue;
      }
      // Each sender numbers its lines from 0, so a lost, repeated or reordered line breaks the
      // match with the count so far.
      EXPECT_EQ(std::atoi(std::string(line.substr(space + 1)).c_str()), next[s]) << "sender " << s;
      ++next[s];
    }
    // Now and then let the senders fill the stream up to its bound.
    if (++batches % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  closer.join();
  EXPECT_EQ(next, std::vector<int>(kSenders, kLinesEach));
}

}  // namespace
}  // namespace utils
