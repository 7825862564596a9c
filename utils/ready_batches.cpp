// Ready batches: full batches waiting for room, sent by whoever finds it.
#include "utils/ready_batches.h"

#include "utils/cpu.h"

namespace utils {

bool ReadyBatches::full() const {
  const std::uint64_t sent = sent_.load(std::memory_order_acquire);
  const std::uint64_t added = added_.load(std::memory_order_relaxed);
  if (added - sent == kMaxBatches) return true;
  std::size_t bytes = 0;
  for (std::uint64_t i = sent; i < added; ++i) bytes += chunkBytes_[i % kMaxBatches];
  return bytes >= kMaxChunkBytes;
}

void ReadyBatches::Add(LineBatch& batch) {
  const std::uint64_t added = added_.load(std::memory_order_relaxed);
  const std::size_t slot = added % kMaxBatches;
  // Sent batches leave an empty one behind, with its memory kept.
  std::swap(batches_[slot], batch);
  chunkBytes_[slot] = batches_[slot].chunkBytes();
  added_.store(added + 1, std::memory_order_release);
}

void ReadyBatches::Lock() {
  // Held by another thread only for sends that do not wait.
  while (!TryLock()) cpu::Relax();
}

bool ReadyBatches::SendFront(bool wait) {
  const std::uint64_t sent = sent_.load(std::memory_order_relaxed);
  LineBatch& batch = batches_[sent % kMaxBatches];
  if (wait) {
    linesCh_.Send(batch);
  } else if (!linesCh_.TrySend(batch)) {
    return false;
  }
  sent_.store(sent + 1, std::memory_order_release);
  return true;
}

bool ReadyBatches::SendSome() {
  if (sent_.load(std::memory_order_relaxed) == added_.load(std::memory_order_acquire)) return false;
  if (!TryLock()) return false;
  bool any = false;
  while (sent_.load(std::memory_order_relaxed) != added_.load(std::memory_order_acquire) && SendFront(false)) {
    any = true;
  }
  Unlock();
  return any;
}

void ReadyBatches::SendOldest() {
  Lock();
  if (!empty()) SendFront(true);
  Unlock();
}

void ReadyBatches::SendAll() {
  Lock();
  while (!empty()) SendFront(true);
  Unlock();
}

}  // namespace utils
