// The line stream: a bounded first-in-first-out queue of lines between many
// reader threads and one consumer. Lines travel in batches, so that a
// hand-off costs a few atomic operations per batch rather than per line; the
// bound counts lines, never batches.
#ifndef LINEFUNNEL_UTILS_LINE_STREAM_H_
#define LINEFUNNEL_UTILS_LINE_STREAM_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/adaptive_spin.h"
#include "utils/lines.h"

namespace utils {

class LineStream {
 public:
  static constexpr std::size_t kCapacity = 100;
  static constexpr std::size_t kCacheLine = 64;

  explicit LineStream(std::size_t capacity = kCapacity);
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Waits while the stream holds too many lines for `batch` to fit, then
  // appends it and leaves `batch` empty, ready for reuse.
  // An empty batch is ignored. REQUIRES: the stream is open;
  // batch.size() <= capacity().
  void Send(LineBatch& batch);
  void Send(LineBatch&& batch) { Send(batch); }
  // Sends `batch` only if it fits at once.
  bool TrySend(LineBatch& batch);

  // Waits while the stream is open and empty. Replaces `batch` (whose lines
  // are done with) by the oldest waiting batch and returns true, or returns
  // false once closed and drained. Only one thread may receive.
  bool Receive(LineBatch& batch);

  // Like Receive, but the batch's lines still count as in the stream until
  // the receiver lets them go with Release: for a receiver that hands lines
  // out one at a time (processor::LineByLineReceiver).
  bool ReceiveHeld(LineBatch& batch);
  // `lines` of the batches taken by ReceiveHeld are out of the stream.
  void Release(std::size_t lines) { CountOut(lines); }

  // Work the receiving thread may do while it waits for lines, in small
  // steps: each call does one and returns whether there was one. Set it
  // before the first receive.
  void SetIdleWork(std::function<bool()> work) { idleWork_ = std::move(work); }

  // Ends the stream; waiting batches can still be received. Call once, after
  // every Send has returned.
  void Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  // Senders asleep waiting for room, and receivers asleep waiting for lines:
  // lets a test know that a side is blocked, rather than guess it from time.
  std::size_t SleepingSenders() const;
  std::size_t SleepingReceivers() const;

 private:
  // A place in the ring. Its turn says what it is waiting for: the batch of
  // position p is put in when turn == p, and taken out when turn == p + 1;
  // taking it out sets turn to p + ring size, the slot's next position.
  struct alignas(kCacheLine) Slot {
    std::atomic<std::uint64_t> turn{0};
    LineBatch batch;
  };
  static_assert(sizeof(Slot) == kCacheLine, "a hand-off should move one cache line");

  // Waits until `lines` more fit, then counts them in.
  void Admit(std::size_t lines);
  bool TryAdmit(std::size_t lines);
  // Puts an admitted batch into the next slot and leaves `batch` empty.
  void Publish(LineBatch& batch);
  // The slot of the oldest batch, waiting for it to be filled; nullptr once
  // the stream is closed and drained.
  Slot* WaitForFront();
  // The front slot is done with: its lines were counted out already.
  void ReleaseFront(Slot& slot);
  // `lines` are out of the stream; wakes senders that may fit now.
  void CountOut(std::size_t lines);
  bool Fits(std::size_t lines, std::memory_order order = std::memory_order_acquire) const;
  bool FrontReady(const Slot& slot, std::memory_order order = std::memory_order_acquire) const {
    return slot.turn.load(order) == head_ + 1;
  }

  const std::size_t capacity_;
  // More slots than batches can ever be in use (each holds at least one
  // line), so a sender that is let in always finds its slot free.
  const std::size_t ringMask_;
  std::unique_ptr<Slot[]> slots_;

  // Written by senders on every send.
  alignas(kCacheLine) std::atomic<std::uint64_t> admitted_{0};  // lines ever let in
  std::atomic<std::uint64_t> tail_{0};                           // next position to fill
  // Written by the receiver on every receive: lines ever taken out, and the
  // position of the oldest batch.
  alignas(kCacheLine) std::atomic<std::uint64_t> taken_{0};
  std::uint64_t head_ = 0;
  std::function<bool()> idleWork_;
  // Sleeping is rare, and goes through a mutex; on a hand-off each side only
  // reads whether the other has sleepers.
  static constexpr std::size_t kNoSleeper = SIZE_MAX;
  // The smallest batch a sleeping sender holds, or kNoSleeper.
  alignas(kCacheLine) std::atomic<std::size_t> smallestSleeper_{kNoSleeper};
  alignas(kCacheLine) std::atomic<int> sleepingReceivers_{0};
  std::atomic<bool> closed_{false};
  mutable std::mutex sleepMu_;
  std::condition_variable roomCv_;
  std::multiset<std::size_t> sleeperSizes_;  // of the sleeping senders' batches
  std::condition_variable linesCv_;
  alignas(kCacheLine) AdaptiveSpin senderSpin_;
};

}  // namespace utils

#endif  // LINEFUNNEL_UTILS_LINE_STREAM_H_
