#include "utils/reader_pool.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "utils/file_reader.h"

namespace utils {

unsigned ReaderPool::DefaultThreads() {
  // One core stays with the consumer; readers beyond the free cores only
  // fight over them.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores - 1, 1u, 8u);
}

ReaderPool::ReaderPool(LineStream& linesCh, WaitGroup& wg, unsigned threads, ThreadStarter startThread)
    : linesCh_(linesCh), wg_(wg) {
  const std::size_t limit = platform::OpenFileLimit();
  const std::size_t reserve = std::min(kReservedDescriptors, limit / 2);
  maxHeld_ = std::max<std::size_t>(1, limit - reserve);

  // Readers first: one reader alone can do all the work, the opener cannot.
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    platform::StartedThread started = startThread([this] { Work(); });
    if (!started.error.empty()) {
      if (threads_.empty()) error_ = started.error;
      break;
    }
    threads_.push_back(started.handle);
  }
  if (threads_.empty()) return;

  {
    std::lock_guard lock(mu_);
    openerRuns_ = true;
  }
  platform::StartedThread opener = startThread([this] { Open(); });
  if (opener.error.empty()) {
    opener_ = opener.handle;
    hasOpener_ = true;
  } else {
    {
      std::lock_guard lock(mu_);
      openerRuns_ = false;
    }
    changed_.notify_all();
  }
}

ReaderPool::~ReaderPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (hasOpener_) platform::JoinThread(opener_);
  for (std::uintptr_t thread : threads_) platform::JoinThread(thread);
}

void ReaderPool::Start(std::string filename) {
  {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(filename));
  }
  changed_.notify_all();
}

bool ReaderPool::MayOpen() const {
  if (held_ >= maxHeld_) return false;
  // After a failure for want of a descriptor, only a closed file (or holding
  // none at all) makes another try worthwhile.
  return !blocked_ || closes_ != blockedAt_ || held_ == 0;
}

bool ReaderPool::OpenQueued(std::unique_lock<std::mutex>& lock, OpenedFile& opened) {
  std::string filename = std::move(queued_.front());
  queued_.pop_front();
  ++held_;
  const std::uint64_t closesBefore = closes_;
  lock.unlock();
  platform::OpenedFile file = OpenInputFile(filename);
  lock.lock();
  if (file.handle >= 0) {
    blocked_ = false;
    opened = {std::move(filename), std::move(file)};
    return true;
  }
  --held_;
  changed_.notify_all();  // the reservation is free again
  // Another descriptor of the program's own may come free: wait for it
  // rather than lose the file. Report the failure only when the pool holds
  // nothing that could close.
  if (file.outOfDescriptors && (closes_ != closesBefore || held_ > 0)) {
    queued_.push_front(std::move(filename));
    blocked_ = true;
    blockedAt_ = closesBefore;
    return false;
  }
  opened = {std::move(filename), std::move(file)};
  return true;
}

void ReaderPool::FileClosed() {
  bool wake;
  {
    std::lock_guard lock(mu_);
    // Only a thread waiting to open can care; most closes need no wake-up.
    wake = blocked_ || held_ == maxHeld_;
    --held_;
    ++closes_;
  }
  if (wake) changed_.notify_all();
}

void ReaderPool::Open() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] {
      return queued_.empty() ? stopping_ : opened_.size() < kOpenedAhead && MayOpen();
    });
    if (queued_.empty()) break;  // stopping, and nothing left to open
    OpenedFile file;
    if (!OpenQueued(lock, file)) continue;
    opened_.push_back(std::move(file));
    changed_.notify_all();
  }
  openerDone_ = true;
  changed_.notify_all();
}

bool ReaderPool::NextFile(OpenedFile& next, bool wait) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!opened_.empty()) {
      next = std::move(opened_.front());
      opened_.pop_front();
      // Wake the opener, which waits while the queue is full, only once a
      // quarter of it is gone: it then opens a run of files instead of one
      // per wake-up, and the queue never runs dry while it wakes.
      const bool lowWater = opened_.size() == kOpenedAhead * 3 / 4;
      lock.unlock();
      if (lowWater) changed_.notify_all();
      return true;
    }
    if (!openerRuns_ && !queued_.empty() && MayOpen()) {
      if (OpenQueued(lock, next)) return true;
      continue;
    }
    if (!wait) return false;
    if (stopping_ && queued_.empty() && (openerDone_ || !openerRuns_)) return false;
    changed_.wait(lock);
  }
}

void ReaderPool::Work() {
  // This thread's lines go out in the order it reads them, and a file never
  // changes threads, so each file's lines keep their order in the stream.
  BatchSender out(linesCh_, wg_);
  struct Reading {
    std::unique_ptr<FileReader> reader;
    bool holdsDescriptor;
  };
  std::deque<Reading> open;
  OpenedFile next;
  auto take = [&] {
    const bool holdsDescriptor = next.file.handle >= 0;
    open.push_back({std::make_unique<FileReader>(std::move(next.filename), std::move(next.file), &board_),
                    holdsDescriptor});
  };
  for (;;) {
    while (open.size() < kFilesPerThread && NextFile(next, false)) take();
    if (open.empty()) {
      // Nothing left to read here: let the gathered lines go before waiting.
      out.Flush();
      if (!NextFile(next, true)) return;
      take();
    }
    Reading reading = std::move(open.front());
    open.pop_front();
    if (reading.reader->ReadTurn(out, kLinesPerTurn)) {
      open.push_back(std::move(reading));
    } else {
      reading.reader.reset();  // closes the file before the task counts as finished
      if (reading.holdsDescriptor) FileClosed();
      out.TaskFinished();
    }
  }
}

}  // namespace utils
