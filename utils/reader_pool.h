// The reading side's threads: runs the reader tasks, one per open file, on
// a few threads, sends their lines into the line stream and closes the stream
// after the last line. Each thread keeps a handful of files open and reads
// them in turns, so lines of many files interleave while threads and open
// files stay bounded however large the tree. Which file comes next, and when
// it is opened, is the FileOpener's (utils/file_opener.h).
// Each thread ends as soon as there is nothing left for it to read, so that
// the consumer gets its slot back under a limit on threads. Limits of the
// system shrink the pool instead of failing the run: it starts as many
// threads as the system grants, readers first.
#ifndef LINEFUNNEL_UTILS_READER_POOL_H_
#define LINEFUNNEL_UTILS_READER_POOL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "utils/file_opener.h"
#include "utils/line_stream.h"
#include "utils/platform.h"
#include "utils/offered_reads.h"
#include "utils/ready_batches.h"

namespace utils {

class ReaderPool {
 public:
  // Files each thread reads in turns.
  static constexpr std::size_t kFilesPerThread = 8;
  // Lines a file gets per turn: about ten batches, so turns stay cheap.
  static constexpr std::size_t kLinesPerTurn = 1024;
  // The reader threads of a default pool: one fewer than the processors the
  // process may run on, at least one, at most kMaxDefaultThreads (why:
  // DefaultThreads in reader_pool.cpp).
  static constexpr unsigned kMaxDefaultThreads = 4;
  static unsigned DefaultThreads();

  using ThreadStarter = std::function<platform::StartedThread(std::function<void()>)>;

  // Reads every file of `files` into `linesCh` and closes it after the last
  // line of the last file (at once when there is none). Starts up to
  // `threads` reader threads and, when `opening` is kAhead, the opening
  // thread, by `startThread`, fewer where the system refuses more (without
  // the opening thread the readers open their own files). Each reader offers
  // its pending reads on `offers`, for any thread that would otherwise wait
  // (the receiving thread, when the driver wires it so) to run. Check
  // error() first: a pool that could not start even one reader thread reads
  // nothing and leaves the stream open.
  ReaderPool(LineStream& linesCh, OfferedReads& offers, std::vector<std::string> files,
             unsigned threads = DefaultThreads(),
             ThreadStarter startThread = platform::StartThread,
             FileOpener::Opening opening = FileOpener::Opening::kAhead);
  // Waits for the threads to end; the stream must be drained meanwhile.
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // Why not even one reader thread could start; empty when the pool runs.
  const std::string& error() const { return error_; }

  // One step of the readers' work for the receiving thread while it has no
  // lines (LineStream::SetIdleWork): sends ready batches that fit now, so
  // that it and the reader work at once, else runs a read on offer. Returns
  // whether there was any.
  bool HelpWhileWaiting();

  // Reader threads started, and whether the opening thread started beside them.
  unsigned threadCount() const { return static_cast<unsigned>(threads_.size()); }
  bool hasOpener() const { return hasOpener_; }

 private:
  class BatchSender;
  class ReaderTask;

  // One turn of a reader task: adds up to `maxLines` further lines of its
  // file to `out`. Returns false once the file is done: every line added,
  // any failure reported; the task is then ended, which closes the file.
  static bool ReadTurn(ReaderTask& task, BatchSender& out, std::size_t maxLines);
  // `count` reader tasks have sent their last line; the last of all closes
  // the stream.
  void TasksFinished(std::size_t count);
  // The body of a reader thread.
  void ReadFiles(ReadyBatches& ready);

  LineStream& linesCh_;
  std::atomic<std::size_t> unfinished_;  // reader tasks
  OfferedReads& offers_;
  FileOpener opener_;
  std::string error_;
  bool hasOpener_ = false;
  std::uintptr_t openerThread_ = 0;
  std::vector<std::uintptr_t> threads_;
  // One per reader thread; the list is complete before the first receive.
  std::vector<std::unique_ptr<ReadyBatches>> ready_;
};

}  // namespace utils

#endif  // LINEFUNNEL_UTILS_READER_POOL_H_
