// The line scanner: splits an open file into lines. One buffer at a time,
// sized from the file at open and doubling while the file keeps filling it,
// never beyond 64 KiB. Lines are views into that buffer; when it has to be
// refilled while lines still point into it, the scanner moves on to a fresh
// buffer instead of overwriting it. The scanner knows no threads: a read it
// could make early is handed out as a plain object, a pending read, which
// the holder runs wherever it likes and gives back.
#ifndef LINEFUNNEL_UTILS_LINE_SCANNER_H_
#define LINEFUNNEL_UTILS_LINE_SCANNER_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/lines.h"
#include "utils/platform.h"

namespace utils {

// Where a scanner's bytes come from: reads up to `size` bytes into `into`;
// no bytes and no error at the end.
using ByteSource = std::function<platform::ReadResult(char* into, std::size_t size)>;

class LineScanner {
 public:
  static constexpr std::size_t kInitialBuffer = 4 * 1024;
  static constexpr std::size_t kMaxBuffer = 64 * 1024;
  // The buffer must also hold the line feed.
  static constexpr std::size_t kMaxLine = kMaxBuffer - 1;

  // kAwaitRead: every line before the read handed out has been returned;
  // give it back to go on.
  enum class Status { kLine, kEnd, kError, kAwaitRead };

  // A read of the file's next bytes into a buffer of their own, with the
  // unfinished line before them moved in already. Run it on any thread,
  // while its scanner lives.
  class PendingRead {
   public:
    // Reads, unless it has read already: a second read would read on
    // into a full buffer.
    void Run();

   private:
    friend class LineScanner;
    const ByteSource* source_ = nullptr;
    Chunk chunk_;
    std::size_t carried_ = 0;  // bytes of the unfinished line, ahead of the read
    std::size_t end_ = 0;
    bool ran_ = false;
    bool atEof_ = false;
    std::string error_;
  };

  // Reads from `handle`, which the caller keeps open while scanning.
  // `sizeAtOpen`, the file's size when it was opened, saves growing the
  // buffer step by step, and the read that would only find the end of a
  // file that has not grown.
  LineScanner(platform::FileHandle handle, std::size_t sizeAtOpen);
  explicit LineScanner(ByteSource source, std::size_t sizeHint = 0)
      : source_(std::move(source)), sizeHint_(sizeHint) {}
  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;

  // The next whole lines, at most `maxLines` (at least 1): `text` holds them
  // as they lie in the file, each with its line feed except a last line
  // that has none, and `lineCount` says how many. On kLine, `text` lies in
  // chunk() and stays valid while that chunk is held. On kError, error()
  // tells why; the scan is over.
  Status NextLines(std::size_t maxLines, std::string_view& text, std::size_t& lineCount);

  // The next line, without its line feed and without one carriage return
  // directly before it. Bytes are otherwise untouched.
  Status Next(std::string_view& line);

  // Reads the next part of the file early, while earlier lines are still
  // being handed on, so the read need not wait until they are all gone: into
  // the buffer's free end, or else into the next buffer (the current one
  // then ends at its last line feed). Returns false when there is nothing
  // to read early now, which includes a read handed out.
  bool ReadEarly();

  // Hands out the next read, when one can be made early now (the buffer is
  // full and holds a line feed); the current buffer then ends at its last
  // line feed. The scanner reads no further until the read is given back.
  bool HandOutRead(PendingRead& read);
  // Gives back the read handed out, running it here if it has not run.
  // REQUIRES: no other thread is running it.
  void TakeBack(PendingRead&& read);

  // The buffer the last lines lie in; changes only inside NextLines.
  const Chunk& chunk() const { return buffer_; }
  const std::string& error() const { return error_; }
  std::size_t bufferSize() const { return buffer_.size; }

 private:
  // Makes room at the end of the buffer; false when a line is too long.
  bool MakeRoom();
  // Moves the unfinished line at the end of the full buffer into `read`'s
  // fresh one and ends the buffer at its last line feed; false when one line
  // fills the buffer.
  bool PrepareRead(PendingRead& read);

  ByteSource source_;
  std::size_t sizeHint_;
  Chunk buffer_;
  std::size_t begin_ = 0;  // start of the bytes not yet returned
  std::size_t end_ = 0;    // end of the bytes read
  std::size_t searched_ = 0;  // bytes before this hold no line feed
  bool atEof_ = false;
  std::string error_;
  std::string pendingError_;  // met reading early; reported after the lines before it
  // The buffer read early, taken over once the current one is used up.
  std::optional<PendingRead> early_;
  bool readOut_ = false;  // a read is handed out
};

}  // namespace utils

#endif  // LINEFUNNEL_UTILS_LINE_SCANNER_H_
