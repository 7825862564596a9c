// The reading side: runs the reader tasks, one per file, on a few threads,
// sends their lines into the line stream and closes the stream after the
// last line. Each thread keeps a handful of files open and reads them in
// turns, so lines of many files interleave while threads and open files stay
// bounded however large the tree.
// One more thread opens the next files ahead of the readers: with many small
// files, opening them is most of the work. Each thread ends as soon as there
// is nothing left for it to open or read, so that the consumer gets its slot
// back under a limit on threads.
//
// Limits of the system shrink the pool instead of failing the run: it starts
// as many threads as the system grants (readers first; without the opener
// the readers open their files themselves), keeps open only as many files as
// the descriptor limit leaves room for beside those open already, and when
// opening fails for want of a descriptor it waits for one of its own files
// to close and tries again.
#ifndef LINEFUNNEL_UTILS_READER_POOL_H_
#define LINEFUNNEL_UTILS_READER_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "utils/line_stream.h"
#include "utils/platform.h"
#include "utils/read_ahead_board.h"

namespace utils {

// Opens a found file for reading, as platform::OpenRegularFile does, but
// refuses the file standard output writes to (see
// platform::PrepareStandardHandles): reading the program's own output would
// feed it back in without end.
platform::OpenedFile OpenInputFile(const std::string& filename);

class ReaderPool {
 public:
  // Files each thread reads in turns.
  static constexpr std::size_t kFilesPerThread = 8;
  // Lines a file gets per turn: about ten batches, so turns stay cheap.
  static constexpr std::size_t kLinesPerTurn = 1024;
  // Files opened ahead of the readers.
  static constexpr std::size_t kOpenedAhead = 64;
  // Bytes of a file the system is told ahead will be read; its own
  // read-ahead takes over from there.
  static constexpr std::size_t kHintedBytes = 4 * 1024 * 1024;
  // Every this many files opened, one is checked for whether it is read
  // from the disk or from memory, which decides on the hints.
  static constexpr std::uint64_t kProbeInterval = 64;
  // Descriptors left to the rest of the program beside those open when the
  // pool starts: the posting modes' sockets, certificate files and the
  // libraries libcurl loads. At most half of those free.
  static constexpr std::size_t kReservedDescriptors = 16;

  // Whether a thread of its own opens files ahead of the readers.
  enum class Opener { kAhead, kNone };

  // The thread count the benchmark favours for this machine.
  static unsigned DefaultThreads();

  using ThreadStarter = std::function<platform::StartedThread(std::function<void()>)>;

  // Reads every file of `files` into `linesCh` and closes it after the last
  // line of the last file (at once when there is none). Starts up to
  // `threads` reader threads and, unless `opener` is kNone, the opener, by
  // `startThread`, fewer where the system refuses more; reads the descriptor
  // limit and counts the descriptors open now. While it waits
  // for lines, the thread that receives from `linesCh` reads ahead for the
  // readers (the stream's idle work). Check error() first: a pool that could
  // not start even one reader thread reads nothing and leaves the stream open.
  ReaderPool(LineStream& linesCh, std::vector<std::string> files, unsigned threads = DefaultThreads(),
             ThreadStarter startThread = platform::StartThread, Opener opener = Opener::kAhead);
  // Waits for the threads to end; the stream must be drained meanwhile.
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // Why not even one reader thread could start; empty when the pool runs.
  const std::string& error() const { return error_; }

  // Reader threads running, and whether the opener runs beside them.
  unsigned threadCount() const { return static_cast<unsigned>(threads_.size()); }
  bool hasOpener() const { return hasOpener_; }

 private:
  struct OpenedFile {
    std::string filename;
    platform::OpenedFile file;
  };
  class BatchSender;
  class ReaderTask;

  // The body of one reader task: adds up to `maxLines` further lines of its
  // file to `out`. Returns false once the file is done: every line added,
  // any failure reported; the task is then ended, which closes the file.
  static bool ReadFileLines(ReaderTask& task, BatchSender& out, std::size_t maxLines);
  // Tells the system ahead which files will be read: larger ones when
  // opened, smaller ones when `takenUp` by a reader. REQUIRES: `file` is open.
  void HintReads(const platform::OpenedFile& file, bool takenUp);
  // `count` reader tasks have sent their last line; the last of all closes
  // the stream.
  void TasksFinished(std::size_t count);

  void Open();
  void Work();
  // The next file to read: one the opener opened, or without an opener, one
  // this thread opens. Waits for one if `wait`; false when there is none
  // (and, when waiting, none will come: every file is taken).
  bool NextFile(OpenedFile& next, bool wait);
  // Whether a queued file may be opened now. REQUIRES: mu_ held.
  bool MayOpen() const;
  // Opens the first queued file, letting go of `lock` meanwhile. Returns
  // false when there was no descriptor to spare: the file then stays queued.
  bool OpenQueued(std::unique_lock<std::mutex>& lock, OpenedFile& opened);
  // A reader closed a file that held a descriptor.
  void FileClosed();

  LineStream& linesCh_;
  std::atomic<std::size_t> unfinished_;  // reader tasks
  ReadAheadBoard board_;
  std::string error_;
  bool hasOpener_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;  // to open
  std::deque<OpenedFile> opened_;   // to read
  bool openerRuns_ = false;  // else the readers open their files
  bool openerDone_ = false;
  // Descriptors the pool holds or is opening, and the most it may.
  std::size_t held_ = 0;
  std::size_t maxHeld_ = 0;
  // Files closed so far. An open that failed for want of a descriptor at
  // `blockedAt_` is tried again once this has moved on, or the pool holds
  // no file at all.
  std::uint64_t closes_ = 0;
  std::uint64_t opens_ = 0;
  // Whether the last file checked was found on disk: the hints are given.
  std::atomic<bool> fromDisk_{false};
  bool blocked_ = false;
  std::uint64_t blockedAt_ = 0;
  std::uintptr_t opener_ = 0;
  std::vector<std::uintptr_t> threads_;
};

}  // namespace utils

#endif  // LINEFUNNEL_UTILS_READER_POOL_H_
