// Opening the found files for the readers: when, how many, and with what advice.
#include "utils/file_opener.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "utils/line_scanner.h"

namespace utils {

platform::OpenedFile OpenInputFile(const std::string& path) {
  platform::OpenedFile file = platform::OpenRegularFile(path);
  const std::optional<platform::FileId> output = platform::StandardOutputFile();
  if (file.handle >= 0 && output && file.id == *output) {
    platform::CloseFile(file.handle);
    return {-1, 0, "input file is also the output", {}};
  }
  return file;
}

FileOpener::FileOpener(std::vector<std::string> paths, Opening opening)
    : queued_(std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end())), opening_(opening) {
  // Descriptors held elsewhere (inherited ones, say) count against the same
  // limit: the reserve is kept beside them, not within them.
  const std::size_t limit = platform::OpenFileLimit();
  const std::size_t inUse = std::min(platform::OpenFileCount(), limit);
  const std::size_t reserve = std::min(kReservedDescriptors, (limit - inUse) / 2);
  descriptorBudget_ = std::max<std::size_t>(1, limit - inUse - reserve);
}

// From a cold disk, each file's first read would wait for the disk in turn,
// so the system is advised ahead which files come next. A file larger than
// one read is advised as it is opened, up to kOpenedAhead files before its
// turn: its reads take long enough to be worth starting early. A smaller one
// is advised when a reader takes it up with the few it reads in turns, so
// that their reads are in flight together; advising those as they are opened
// slowed the opener, which on a tree of small files waits on the disk itself
// (4.4 s instead of 2.9 s for 100,000 files).
// From the page cache the advice would only cost a system call per file (a
// tenth more time for 100,000 small files), so it is given only while the
// files opened last were found on disk.
void FileOpener::AdviseReads(const platform::OpenedFile& file, Moment moment) {
  const bool small = file.size <= LineScanner::kMaxBuffer;
  if (lastProbeOnDisk_.load(std::memory_order_relaxed) && file.size > 0 && small == (moment == Moment::kTakenUp)) {
    platform::AdviseWillRead(file.handle, std::min(file.size, kAdvisedBytes));
  }
}

void FileOpener::TakenUp(const platform::OpenedFile& file) { AdviseReads(file, Moment::kTakenUp); }

bool FileOpener::MayOpen() const {
  if (descriptorsHeld_ >= descriptorBudget_) return false;
  // After a failure for want of a descriptor, only a closed file (or holding
  // none at all) makes another try worthwhile.
  return !shortOfDescriptors_ || filesClosed_ != closedAtShortage_ || descriptorsHeld_ == 0;
}

bool FileOpener::OpenQueued(std::unique_lock<std::mutex>& lock, FileToRead& next) {
  std::string path = std::move(queued_.front());
  queued_.pop_front();
  ++descriptorsHeld_;
  const std::uint64_t closedBefore = filesClosed_;
  const bool probe = filesOpened_++ % kProbeInterval == 0;
  lock.unlock();
  platform::OpenedFile file = OpenInputFile(path);
  if (file.handle >= 0) {
    if (probe) {
      const std::size_t firstRead = std::min(file.size, LineScanner::kMaxBuffer);
      lastProbeOnDisk_.store(platform::ReadWouldWait(file.handle, firstRead), std::memory_order_relaxed);
    }
    AdviseReads(file, Moment::kOpened);
  }
  lock.lock();
  if (file.handle >= 0) {
    shortOfDescriptors_ = false;
    next = {std::move(path), std::move(file)};
    return true;
  }
  --descriptorsHeld_;
  changed_.notify_all();  // the reservation is free again
  // Another descriptor of the program's own may come free: wait for it
  // rather than lose the file. Report the failure only when nothing is held
  // that could close.
  if (file.outOfDescriptors && (filesClosed_ != closedBefore || descriptorsHeld_ > 0)) {
    queued_.push_front(std::move(path));
    shortOfDescriptors_ = true;
    closedAtShortage_ = closedBefore;
    return false;
  }
  next = {std::move(path), std::move(file)};
  return true;
}

void FileOpener::Closed() {
  bool wake;
  {
    std::lock_guard lock(mu_);
    // Only a thread waiting to open can care; most closes need no wake-up.
    wake = shortOfDescriptors_ || descriptorsHeld_ == descriptorBudget_;
    --descriptorsHeld_;
    ++filesClosed_;
  }
  if (wake) changed_.notify_all();
}

void FileOpener::OpenAhead() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return queued_.empty() || (opened_.size() < kOpenedAhead && MayOpen()); });
    if (queued_.empty()) break;  // every file is opened
    FileToRead next;
    if (!OpenQueued(lock, next)) continue;
    opened_.push_back(std::move(next));
    changed_.notify_all();
  }
  openedAll_ = true;
  changed_.notify_all();
}

void FileOpener::LeaveOpeningToReaders() {
  {
    std::lock_guard lock(mu_);
    opening_ = Opening::kByReaders;
  }
  changed_.notify_all();
}

bool FileOpener::Next(FileToRead& next, Wait wait) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!opened_.empty()) {
      next = std::move(opened_.front());
      opened_.pop_front();
      // Wake the opening thread, which waits while the queue is full, only
      // once a quarter of it is gone: it then opens a run of files instead
      // of one per wake-up, and the queue never runs dry while it wakes.
      const bool lowWater = opened_.size() == kOpenedAhead * 3 / 4;
      lock.unlock();
      if (lowWater) changed_.notify_all();
      return true;
    }
    // A reader with nothing to read opens a file itself rather than wait for
    // the opening thread: on a tree of small files one opening thread keeps
    // up with one reader but not with several (100,000 files, 8 readers:
    // 1.2 s waiting for it, 0.31 s opening too).
    const bool opensItself = opening_ == Opening::kByReaders || wait == Wait::kForOne;
    if (opensItself && !queued_.empty() && MayOpen()) {
      if (OpenQueued(lock, next)) return true;
      continue;
    }
    if (wait == Wait::kNo) return false;
    // Every file taken: what another reader is still opening stays with it.
    if (queued_.empty() && (openedAll_ || opening_ == Opening::kByReaders)) return false;
    changed_.wait(lock);
  }
}

}  // namespace utils
