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
    : linesCh_(linesCh), wg_(wg) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

ReaderPool::~ReaderPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  filesQueued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void ReaderPool::Start(std::string filename) {
  {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(filename));
  }
  filesQueued_.notify_one();
}

bool ReaderPool::NextFile(std::string& filename, bool wait) {
  std::unique_lock lock(mu_);
  if (wait) filesQueued_.wait(lock, [this] { return !queued_.empty() || stopping_; });
  if (queued_.empty()) return false;
  filename = std::move(queued_.front());
  queued_.pop_front();
  return true;
}

void ReaderPool::Work() {
  // This thread's lines go out in the order it reads them, and a file never
  // changes threads, so each file's lines keep their order in the stream.
  BatchSender out(linesCh_, wg_);
  std::deque<std::unique_ptr<FileReader>> open;
  std::string filename;
  for (;;) {
    while (open.size() < kFilesPerThread && NextFile(filename, false)) {
      open.push_back(std::make_unique<FileReader>(std::move(filename)));
    }
    if (open.empty()) {
      // Nothing left to read here: let the gathered lines go before waiting.
      out.Flush();
      if (!NextFile(filename, true)) return;
      open.push_back(std::make_unique<FileReader>(std::move(filename)));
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
