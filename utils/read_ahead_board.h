// Reads ahead offered to threads that would otherwise only wait: a reader
// thread that waits for room in the stream, the consumer that waits for
// lines. The scanners hand their reads out; the board runs them wherever a
// thread has time, and the scanner's own thread when no one else came first.
#ifndef LINEFUNNEL_UTILS_READ_AHEAD_BOARD_H_
#define LINEFUNNEL_UTILS_READ_AHEAD_BOARD_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "utils/line_scanner.h"

namespace utils {

// A scanner's read, offered to other threads. Any thread may run it; the
// scanner's own thread finishes or withdraws it.
class ReadAheadJob {
 public:
  explicit ReadAheadJob(LineScanner::Read read) : read_(std::move(read)) {}

  // Runs the read unless it has been run or is running; returns whether
  // this call ran it.
  bool TryRun();
  // The read, done: run here if no one has started it, else waited for.
  LineScanner::Read Finish();
  // Withdraws the read if no one has started it, else waits for it to end,
  // so that the file may be closed.
  void Cancel();

 private:
  enum State { kPending, kRunning, kAwaited, kDone };
  // Polls before sleeping: a read from the page cache takes microseconds.
  static constexpr int kPolls = 512;

  // Waits for the thread running the read.
  void AwaitDone();

  std::atomic<int> state_{kPending};
  // For a sleeping Finish or Cancel. Not std::atomic::wait: where the
  // system has no futex (the Windows build), libstdc++ 12 notifies without
  // its lock, and a wake-up that falls between its waiter's last look and
  // its sleep is lost for good.
  std::mutex mu_;
  std::condition_variable doneCv_;
  LineScanner::Read read_;
};

// Keeps the latest few jobs: a job left off is simply run later by its own
// scanner's thread.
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

// A scanner whose reads ahead go on a board: each read the scanner can make
// ahead is offered there as soon as it can, and taken back when the scanner
// needs its bytes.
class BoardedScanner {
 public:
  // Neither `scanner` nor `board` (nullptr: no offers) is owned.
  BoardedScanner(LineScanner& scanner, ReadAheadBoard* board) : scanner_(scanner), board_(board) {}
  BoardedScanner(const BoardedScanner&) = delete;
  BoardedScanner& operator=(const BoardedScanner&) = delete;
  ~BoardedScanner() { Withdraw(); }

  // As LineScanner::NextLines; never kAwaitRead.
  LineScanner::Status NextLines(std::size_t maxLines, std::string_view& text, std::size_t& lineCount);

  // Withdraws the read on offer, or waits for the thread running it, so the
  // caller may close the file.
  void Withdraw();

 private:
  LineScanner& scanner_;
  ReadAheadBoard* board_;
  std::shared_ptr<ReadAheadJob> offered_;
};

}  // namespace utils

#endif  // LINEFUNNEL_UTILS_READ_AHEAD_BOARD_H_
