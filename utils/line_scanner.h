// Splits an open file into lines. One buffer at a time, starting small and
// doubling while the file keeps filling it, never beyond 64 KiB. Lines are
// views into that buffer; when it has to be refilled while lines still point
// into it, the scanner moves on to a fresh buffer instead of overwriting it.
#ifndef LINEFUNNEL_UTILS_LINE_SCANNER_H_
#define LINEFUNNEL_UTILS_LINE_SCANNER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/line_stream.h"

class LineScanner {
 public:
  static constexpr std::size_t kInitialBuffer = 4 * 1024;
  static constexpr std::size_t kMaxBuffer = 64 * 1024;
  // The buffer must also hold the line feed.
  static constexpr std::size_t kMaxLine = kMaxBuffer - 1;

  enum class Status { kLine, kEnd, kError };

  // Reads from `handle`, which the caller keeps open while scanning.
  // `sizeHint`, the file's size if known, saves growing the buffer step by
  // step for a file that needs a larger one.
  explicit LineScanner(int handle, std::size_t sizeHint = 0) : handle_(handle), sizeHint_(sizeHint) {}

  // The next whole lines, at most `maxLines` (at least 1): `text` holds them
  // as they lie in the file, each with its line feed except a last line
  // that has none, and `lineCount` says how many. On kLine, `text` lies in
  // chunk() and stays valid while that chunk is held. On kError, error()
  // tells why; the scan is over.
  Status NextLines(std::size_t maxLines, std::string_view& text, std::size_t& lineCount);

  // The next line, without its line feed and without one carriage return
  // directly before it. Bytes are otherwise untouched.
  Status Next(std::string_view& line);

  // Reads the next part of the file while earlier lines are still being
  // handed on, so the read need not wait until they are all gone: into
  // the buffer's free end, or else into the next buffer (the current one
  // then ends at its last line feed). Returns false when there is nothing
  // to read ahead now.
  bool ReadAhead();

  // The buffer the last lines lie in; changes only inside NextLines.
  const Chunk& chunk() const { return buffer_; }
  const std::string& error() const { return error_; }
  std::size_t bufferSize() const { return buffer_.size; }

 private:
  // Makes room at the end of the buffer; false when a line is too long.
  bool MakeRoom();
  // Reads into `chunk` after its first `end` bytes.
  void Fill(const Chunk& chunk, std::size_t& end, bool& atEof, std::string& error);

  int handle_;
  std::size_t sizeHint_;
  Chunk buffer_;
  std::size_t begin_ = 0;  // start of the bytes not yet returned
  std::size_t end_ = 0;    // end of the bytes read
  std::size_t searched_ = 0;  // bytes before this hold no line feed
  bool atEof_ = false;
  std::string error_;
  std::string pendingError_;  // met reading ahead; reported after the lines before it
  // The buffer read ahead, taken over once the current one is used up.
  Chunk next_;
  std::size_t nextEnd_ = 0;
  std::size_t carried_ = 0;  // bytes of an unfinished line moved into it
  bool nextAtEof_ = false;
  std::string nextError_;
};

#endif  // LINEFUNNEL_UTILS_LINE_SCANNER_H_
