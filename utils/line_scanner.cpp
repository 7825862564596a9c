#include "utils/line_scanner.h"

#include <cstring>

#include "utils/platform.h"

LineScanner::Status LineScanner::Next(std::string_view& line) {
  for (;;) {
    if (searched_ < end_) {
      char* data = buffer_.data();
      auto* feed = static_cast<char*>(std::memchr(data + searched_, '\n', end_ - searched_));
      if (feed != nullptr) {
        std::size_t length = static_cast<std::size_t>(feed - (data + begin_));
        if (length > 0 && feed[-1] == '\r') --length;
        line = std::string_view(data + begin_, length);
        begin_ = searched_ = static_cast<std::size_t>(feed - data) + 1;
        return Status::kLine;
      }
      searched_ = end_;
    }
    if (atEof_) {
      if (begin_ == end_) return Status::kEnd;
      line = std::string_view(buffer_.data() + begin_, end_ - begin_);
      begin_ = end_;
      return Status::kLine;
    }
    if (!MakeRoom()) {
      error_ = "line longer than " + std::to_string(kMaxLine) + " bytes";
      return Status::kError;
    }
    platform::ReadResult read =
        platform::ReadSome(handle_, buffer_.data() + end_, buffer_.size - end_);
    if (!read.error.empty()) {
      error_ = read.error;
      return Status::kError;
    }
    if (read.bytes == 0) atEof_ = true;
    end_ += read.bytes;
  }
}

bool LineScanner::MakeRoom() {
  if (buffer_.size == 0) {
    buffer_ = NewChunk(kInitialBuffer);
    return true;
  }
  if (end_ < buffer_.size) return true;

  const std::size_t pending = end_ - begin_;
  if (pending == kMaxBuffer) return false;
  // A full buffer means the file goes on: double it, up to the limit.
  const std::size_t size = buffer_.size < kMaxBuffer ? buffer_.size * 2 : kMaxBuffer;
  if (size == buffer_.size && buffer_.bytes.use_count() == 1) {
    // No line points into it any more; reuse it in place.
    std::memmove(buffer_.data(), buffer_.data() + begin_, pending);
  } else {
    Chunk fresh = NewChunk(size);
    std::memcpy(fresh.data(), buffer_.data() + begin_, pending);
    buffer_ = std::move(fresh);
  }
  searched_ -= begin_;
  begin_ = 0;
  end_ = pending;
  return true;
}
