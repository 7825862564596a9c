// Opening the found files: when and how each one is opened for the readers.
// Paths wait in a queue; a thread of its own opens them ahead of the readers
// (or, when it cannot start, the readers open their own), and a reader left
// with nothing to read opens the next itself. It keeps open only
// as many files as the descriptor limit leaves room for beside those open
// already, and when an open fails for want of a descriptor it waits for a
// file to close and tries again. It refuses the file standard output writes
// to, and gives the system read-ahead advice while files come from the disk.
#ifndef LINEFUNNEL_UTILS_FILE_OPENER_H_
#define LINEFUNNEL_UTILS_FILE_OPENER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "utils/platform.h"

namespace utils {

// Opens a found file for reading, as platform::OpenRegularFile does, but
// refuses the file standard output writes to (see
// platform::PrepareStandardHandles): reading the program's own output would
// feed it back in without end.
platform::OpenedFile OpenInputFile(const std::string& path);

// A found file as a reader gets it: open, or with the reason it is not.
struct FileToRead {
  std::string path;
  platform::OpenedFile opened;
};

class FileOpener {
 public:
  // Files opened ahead of the readers.
  static constexpr std::size_t kOpenedAhead = 64;
  // Bytes of a file the system is advised ahead will be read; its own
  // read-ahead takes over from there.
  static constexpr std::size_t kAdvisedBytes = 4 * 1024 * 1024;
  // Every this many files opened, one is checked for whether it is read
  // from the disk or from memory, which decides on the advice.
  static constexpr std::uint64_t kProbeInterval = 64;
  // Descriptors left to the rest of the program beside those open when the
  // opener starts: the posting modes' sockets, certificate files and the
  // libraries libcurl loads. At most half of those free.
  static constexpr std::size_t kReservedDescriptors = 16;

  // Who opens the files: a thread of its own running OpenAhead, or the
  // readers, each as it asks for the next file.
  enum class Opening { kAhead, kByReaders };
  enum class Wait { kNo, kForOne };

  // Queues `paths`; reads the descriptor limit and counts the descriptors
  // open now.
  FileOpener(std::vector<std::string> paths, Opening opening);
  FileOpener(const FileOpener&) = delete;
  FileOpener& operator=(const FileOpener&) = delete;

  // The body of the opening thread: opens files ahead of the readers until
  // every one is opened.
  void OpenAhead();
  // The opening thread could not start: the readers open their own files.
  void LeaveOpeningToReaders();

  // The next file to read: one opened ahead, or one opened now when the
  // readers open their own or, with Wait::kForOne, when none is opened ahead.
  // Waits for one with Wait::kForOne; false when there is none (and, when
  // waiting, none will come: every file is taken).
  bool Next(FileToRead& next, Wait wait);
  // A reader takes up `file`, open, with the few it reads in turns.
  void TakenUp(const platform::OpenedFile& file);
  // A reader closed a file that Next gave it open.
  void Closed();

 private:
  // Whether a queued file may be opened now. REQUIRES: mu_ held.
  bool MayOpen() const;
  // Opens the first queued file, letting go of `lock` meanwhile. Returns
  // false when there was no descriptor to spare: the file then stays queued.
  bool OpenQueued(std::unique_lock<std::mutex>& lock, FileToRead& next);
  // Advises the system ahead which files will be read: larger ones when
  // opened, smaller ones when taken up. REQUIRES: `file` is open.
  enum class Moment { kOpened, kTakenUp };
  void AdviseReads(const platform::OpenedFile& file, Moment moment);

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;  // to open
  std::deque<FileToRead> opened_;   // to read
  Opening opening_;
  bool openedAll_ = false;  // the opening thread has ended
  // Descriptors held by files opened or being opened, and the most allowed.
  std::size_t descriptorsHeld_ = 0;
  std::size_t descriptorBudget_ = 0;
  // An open that failed for want of a descriptor when `filesClosed_` was
  // `closedAtShortage_` is tried again once a file has closed since, or no
  // file is held at all.
  bool shortOfDescriptors_ = false;
  std::uint64_t closedAtShortage_ = 0;
  std::uint64_t filesClosed_ = 0;
  std::uint64_t filesOpened_ = 0;
  // Whether the last file probed was found on disk: the advice is given.
  std::atomic<bool> lastProbeOnDisk_{false};
};

}  // namespace utils

#endif  // LINEFUNNEL_UTILS_FILE_OPENER_H_
