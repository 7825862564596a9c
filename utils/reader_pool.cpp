#include "utils/reader_pool.h"

#include <algorithm>
#include <memory>

#include "utils/file_reader.h"

namespace utils {

unsigned ReaderPool::DefaultThreads() {
  // One core stays with the consumer; readers beyond the free cores only
  // fight over them.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores - 1, 1u, 8u);
}

ReaderPool::ReaderPool(LineStream& linesCh, WaitGroup& wg, unsigned threads)
    : linesCh_(linesCh), wg_(wg), opener_([this] { Open(); }) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

ReaderPool::~ReaderPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  opener_.join();
  for (std::thread& thread : threads_) thread.join();
}

void ReaderPool::Start(std::string filename) {
  {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(filename));
  }
  changed_.notify_all();
}

void ReaderPool::Open() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] {
      return queued_.empty() ? stopping_ : opened_.size() < kOpenedAhead;
    });
    if (queued_.empty()) break;  // stopping, and nothing left to open
    std::string filename = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    platform::OpenedFile file = OpenInputFile(filename);
    lock.lock();
    opened_.push_back({std::move(filename), std::move(file)});
    changed_.notify_all();
  }
  openerDone_ = true;
  changed_.notify_all();
}

bool ReaderPool::NextFile(OpenedFile& next, bool wait) {
  std::unique_lock lock(mu_);
  if (wait) changed_.wait(lock, [this] { return !opened_.empty() || openerDone_; });
  if (opened_.empty()) return false;
  next = std::move(opened_.front());
  opened_.pop_front();
  // Wake the opener, which waits while the queue is full, only once a
  // quarter of it is gone: it then opens a run of files instead of one per
  // wake-up, and the queue never runs dry while it wakes.
  const bool lowWater = opened_.size() == kOpenedAhead * 3 / 4;
  lock.unlock();
  if (lowWater) changed_.notify_all();
  return true;
}

void ReaderPool::Work() {
  // This thread's lines go out in the order it reads them, and a file never
  // changes threads, so each file's lines keep their order in the stream.
  BatchSender out(linesCh_, wg_);
  std::deque<std::unique_ptr<FileReader>> open;
  OpenedFile next;
  auto take = [&] {
    open.push_back(std::make_unique<FileReader>(std::move(next.filename), std::move(next.file), &board_));
  };
  for (;;) {
    while (open.size() < kFilesPerThread && NextFile(next, false)) take();
    if (open.empty()) {
      // Nothing left to read here: let the gathered lines go before waiting.
      out.Flush();
      if (!NextFile(next, true)) return;
      take();
    }
    std::unique_ptr<FileReader> reader = std::move(open.front());
    open.pop_front();
    if (reader->ReadTurn(out, kLinesPerTurn)) {
      open.push_back(std::move(reader));
    } else {
      reader.reset();  // closes the file before the task counts as finished
      out.TaskFinished();
    }
  }
}

}  // namespace utils
