// The line stream: the bounded ring of line batches between readers and consumer.
#include "utils/line_stream.h"

#include <bit>
#include <mutex>

#include "utils/cpu.h"

namespace utils {

LineStream::LineStream(std::size_t capacity)
    : capacity_(capacity),
      ringMask_(std::bit_ceil(capacity + 2) - 1),
      slots_(new Slot[ringMask_ + 1]) {
  for (std::size_t i = 0; i <= ringMask_; ++i) slots_[i].turn.store(i, std::memory_order_relaxed);
}

bool LineStream::Fits(std::size_t lines, std::memory_order order) const {
  return admitted_.load(std::memory_order_relaxed) + lines <= taken_.load(order) + capacity_;
}

bool LineStream::TryAdmit(std::size_t lines) {
  std::uint64_t admitted = admitted_.load(std::memory_order_relaxed);
  while (admitted + lines <= taken_.load(std::memory_order_acquire) + capacity_) {
    if (admitted_.compare_exchange_weak(admitted, admitted + lines, std::memory_order_relaxed)) return true;
  }
  return false;
}

void LineStream::Admit(std::size_t lines) {
  while (!TryAdmit(lines)) {
    if (senderSpin_.Until([&] { return Fits(lines); })) continue;
    std::unique_lock lock(sleepMu_);
    const auto sleeper = sleeperSizes_.insert(lines);
    // Published before the last look, so a receiver that makes room for it
    // after that sees it and wakes it.
    smallestSleeper_.store(*sleeperSizes_.begin(), std::memory_order_seq_cst);
    roomCv_.wait(lock, [&] { return Fits(lines, std::memory_order_seq_cst); });
    sleeperSizes_.erase(sleeper);
    smallestSleeper_.store(sleeperSizes_.empty() ? kNoSleeper : *sleeperSizes_.begin(),
                           std::memory_order_relaxed);
  }
}

void LineStream::Publish(LineBatch& batch) {
  const std::uint64_t position = tail_.fetch_add(1, std::memory_order_relaxed);
  Slot& slot = slots_[position & ringMask_];
  // Free already, unless the receiver is still swapping it out.
  while (slot.turn.load(std::memory_order_acquire) != position) cpu::Relax();
  std::swap(slot.batch, batch);
  slot.turn.store(position + 1, std::memory_order_seq_cst);
  if (sleepingReceivers_.load(std::memory_order_seq_cst) > 0) {
    std::lock_guard lock(sleepMu_);
    linesCv_.notify_one();
  }
}

void LineStream::Send(LineBatch& batch) {
  if (batch.empty()) return;
  Admit(batch.size());
  Publish(batch);
}

bool LineStream::TrySend(LineBatch& batch) {
  if (batch.empty()) return true;
  if (!TryAdmit(batch.size())) return false;
  Publish(batch);
  return true;
}

LineStream::Slot* LineStream::WaitForFront() {
  Slot& slot = slots_[head_ & ringMask_];
  auto readyOrClosed = [&] { return FrontReady(slot) || closed_.load(std::memory_order_acquire); };
  if (idleWork_) {
    while (!readyOrClosed() && idleWork_()) {
    }
  }
  if (!readyOrClosed() && !YieldingPoll::Until(readyOrClosed)) {
    std::unique_lock lock(sleepMu_);
    sleepingReceivers_.fetch_add(1, std::memory_order_seq_cst);
    linesCv_.wait(lock, [&] {
      return FrontReady(slot, std::memory_order_seq_cst) || closed_.load(std::memory_order_seq_cst);
    });
    sleepingReceivers_.fetch_sub(1, std::memory_order_relaxed);
  }
  // Once closed, every batch is in: not ready means drained.
  return FrontReady(slot) ? &slot : nullptr;
}

void LineStream::ReleaseFront(Slot& slot) {
  slot.turn.store(head_ + ringMask_ + 1, std::memory_order_release);
  ++head_;
}

void LineStream::CountOut(std::size_t lines) {
  taken_.store(taken_.load(std::memory_order_relaxed) + lines, std::memory_order_seq_cst);
  // Only once a sleeper fits: a batch can wait for many lines taken one by
  // one, and a wake-up per line would cost a system call each.
  const std::size_t smallest = smallestSleeper_.load(std::memory_order_seq_cst);
  if (smallest != kNoSleeper && Fits(smallest)) {
    // Several senders may wait for different amounts of room.
    std::lock_guard lock(sleepMu_);
    roomCv_.notify_all();
  }
}

bool LineStream::Receive(LineBatch& batch) {
  if (!ReceiveHeld(batch)) return false;
  CountOut(batch.size());
  return true;
}

bool LineStream::ReceiveHeld(LineBatch& batch) {
  batch.Clear();  // may free chunks: before taking the next batch
  Slot* slot = WaitForFront();
  if (slot == nullptr) return false;
  std::swap(slot->batch, batch);
  ReleaseFront(*slot);
  return true;
}

std::size_t LineStream::SleepingSenders() const {
  std::lock_guard lock(sleepMu_);
  return sleeperSizes_.size();
}

std::size_t LineStream::SleepingReceivers() const {
  std::lock_guard lock(sleepMu_);
  return static_cast<std::size_t>(sleepingReceivers_.load(std::memory_order_relaxed));
}

void LineStream::Close() {
  closed_.store(true, std::memory_order_seq_cst);
  std::lock_guard lock(sleepMu_);
  linesCv_.notify_all();
}

}  // namespace utils
