// File input: finding the ".txt" files below a root, and reading one file's
// lines into the line stream.
#ifndef LINEFUNNEL_UTILS_FILE_READER_H_
#define LINEFUNNEL_UTILS_FILE_READER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/line_scanner.h"
#include "utils/line_stream.h"
#include "utils/platform.h"
#include "utils/wait_group.h"

namespace utils {

struct TextFiles {
  std::vector<std::string> files;  // in walk order
  std::string error;               // empty on success; `files` is then partial
};

// Every non-directory below `dir` (or `dir` itself) whose name ends in ".txt".
// The walk does not follow symbolic links, lists each directory in byte order
// and visits a directory's whole subtree before its next sibling. A directory
// that cannot be listed fails the whole walk. Each directory is opened through
// its parent's open handle and listed from that handle, so a directory swapped
// for a symbolic link during the walk is never descended.
TextFiles FindTextFiles(const std::string& dir);

// Opens a found file for reading, as platform::OpenRegularFile does, but
// refuses the file standard output writes to (see
// platform::PrepareStandardHandles): reading the program's own output would
// feed it back in without end.
platform::OpenedFile OpenInputFile(const std::string& filename);

// Gathers lines into batches for the line stream and marks reader tasks done
// on the completion counter only once their last line has been sent, so the
// stream can never be closed ahead of a line still in a batch.
class BatchSender {
 public:
  static constexpr std::size_t kMaxBatchBytes = 1024 * 1024;

  BatchSender(LineStream& linesCh, WaitGroup& wg) : linesCh_(linesCh), wg_(wg) {}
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

  // Sends what is gathered, then marks the finished tasks done. While the
  // stream has no room, `readAhead` (if given) reads on meanwhile.
  void Flush(LineScanner* readAhead = nullptr);

 private:
  LineStream& linesCh_;
  WaitGroup& wg_;
  LineBatch batch_;
  std::int64_t finishedTasks_ = 0;
};

// One reader task: a file and its scanner. Reading in turns lets one thread
// interleave several files.
class FileReader {
 public:
  // `file` is the result of opening `filename`, failed or not. With a
  // `board`, other threads may read ahead for this reader.
  FileReader(std::string filename, platform::OpenedFile file, ReadAheadBoard* board = nullptr);
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Adds up to `maxLines` further lines to `out`. Returns false once the file
  // is done: every line added, any failure reported, the file closed.
  bool ReadTurn(BatchSender& out, std::size_t maxLines);

 private:
  void Close();

  std::string filename_;
  std::string openError_;
  int handle_ = -1;
  LineScanner scanner_;
};

// The body of one reader task: sends every line of `filename` into `linesCh`,
// reports failures on standard output, closes the file, and takes one from
// `wg` as its last act.
void ReadFileLines(const std::string& filename, LineStream& linesCh, WaitGroup& wg);

}  // namespace utils

#endif  // LINEFUNNEL_UTILS_FILE_READER_H_
