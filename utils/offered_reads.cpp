// Offered reads: pending reads run by whichever thread has time first.
#include "utils/offered_reads.h"

#include "utils/cpu.h"

namespace utils {

bool OfferedRead::TryRun() {
  int expected = kPending;
  if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acquire)) return false;
  read_.Run();
  if (state_.exchange(kDone, std::memory_order_acq_rel) == kAwaited) {
    std::lock_guard lock(mu_);
    doneCv_.notify_all();
  }
  return true;
}

LineScanner::PendingRead OfferedRead::Finish() {
  if (!TryRun()) AwaitDone();
  return std::move(read_);
}

void OfferedRead::Cancel() {
  int expected = kPending;
  if (!state_.compare_exchange_strong(expected, kDone, std::memory_order_acquire)) AwaitDone();
}

void OfferedRead::AwaitDone() {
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

void OfferedReads::Post(std::shared_ptr<OfferedRead> read) {
  std::lock_guard lock(mu_);
  if (reads_.size() == kMaxOffered) reads_.pop_front();
  reads_.push_back(std::move(read));
  posted_.store(reads_.size(), std::memory_order_relaxed);
}

bool OfferedReads::RunOne() {
  while (posted_.load(std::memory_order_relaxed) > 0) {
    std::shared_ptr<OfferedRead> read;
    {
      std::lock_guard lock(mu_);
      if (reads_.empty()) return false;
      read = std::move(reads_.back());  // the newest: its scanner comes to it last
      reads_.pop_back();
      posted_.store(reads_.size(), std::memory_order_relaxed);
    }
    if (read->TryRun()) return true;  // else its scanner ran it already
  }
  return false;
}

LineScanner::Status OfferingScanner::NextLines(std::size_t maxLines, std::string_view& text, std::size_t& lineCount) {
  for (;;) {
    const LineScanner::Status status = scanner_.NextLines(maxLines, text, lineCount);
    if (status == LineScanner::Status::kAwaitRead) {
      scanner_.TakeBack(offered_->Finish());
      offered_.reset();
      continue;
    }
    // Offered as soon as the buffer is full, so that the read can be done by
    // the time the lines before it are.
    if (status == LineScanner::Status::kLine && offers_ != nullptr && offered_ == nullptr) {
      LineScanner::PendingRead read;
      if (scanner_.HandOutRead(read)) {
        offered_ = std::make_shared<OfferedRead>(std::move(read));
        offers_->Post(offered_);
      }
    }
    return status;
  }
}

void OfferingScanner::Withdraw() {
  if (offered_ == nullptr) return;
  offered_->Cancel();
  offered_.reset();
}

}  // namespace utils
