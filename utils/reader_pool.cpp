#include "utils/reader_pool.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "utils/console.h"

namespace utils {

platform::OpenedFile OpenInputFile(const std::string& filename) {
  platform::OpenedFile file = platform::OpenRegularFile(filename);
  const std::optional<platform::FileId> output = platform::StandardOutputFile();
  if (file.handle >= 0 && output && file.id == *output) {
    platform::CloseFile(file.handle);
    return {-1, 0, "input file is also the output", {}};
  }
  return file;
}

// Gathers lines into batches for the line stream and counts reader tasks
// finished only once their last line has been sent, so the stream can never
// be closed ahead of a line still in a batch.
class ReaderPool::BatchSender {
 public:
  static constexpr std::size_t kMaxBatchBytes = 1024 * 1024;

  explicit BatchSender(ReaderPool& pool) : pool_(pool), linesCh_(pool.linesCh_) {}
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  // Lines the batch can still take. A batch may fill the whole stream: every
  // hand-off moves cache lines between cores, and on some machines that
  // costs more than the work on a small batch, so fewer, fuller batches win.
  std::size_t room() const { return linesCh_.capacity() - batch_.size(); }

  // Adds whole lines (at most room()) from `scanner`, sending the batch
  // once it is full.
  void AddLines(std::string_view text, std::size_t lineCount, LineScanner& scanner) {
    batch_.AddLines(text, static_cast<std::uint32_t>(lineCount), scanner.chunk());
    if (room() == 0 || batch_.chunkBytes() >= kMaxBatchBytes) Flush(&scanner);
  }

  // One reader task has finished: every line it will ever send is added.
  void TaskFinished() {
    ++finishedTasks_;
    if (batch_.empty()) Flush();
  }

  // Sends what is gathered, then counts the finished tasks. While the
  // stream has no room, `readAhead` (if given) reads on meanwhile.
  void Flush(LineScanner* readAhead = nullptr) {
    // Waiting for room is the time to read on: the consumer still has lines
    // to work through, so it need not wait for that read later.
    while (readAhead != nullptr && !linesCh_.TrySend(batch_)) {
      if (!readAhead->ReadAhead()) readAhead = nullptr;
    }
    if (!batch_.empty()) linesCh_.Send(batch_);
    if (finishedTasks_ > 0) {
      pool_.TasksFinished(finishedTasks_);
      finishedTasks_ = 0;
    }
  }

 private:
  ReaderPool& pool_;
  LineStream& linesCh_;
  LineBatch batch_;
  std::size_t finishedTasks_ = 0;
};

// One reader task: an open file and its scanner. Reading in turns lets one
// thread interleave several files.
class ReaderPool::ReaderTask {
 public:
  // Takes over the open `file`; other threads may read ahead for it on `board`.
  ReaderTask(std::string filename, const platform::OpenedFile& file, ReadAheadBoard* board)
      : filename_(std::move(filename)), handle_(file.handle), scanner_(file.handle, file.size), reads_(scanner_, board) {}
  ReaderTask(const ReaderTask&) = delete;
  ReaderTask& operator=(const ReaderTask&) = delete;
  ~ReaderTask() {
    reads_.Withdraw();  // no other thread may be reading it
    platform::CloseFile(handle_);
  }

  std::string filename_;
  platform::FileHandle handle_;
  LineScanner scanner_;
  BoardedScanner reads_;
};

// From a cold disk, each file's first read would wait for the disk in turn,
// so the system is told ahead which files come next. A file larger than one
// read is hinted as it is opened, up to kOpenedAhead files before its turn:
// its reads take long enough to be worth starting early. A smaller one is
// hinted when a reader takes it up with the few it reads in turns, so that
// their reads are in flight together; hinting those as they are opened
// slowed the opener, which on a tree of small files waits on the disk
// itself (4.4 s instead of 2.9 s for 100,000 files).
// From the page cache the hints would only cost a system call per file (a
// tenth more time for 100,000 small files), so they are given only while
// the files opened last were found on disk.
void ReaderPool::HintReads(const platform::OpenedFile& file, bool takenUp) {
  const bool small = file.size <= LineScanner::kMaxBuffer;
  if (fromDisk_.load(std::memory_order_relaxed) && file.size > 0 && small == takenUp) {
    platform::AdviseWillRead(file.handle, std::min(file.size, kHintedBytes));
  }
}

bool ReaderPool::ReadFileLines(ReaderTask& task, BatchSender& out, std::size_t maxLines) {
  std::string_view text;
  std::size_t lineCount;
  for (std::size_t left = maxLines; left > 0; left -= lineCount) {
    switch (task.reads_.NextLines(std::min(left, out.room()), text, lineCount)) {
      case LineScanner::Status::kLine:
        out.AddLines(text, lineCount, task.scanner_);
        continue;
      case LineScanner::Status::kError:
        out.Flush();  // the lines before the failure go out before its report
        console::Println({"Error reading file:", task.filename_, "read " + task.filename_ + ": " + task.scanner_.error()});
        break;
      case LineScanner::Status::kEnd:
      case LineScanner::Status::kAwaitRead:  // never: the task's reads come back by itself
        break;
    }
    return false;
  }
  return true;
}

void ReaderPool::TasksFinished(std::size_t count) {
  if (unfinished_.fetch_sub(count, std::memory_order_acq_rel) == count) linesCh_.Close();
}

unsigned ReaderPool::DefaultThreads() {
  // One core stays with the consumer; readers beyond the free cores only
  // fight over them.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores - 1, 1u, 8u);
}

ReaderPool::ReaderPool(LineStream& linesCh, std::vector<std::string> files, unsigned threads,
                       ThreadStarter startThread, Opener opener)
    : linesCh_(linesCh), unfinished_(files.size()) {
  // Descriptors held elsewhere (inherited ones, say) count against the same
  // limit: the reserve is kept beside them, not within them.
  const std::size_t limit = platform::OpenFileLimit();
  const std::size_t inUse = std::min(platform::OpenFileCount(), limit);
  const std::size_t reserve = std::min(kReservedDescriptors, (limit - inUse) / 2);
  maxHeld_ = std::max<std::size_t>(1, limit - inUse - reserve);

  // Queued before any thread starts: a reader that finds nothing to take ends.
  const bool noFiles = files.empty();
  {
    std::lock_guard lock(mu_);
    openerRuns_ = opener == Opener::kAhead;
    queued_.assign(std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  }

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
  // No closer thread: the reader that finishes the last task closes the
  // stream. The count reaches zero once, as every task is counted before
  // any starts.
  if (noFiles) linesCh_.Close();
  linesCh_.SetIdleWork([this] { return board_.RunOne(); });
  if (opener == Opener::kNone) return;

  platform::StartedThread started = startThread([this] { Open(); });
  if (started.error.empty()) {
    opener_ = started.handle;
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
  if (hasOpener_) platform::JoinThread(opener_);
  for (std::uintptr_t thread : threads_) platform::JoinThread(thread);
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
  const bool probe = opens_++ % kProbeInterval == 0;
  lock.unlock();
  platform::OpenedFile file = OpenInputFile(filename);
  if (file.handle >= 0) {
    if (probe) {
      const std::size_t firstRead = std::min(file.size, LineScanner::kMaxBuffer);
      fromDisk_.store(platform::ReadWouldWait(file.handle, firstRead), std::memory_order_relaxed);
    }
    HintReads(file, false);
  }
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
    changed_.wait(lock, [this] { return queued_.empty() || (opened_.size() < kOpenedAhead && MayOpen()); });
    if (queued_.empty()) break;  // every file is opened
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
    // Every file taken: what another reader is still opening stays with it.
    if (queued_.empty() && (openerDone_ || !openerRuns_)) return false;
    changed_.wait(lock);
  }
}

void ReaderPool::Work() {
  // This thread's lines go out in the order it reads them, and a file never
  // changes threads, so each file's lines keep their order in the stream.
  BatchSender out(*this);
  std::deque<std::unique_ptr<ReaderTask>> open;
  OpenedFile next;
  auto take = [&] {
    if (next.file.handle < 0) {
      // Never read: the task ends with its report.
      console::Println({"Error opening file:", next.filename, next.file.error});
      out.TaskFinished();
      return;
    }
    HintReads(next.file, true);
    open.push_back(std::make_unique<ReaderTask>(std::move(next.filename), next.file, &board_));
  };
  for (;;) {
    while (open.size() < kFilesPerThread && NextFile(next, false)) take();
    if (open.empty()) {
      // Nothing left to read here: let the gathered lines go before waiting.
      out.Flush();
      if (!NextFile(next, true)) return;
      take();
      continue;
    }
    std::unique_ptr<ReaderTask> task = std::move(open.front());
    open.pop_front();
    if (ReadFileLines(*task, out, kLinesPerTurn)) {
      open.push_back(std::move(task));
    } else {
      task.reset();  // closes the file before the task counts as finished
      FileClosed();
      out.TaskFinished();
    }
  }
}

}  // namespace utils
