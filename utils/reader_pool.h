// Runs the reader tasks, one per file, on a few threads. Each thread keeps a
// handful of files open and reads them in turns, so lines of many files
// interleave while threads and open files stay bounded however large the tree.
// One more thread opens the next files ahead of the readers: with many small
// files, opening them is most of the work.
#ifndef LINEFUNNEL_UTILS_READER_POOL_H_
#define LINEFUNNEL_UTILS_READER_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/line_scanner.h"
#include "utils/line_stream.h"
#include "utils/platform.h"
#include "utils/wait_group.h"

namespace utils {

class ReaderPool {
 public:
  // Files each thread reads in turns.
  static constexpr std::size_t kFilesPerThread = 8;
  // Lines a file gets per turn: about ten batches, so turns stay cheap.
  static constexpr std::size_t kLinesPerTurn = 1024;
  // Files opened ahead of the readers.
  static constexpr std::size_t kOpenedAhead = 64;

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

  // Reads ahead for one of the readers; for a thread that would otherwise
  // wait for them. Returns false when there was nothing to read.
  bool HelpReadAhead() { return board_.RunOne(); }

 private:
  struct OpenedFile {
    std::string filename;
    platform::OpenedFile file;
  };

  void Open();
  void Work();
  // The next opened file, waiting for one if `wait`; false when there is
  // none (and, when waiting, the pool shuts down).
  bool NextFile(OpenedFile& next, bool wait);

  LineStream& linesCh_;
  WaitGroup& wg_;
  ReadAheadBoard board_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;  // to open
  std::deque<OpenedFile> opened_;   // to read
  bool stopping_ = false;
  bool openerDone_ = false;
  std::thread opener_;
  std::vector<std::thread> threads_;
};

}  // namespace utils

#endif  // LINEFUNNEL_UTILS_READER_POOL_H_
