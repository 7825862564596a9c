// Offered reads: a scanner's pending reads, offered to threads that would
// otherwise only wait (a reader thread waiting for room in the stream, the
// consumer waiting for lines). Whoever has time first runs one; the
// scanner's own thread runs it when no one else came first.
#ifndef LINEFUNNEL_UTILS_OFFERED_READS_H_
#define LINEFUNNEL_UTILS_OFFERED_READS_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "utils/line_scanner.h"

namespace utils {

// One scanner's pending read, offered to other threads. Any thread may run
// it; the scanner's own thread finishes or withdraws it.
class OfferedRead {
 public:
  explicit OfferedRead(LineScanner::PendingRead read) : read_(std::move(read)) {}

  // Runs the read unless it has been run or is running; returns whether
  // this call ran it.
  bool TryRun();
  // The read, done: run here if no one has started it, else waited for.
  LineScanner::PendingRead Finish();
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
  LineScanner::PendingRead read_;
};

// The reads on offer. Keeps the latest few: a read left off is simply run
// later by its own scanner's thread.
class OfferedReads {
 public:
  void Post(std::shared_ptr<OfferedRead> read);
  // Runs one read on offer; false when there was none to run.
  bool RunOne();

 private:
  static constexpr std::size_t kMaxOffered = 64;
  std::atomic<std::size_t> posted_{0};  // reads_.size(), read without the lock
  std::mutex mu_;
  std::deque<std::shared_ptr<OfferedRead>> reads_;
};

// A scanner that offers its pending reads: each read the scanner can make
// early is offered as soon as it can, and taken back when the scanner needs
// its bytes.
class OfferingScanner {
 public:
  // Neither `scanner` nor `offers` (nullptr: no offers) is owned.
  OfferingScanner(LineScanner& scanner, OfferedReads* offers) : scanner_(scanner), offers_(offers) {}
  OfferingScanner(const OfferingScanner&) = delete;
  OfferingScanner& operator=(const OfferingScanner&) = delete;
  ~OfferingScanner() { Withdraw(); }

  // As LineScanner::NextLines; never kAwaitRead.
  LineScanner::Status NextLines(std::size_t maxLines, std::string_view& text, std::size_t& lineCount);

  // Withdraws the read on offer, or waits for the thread running it, so the
  // caller may close the file.
  void Withdraw();

 private:
  LineScanner& scanner_;
  OfferedReads* offers_;
  std::shared_ptr<OfferedRead> offered_;
};

}  // namespace utils

#endif  // LINEFUNNEL_UTILS_OFFERED_READS_H_
