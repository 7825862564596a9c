// The line stream: a bounded first-in-first-out queue of lines between many
// reader threads and one consumer. Lines travel in batches so that a hand-off
// costs one lock and at most one wake-up per batch rather than per line; the
// bound counts lines, never batches.
#ifndef LINEFUNNEL_UTILS_LINE_STREAM_H_
#define LINEFUNNEL_UTILS_LINE_STREAM_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Bytes that lines point into. Shared, so a reader hands lines on without
// copying them and moves on to a fresh buffer.
struct Chunk {
  std::shared_ptr<char[]> bytes;
  std::size_t size = 0;

  char* data() const { return bytes.get(); }
};

// A chunk of `size` bytes, left uninitialised.
Chunk NewChunk(std::size_t size);

// Lines that lie back to back in one chunk, separated only by their line
// endings: `text` spans them all, so a consumer can scan it in one sweep.
// Line endings are white space, so words never run across them.
struct LineRun {
  std::string_view text;
  std::uint32_t firstLine = 0;  // index into LineBatch::lines()
  std::uint32_t lineCount = 0;
};

class LineBatch {
 public:
  // Adds a line lying inside `chunk`. The batch keeps the chunk alive.
  void Add(std::string_view line, const Chunk& chunk);
  // Adds a copy of `line`; for producers without chunks of their own.
  void AddCopy(std::string_view line);

  // Empties the batch but keeps its memory for the next use.
  void Clear();

  std::size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  // Bytes of the chunks this batch holds alive.
  std::size_t chunkBytes() const { return chunkBytes_; }

  std::span<const std::string_view> lines() const { return lines_; }
  std::span<const LineRun> runs() const { return runs_; }
  // The lines of `run`.
  std::span<const std::string_view> lines(const LineRun& run) const {
    return std::span(lines_).subspan(run.firstLine, run.lineCount);
  }

 private:
  std::vector<std::string_view> lines_;
  std::vector<LineRun> runs_;
  std::vector<std::shared_ptr<char[]>> chunks_;
  std::size_t chunkBytes_ = 0;
};

class LineStream {
 public:
  static constexpr std::size_t kCapacity = 100;

  explicit LineStream(std::size_t capacity = kCapacity) : capacity_(capacity) {}
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Waits while the stream holds too many lines for `batch` to fit, then
  // appends it and leaves `batch` empty, ready for reuse.
  // REQUIRES: the stream is open; batch.size() <= capacity().
  void Send(LineBatch& batch);
  void Send(LineBatch&& batch) { Send(batch); }

  // Waits while the stream is open and empty. Replaces `batch` (whose lines
  // are done with) by the oldest waiting batch and returns true, or returns
  // false once closed and drained.
  bool Receive(LineBatch& batch);

  // Like Receive, but takes a single line, copied into `line`; for consumers
  // that handle one line at a time. Use one kind of receive per stream.
  bool ReceiveLine(std::string& line);

  // Ends the stream; waiting batches can still be received. Call once.
  void Close();

 private:
  template <typename Ready>
  void SpinBriefly(Ready ready);

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<LineBatch> batches_;
  // Emptied batches handed back by the consumer, so senders need not
  // allocate afresh for every batch.
  std::vector<LineBatch> spare_;
  std::size_t waitingLines_ = 0;
  std::size_t frontLinesTaken_ = 0;  // by ReceiveLine, from batches_.front()
  bool closed_ = false;
  // Unlocked copies of waitingLines_ and closed_, polled while spinning.
  std::atomic<std::size_t> waitingHint_{0};
  std::atomic<bool> closedHint_{false};
};

#endif  // LINEFUNNEL_UTILS_LINE_STREAM_H_
