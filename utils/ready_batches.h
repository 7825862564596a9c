// Ready batches: a reader thread's full batches that found no room in the
// line stream, kept in order until whichever thread finds room first sends
// them: the reader itself, or the consumer when it has no lines. So while a
// reader is in a read, the consumer need not wait for it: it sends the
// lines the reader split before the read. The stream's bound is untouched:
// a batch counts as in the stream only once it is sent.
#ifndef LINEFUNNEL_UTILS_READY_BATCHES_H_
#define LINEFUNNEL_UTILS_READY_BATCHES_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "utils/line_stream.h"
#include "utils/lines.h"

namespace utils {

// One reader thread's queue. Only that thread adds; any thread sends, one
// at a time, so batches enter the stream in the order they were added.
class ReadyBatches {
 public:
  // A 64 KiB buffer of short lines makes about seven full batches: enough
  // to feed the consumer through the reader's next read.
  static constexpr std::size_t kMaxBatches = 8;
  // Bytes of chunks the waiting batches may hold alive, for long lines.
  static constexpr std::size_t kMaxChunkBytes = 256 * 1024;

  explicit ReadyBatches(LineStream& linesCh) : linesCh_(linesCh) {}
  ReadyBatches(const ReadyBatches&) = delete;
  ReadyBatches& operator=(const ReadyBatches&) = delete;

  // Whether no batch is waiting. Adding thread only. Once true, every batch
  // added is in the stream, so that thread may send directly.
  bool empty() const { return sent_.load(std::memory_order_acquire) == added_.load(std::memory_order_relaxed); }
  // Whether Add must wait. Adding thread only.
  bool full() const;

  // Takes over `batch`'s lines, leaving it empty. Adding thread only.
  // REQUIRES: !full(), !batch.empty().
  void Add(LineBatch& batch);

  // Sends the oldest waiting batches while they fit at once; any thread.
  // Returns whether it sent one. Gives way, sending nothing, while another
  // thread is sending from this queue.
  bool SendSome();
  // Sends every waiting batch, waiting for room as needed. Adding thread only.
  void SendAll();
  // Sends the oldest waiting batch, waiting for room. Adding thread only.
  // REQUIRES: !empty().
  void SendOldest();

 private:
  bool TryLock() { return !sending_.exchange(true, std::memory_order_acquire); }
  void Lock();
  void Unlock() { sending_.store(false, std::memory_order_release); }
  // Sends the oldest, the lock held: waiting for room, or only if it fits.
  bool SendFront(bool wait);

  LineStream& linesCh_;
  std::array<LineBatch, kMaxBatches> batches_;
  std::array<std::size_t, kMaxBatches> chunkBytes_{};  // the adding thread's record
  std::atomic<std::uint64_t> added_{0};                // written by the adding thread only
  alignas(LineStream::kCacheLine) std::atomic<std::uint64_t> sent_{0};
  std::atomic<bool> sending_{false};
};

}  // namespace utils

#endif  // LINEFUNNEL_UTILS_READY_BATCHES_H_
