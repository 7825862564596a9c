// Splits an open file into lines. One buffer at a time, starting small and
// doubling while the file keeps filling it, never beyond 64 KiB. Lines are
// views into that buffer; when it has to be refilled while lines still point
// into it, the scanner moves on to a fresh buffer instead of overwriting it.
#ifndef LINEFUNNEL_UTILS_LINE_SCANNER_H_
#define LINEFUNNEL_UTILS_LINE_SCANNER_H_

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "utils/line_stream.h"

// A read of a file's next bytes into a buffer of their own. The scanner runs
// it when it needs those bytes; until then a thread that would otherwise only
// wait may run it instead (see ReadAheadBoard).
class ReadAheadJob {
 public:
  // Runs the read unless it has been run or is running; returns whether
  // this call ran it.
  bool TryRun();

 private:
  friend class LineScanner;
  enum State { kPending, kRunning, kAwaited, kDone };
  // Polls before sleeping: a read from the page cache takes microseconds.
  static constexpr int kPolls = 512;

  // Returns once the read is done, running it here if no one has started it.
  void Finish();
  // Withdraws the read if no one has started it, else waits for it to end.
  void Cancel();
  // Waits for the thread running the read.
  void AwaitDone();

  std::atomic<int> state_{kPending};
  int handle_ = -1;
  Chunk chunk_;
  std::size_t carried_ = 0;  // bytes of an unfinished line moved in ahead of the read
  std::size_t end_ = 0;
  bool atEof_ = false;
  std::string error_;
};

// Read-ahead jobs offered to threads that would otherwise wait. Keeps the
// latest few: a job left off is simply run later by its own scanner.
class ReadAheadBoard {
 public:
  void Post(std::shared_ptr<ReadAheadJob> job);
  // Runs one job from the board; false when there was none to run.
  bool RunOne();

 private:
  static constexpr std::size_t kMaxJobs = 64;
  std::atomic<std::size_t> posted_{0};  // jobs_.size(), read without the lock
  std::mutex mu_;
  std::deque<std::shared_ptr<ReadAheadJob>> jobs_;
};

class LineScanner {
 public:
  static constexpr std::size_t kInitialBuffer = 4 * 1024;
  static constexpr std::size_t kMaxBuffer = 64 * 1024;
  // The buffer must also hold the line feed.
  static constexpr std::size_t kMaxLine = kMaxBuffer - 1;

  enum class Status { kLine, kEnd, kError };

  // Reads from `handle`, which the caller keeps open while scanning.
  // `sizeHint`, the file's size if known, saves growing the buffer step by
  // step for a file that needs a larger one.
  // With a `board`, the scanner offers each read ahead of its needs there.
  explicit LineScanner(int handle, std::size_t sizeHint = 0, ReadAheadBoard* board = nullptr)
      : handle_(handle), sizeHint_(sizeHint), board_(board) {}
  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;
  ~LineScanner() { Stop(); }

  // The next whole lines, at most `maxLines` (at least 1): `text` holds them
  // as they lie in the file, each with its line feed except a last line
  // that has none, and `lineCount` says how many. On kLine, `text` lies in
  // chunk() and stays valid while that chunk is held. On kError, error()
  // tells why; the scan is over.
  Status NextLines(std::size_t maxLines, std::string_view& text, std::size_t& lineCount);

  // The next line, without its line feed and without one carriage return
  // directly before it. Bytes are otherwise untouched.
  Status Next(std::string_view& line);

  // Reads the next part of the file while earlier lines are still being
  // handed on, so the read need not wait until they are all gone: into
  // the buffer's free end, or else into the next buffer (the current one
  // then ends at its last line feed). Returns false when there is nothing
  // to read ahead now, which includes a read already offered on the board:
  // that one is left to threads with nothing else to do.
  bool ReadAhead();

  // Ends all reading: a read ahead offered to other threads is withdrawn or
  // waited for, so the caller may close the file.
  void Stop();

  // The buffer the last lines lie in; changes only inside NextLines.
  const Chunk& chunk() const { return buffer_; }
  const std::string& error() const { return error_; }
  std::size_t bufferSize() const { return buffer_.size; }

 private:
  // Makes room at the end of the buffer; false when a line is too long.
  bool MakeRoom();
  // Moves the unfinished line at the end of the full buffer into a fresh
  // one and sets up the read that fills the rest; false when one line
  // fills the buffer.
  bool PrepareReadAhead();
  // Offers the next read ahead on the board, when there is one to make.
  void OfferReadAhead();

  int handle_;
  std::size_t sizeHint_;
  Chunk buffer_;
  std::size_t begin_ = 0;  // start of the bytes not yet returned
  std::size_t end_ = 0;    // end of the bytes read
  std::size_t searched_ = 0;  // bytes before this hold no line feed
  bool atEof_ = false;
  std::string error_;
  std::string pendingError_;  // met reading ahead; reported after the lines before it
  ReadAheadBoard* board_;
  // The buffer read ahead, taken over once the current one is used up.
  std::shared_ptr<ReadAheadJob> ahead_;
};

#endif  // LINEFUNNEL_UTILS_LINE_SCANNER_H_
