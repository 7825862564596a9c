#include "utils/read_ahead_board.h"

#include "utils/cpu.h"

namespace utils {

bool ReadAheadJob::TryRun() {
  int expected = kPending;
  if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acquire)) return false;
  read_.Run();
  if (state_.exchange(kDone, std::memory_order_acq_rel) == kAwaited) {
    std::lock_guard lock(mu_);
    doneCv_.notify_all();
  }
  return true;
}

LineScanner::Read ReadAheadJob::Finish() {
  if (!TryRun()) AwaitDone();
  return std::move(read_);
}

void ReadAheadJob::Cancel() {
  int expected = kPending;
  if (!state_.compare_exchange_strong(expected, kDone, std::memory_order_acquire)) AwaitDone();
}

void ReadAheadJob::AwaitDone() {
  for (int i = 0; i < kPolls; ++i) {
    if (state_.load(std::memory_order_acquire) == kDone) return;
    cpu::Relax();
  }
  // Slow storage: sleep until the reading thread says it is done. Marked
  // under the lock, so its notice, given under the lock, comes after the sleep.
  std::unique_lock lock(mu_);
  int running = kRunning;
  state_.compare_exchange_strong(running, kAwaited, std::memory_order_acquire);
  doneCv_.wait(lock, [this] { return state_.load(std::memory_order_acquire) == kDone; });
}

void ReadAheadBoard::Post(std::shared_ptr<ReadAheadJob> job) {
  std::lock_guard lock(mu_);
  if (jobs_.size() == kMaxJobs) jobs_.pop_front();
  jobs_.push_back(std::move(job));
  posted_.store(jobs_.size(), std::memory_order_relaxed);
}

bool ReadAheadBoard::RunOne() {
  while (posted_.load(std::memory_order_relaxed) > 0) {
    std::shared_ptr<ReadAheadJob> job;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty()) return false;
      job = std::move(jobs_.back());  // the newest: its scanner comes to it last
      jobs_.pop_back();
      posted_.store(jobs_.size(), std::memory_order_relaxed);
    }
    if (job->TryRun()) return true;  // else its scanner ran it already
  }
  return false;
}

LineScanner::Status BoardedScanner::NextLines(std::size_t maxLines, std::string_view& text, std::size_t& lineCount) {
  for (;;) {
    const LineScanner::Status status = scanner_.NextLines(maxLines, text, lineCount);
    if (status == LineScanner::Status::kAwaitRead) {
      scanner_.TakeBack(offered_->Finish());
      offered_.reset();
      continue;
    }
    // Offered as soon as the buffer is full, so that the read can be done by
    // the time the lines before it are.
    if (status == LineScanner::Status::kLine && board_ != nullptr && offered_ == nullptr) {
      LineScanner::Read read;
      if (scanner_.HandOutRead(read)) {
        offered_ = std::make_shared<ReadAheadJob>(std::move(read));
        board_->Post(offered_);
      }
    }
    return status;
  }
}

void BoardedScanner::Withdraw() {
  if (offered_ == nullptr) return;
  offered_->Cancel();
  offered_.reset();
}

}  // namespace utils
