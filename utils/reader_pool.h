// Runs the reader tasks, one per file, on a few threads. Each thread keeps a
// handful of files open and reads them in turns, so lines of many files
// interleave while threads and open files stay bounded however large the tree.
#ifndef LINEFUNNEL_UTILS_READER_POOL_H_
#define LINEFUNNEL_UTILS_READER_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/line_stream.h"
#include "utils/wait_group.h"

namespace utils {

class ReaderPool {
 public:
  // Files each thread reads in turns.
  static constexpr std::size_t kFilesPerThread = 8;
  // Lines a file gets per turn: about ten batches, so turns stay cheap.
  static constexpr std::size_t kLinesPerTurn = 1024;

  // The thread count the benchmark favours for this machine.
  static unsigned DefaultThreads();

  ReaderPool(LineStream& linesCh, WaitGroup& wg, unsigned threads = DefaultThreads());
  // Waits for every started task to finish; the stream must be drained meanwhile.
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // Starts the reader task for `filename`. REQUIRES: the caller has added one
  // to the completion counter for it.
  void Start(std::string filename);

 private:
  void Work();
  // Blocks for the next file to open; false when the pool shuts down.
  bool NextFile(std::string& filename, bool wait);

  LineStream& linesCh_;
  WaitGroup& wg_;
  std::mutex mu_;
  std::condition_variable filesQueued_;
  std::deque<std::string> queued_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace utils

#endif  // LINEFUNNEL_UTILS_READER_POOL_H_
