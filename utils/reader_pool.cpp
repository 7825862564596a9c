// The reader threads: open files become batches of lines in the stream.
#include "utils/reader_pool.h"

#include <algorithm>
#include <deque>
#include <memory>

#include "utils/console.h"

namespace utils {

// Gathers lines into batches for the line stream and counts reader tasks
// finished only once their last line has been sent, so the stream can never
// be closed ahead of a line still in a batch or among the ready ones.
class ReaderPool::BatchSender {
 public:
  static constexpr std::size_t kMaxBatchBytes = 1024 * 1024;

  BatchSender(ReaderPool& pool, ReadyBatches& ready) : pool_(pool), linesCh_(pool.linesCh_), ready_(ready) {}
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  // Lines the batch can still take. A batch may fill the whole stream: every
  // hand-off moves cache lines between cores, and on some machines that
  // costs more than the work on a small batch, so fewer, fuller batches win.
  std::size_t room() const { return linesCh_.capacity() - batch_.size(); }

  // Adds whole lines (at most room()) from `scanner`, shipping the batch
  // once it is full.
  void AddLines(std::string_view text, std::size_t lineCount, LineScanner& scanner) {
    batch_.AddLines(text, static_cast<std::uint32_t>(lineCount), scanner.chunk());
    if (room() == 0 || batch_.chunkBytes() >= kMaxBatchBytes) Ship(scanner);
  }

  // One reader task has finished: every line it will ever send is added.
  void TaskFinished() {
    ++finishedTasks_;
    if (batch_.empty()) Flush();
  }

  // Sends every ready batch and what is gathered, waiting for room as
  // needed, then counts the finished tasks.
  void Flush() {
    ready_.SendAll();
    linesCh_.Send(batch_);
    CountFinished();
  }

 private:
  // A full batch goes into the stream if it fits at once, else among the
  // ready ones, and the thread splits on: the consumer sends those when it
  // runs out of lines, even while this thread is in its next read.
  void Ship(LineScanner& scanner) {
    if (ready_.empty() && linesCh_.TrySend(batch_)) {
      CountFinished();
      return;
    }
    while (ready_.full()) {
      if (ready_.SendSome()) continue;
      // Waiting for room is the time to read on: the consumer still has
      // lines to work through, so it need not wait for that read later.
      if (scanner.ReadEarly()) continue;
      ready_.SendOldest();
    }
    ready_.Add(batch_);
    ready_.SendSome();
    if (ready_.empty()) CountFinished();
  }

  void CountFinished() {
    if (finishedTasks_ > 0) {
      pool_.TasksFinished(finishedTasks_);
      finishedTasks_ = 0;
    }
  }

  ReaderPool& pool_;
  LineStream& linesCh_;
  ReadyBatches& ready_;
  LineBatch batch_;
  std::size_t finishedTasks_ = 0;
};

// One reader task: an open file and its scanner. Reading in turns lets one
// thread interleave several files.
class ReaderPool::ReaderTask {
 public:
  // Takes over the open `file`; its pending reads are offered on `offers`.
  ReaderTask(std::string filename, const platform::OpenedFile& file, OfferedReads* offers)
      : filename_(std::move(filename)),
        handle_(file.handle),
        scanner_(file.handle, file.size),
        reads_(scanner_, offers) {}
  ReaderTask(const ReaderTask&) = delete;
  ReaderTask& operator=(const ReaderTask&) = delete;
  ~ReaderTask() {
    reads_.Withdraw();  // no other thread may be reading it
    platform::CloseFile(handle_);
  }

  std::string filename_;
  platform::FileHandle handle_;
  LineScanner scanner_;
  OfferingScanner reads_;
};

bool ReaderPool::ReadTurn(ReaderTask& task, BatchSender& out, std::size_t maxLines) {
  std::string_view text;
  std::size_t lineCount;
  for (std::size_t left = maxLines; left > 0; left -= lineCount) {
    switch (task.reads_.NextLines(std::min(left, out.room()), text, lineCount)) {
      case LineScanner::Status::kLine:
        out.AddLines(text, lineCount, task.scanner_);
        continue;
      case LineScanner::Status::kError:
        out.Flush();  // the lines before the failure go out before its report
        console::Println(
            {"Error reading file:", task.filename_, "read " + task.filename_ + ": " + task.scanner_.error()});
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
  // fight over them. The cores are those the process may run on: eight
  // readers pinned to two processors with the consumer took 3x as long.
  // At most kMaxDefaultThreads whatever the machine: a single consumer is the
  // limit long before that (on 15 processors, four readers were as fast as
  // eight with half the CPU time, and faster on 100,000 small files), and
  // each thread holds up to kFilesPerThread files with two 64 KiB buffers
  // each, a batch of up to 1 MiB and its ready batches, so the cap is what
  // keeps memory bounded on a large machine.
  const unsigned cores = platform::UsableProcessors();
  return std::clamp(cores - 1, 1u, kMaxDefaultThreads);
}

ReaderPool::ReaderPool(LineStream& linesCh, OfferedReads& offers, std::vector<std::string> files,
                       unsigned threads, ThreadStarter startThread, FileOpener::Opening opening)
    : linesCh_(linesCh), unfinished_(files.size()), offers_(offers), opener_(std::move(files), opening) {
  const bool noFiles = unfinished_.load(std::memory_order_relaxed) == 0;
  // Readers first: one reader alone can do all the work, the opening thread
  // cannot. The files are queued before any reader starts: a reader that
  // finds nothing to take ends.
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  ready_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    ready_.push_back(std::make_unique<ReadyBatches>(linesCh_));
    platform::StartedThread started = startThread([this, &ready = *ready_.back()] { ReadFiles(ready); });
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
  if (opening == FileOpener::Opening::kByReaders) return;

  platform::StartedThread started = startThread([this] { opener_.OpenAhead(); });
  if (started.error.empty()) {
    openerThread_ = started.handle;
    hasOpener_ = true;
  } else {
    opener_.LeaveOpeningToReaders();
  }
}

ReaderPool::~ReaderPool() {
  if (hasOpener_) platform::JoinThread(openerThread_);
  for (std::uintptr_t thread : threads_) platform::JoinThread(thread);
}

bool ReaderPool::HelpWhileWaiting() {
  for (const std::unique_ptr<ReadyBatches>& ready : ready_) {
    if (ready->SendSome()) return true;
  }
  return offers_.RunOne();
}

void ReaderPool::ReadFiles(ReadyBatches& ready) {
  // This thread's lines go out in the order it reads them, and a file never
  // changes threads, so each file's lines keep their order in the stream.
  BatchSender out(*this, ready);
  std::deque<std::unique_ptr<ReaderTask>> open;
  FileToRead next;
  auto take = [&] {
    if (next.opened.handle < 0) {
      // Never read: the task ends with its report.
      console::Println({"Error opening file:", next.path, next.opened.error});
      out.TaskFinished();
      return;
    }
    opener_.TakenUp(next.opened);
    open.push_back(std::make_unique<ReaderTask>(std::move(next.path), next.opened, &offers_));
  };
  for (;;) {
    while (open.size() < kFilesPerThread && opener_.Next(next, FileOpener::Wait::kNo)) take();
    if (open.empty()) {
      // Nothing left to read here: let the gathered lines go before waiting.
      out.Flush();
      if (!opener_.Next(next, FileOpener::Wait::kForOne)) return;
      take();
      continue;
    }
    std::unique_ptr<ReaderTask> task = std::move(open.front());
    open.pop_front();
    if (ReadTurn(*task, out, kLinesPerTurn)) {
      open.push_back(std::move(task));
    } else {
      task.reset();  // closes the file before the task counts as finished
      opener_.Closed();
      out.TaskFinished();
    }
  }
}

}  // namespace utils
