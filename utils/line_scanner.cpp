// The line scanner: lines out of one open file, read early where it can.
#include "utils/line_scanner.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "utils/cpu.h"
#include "utils/platform.h"

namespace utils {

namespace {

// Bits set in `x`, without relying on a POPCNT instruction (not in the
// x86-64 baseline).
inline unsigned CountBits(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
}

// The `n` line feeds among `mask`'s bits, the 64 bytes from `i`: adds them
// to `found` and sets `end` just past the last, or past the `want`th and
// returns true.
inline bool TakeLineFeeds(std::uint64_t mask, unsigned n, std::size_t i, std::size_t want, std::size_t& found,
                          std::size_t& end) {
  if (found + n >= want) {
    for (;; mask &= mask - 1) {
      end = i + static_cast<std::size_t>(std::countr_zero(mask)) + 1;
      if (++found == want) return true;
    }
  }
  found += n;
  end = i + 64 - static_cast<std::size_t>(std::countl_zero(mask));
  return false;
}

#if LINEFUNNEL_AVX2_PATHS
LINEFUNNEL_TARGET_AVX2 inline std::uint64_t LineFeeds32(const char* at) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\n'))));
}

// FindLineFeeds's steps of 64 bytes, with the processor's own bit count (a
// processor with AVX2 has POPCNT, and the AVX2 target brings it along):
// splitting is the largest part of a reader thread's own work. Returns
// where it stopped.
LINEFUNNEL_TARGET_AVX2 std::size_t FindLineFeedsAvx2(const char* s, std::size_t n, std::size_t want,
                                                     std::size_t& found, std::size_t& end) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const std::uint64_t mask = LineFeeds32(s + i) | LineFeeds32(s + i + 32) << 32;
    if (mask != 0 && TakeLineFeeds(mask, static_cast<unsigned>(std::popcount(mask)), i, want, found, end)) return i;
  }
  return i;
}
#endif

// Looks for up to `want` line feeds in the `n` bytes at `s`. Returns how
// many it found and sets `end` just past the last of them.
std::size_t FindLineFeeds(const char* s, std::size_t n, std::size_t want, std::size_t& end) {
  std::size_t found = 0;
  std::size_t i = 0;
#if LINEFUNNEL_AVX2_PATHS
  if (cpu::UseAvx2()) {
    i = FindLineFeedsAvx2(s, n, want, found, end);
    if (found == want) return found;
  }
#endif
#if defined(__SSE2__)
  // Sixty-four bytes a step, counted without a branch per line: lines end
  // at random places, and a mispredicted branch per line costs more than
  // the search itself.
  const __m128i feed = _mm_set1_epi8('\n');
  auto feeds16 = [&](std::size_t at) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed))));
  };
  for (; i + 64 <= n; i += 64) {
    const std::uint64_t mask = feeds16(i) | feeds16(i + 16) << 16 | feeds16(i + 32) << 32 | feeds16(i + 48) << 48;
    if (mask != 0 && TakeLineFeeds(mask, CountBits(mask), i, want, found, end)) return found;
  }
#endif
  for (; i < n; ++i) {
    if (s[i] == '\n') {
      end = i + 1;
      if (++found == want) return found;
    }
  }
  return found;
}

// Reads into `chunk` after its first `end` bytes.
void Fill(const ByteSource& source, const Chunk& chunk, std::size_t& end, bool& atEof, std::string& error) {
  platform::ReadResult read = source(chunk.data() + end, chunk.size - end);
  if (!read.error.empty()) {
    error = read.error;
  } else if (read.bytes == 0) {
    atEof = true;
  } else {
    end += read.bytes;
  }
}

// Reads an open file. Once a read comes back short with the file's size at
// open reached, the file has ended there: the read that would only say so is
// saved. That is one system call in three on a tree of small files.
class FileSource {
 public:
  FileSource(platform::FileHandle handle, std::size_t sizeAtOpen) : handle_(handle), sizeAtOpen_(sizeAtOpen) {}

  platform::ReadResult operator()(char* into, std::size_t size) {
    if (ended_) return {};
    platform::ReadResult read = platform::ReadSome(handle_, into, size);
    bytesRead_ += read.bytes;
    // A file that grew since it was opened is read on to its end.
    ended_ = read.error.empty() && read.bytes < size && bytesRead_ == sizeAtOpen_;
    return read;
  }

 private:
  platform::FileHandle handle_;
  std::size_t sizeAtOpen_;
  std::size_t bytesRead_ = 0;
  bool ended_ = false;
};

}  // namespace

LineScanner::LineScanner(platform::FileHandle handle, std::size_t sizeAtOpen)
    : LineScanner(FileSource(handle, sizeAtOpen), sizeAtOpen) {}

void LineScanner::PendingRead::Run() {
  if (ran_) return;
  Fill(*source_, chunk_, end_, atEof_, error_);
  ran_ = true;
}

LineScanner::Status LineScanner::NextLines(std::size_t maxLines, std::string_view& text,
                                           std::size_t& lineCount) {
  for (;;) {
    if (searched_ < end_) {
      char* data = buffer_.data();
      std::size_t stop = 0;
      lineCount = FindLineFeeds(data + searched_, end_ - searched_, maxLines, stop);
      if (lineCount > 0) {
        const std::size_t next = searched_ + stop;
        text = std::string_view(data + begin_, next - begin_);
        begin_ = searched_ = next;
        return Status::kLine;
      }
      searched_ = end_;
    }
    if (early_) {
      // Used up to its last line feed: go on in the buffer read early.
      buffer_ = std::move(early_->chunk_);
      begin_ = 0;
      searched_ = early_->carried_;
      end_ = early_->end_;
      atEof_ = early_->atEof_;
      pendingError_ = std::move(early_->error_);
      early_.reset();
      continue;
    }
    if (readOut_) return Status::kAwaitRead;
    if (atEof_) {
      if (begin_ == end_) return Status::kEnd;
      text = std::string_view(buffer_.data() + begin_, end_ - begin_);
      lineCount = 1;
      begin_ = searched_ = end_;
      return Status::kLine;
    }
    if (!pendingError_.empty()) {
      error_ = std::move(pendingError_);
      return Status::kError;
    }
    if (!MakeRoom()) {
      error_ = "line longer than " + std::to_string(kMaxLine) + " bytes";
      return Status::kError;
    }
    Fill(source_, buffer_, end_, atEof_, error_);
    if (!error_.empty()) return Status::kError;
  }
}

bool LineScanner::PrepareRead(PendingRead& read) {
  const std::size_t lastFeed = std::string_view(buffer_.data() + begin_, end_ - begin_).rfind('\n');
  if (lastFeed == std::string_view::npos) return false;  // one line fills the buffer
  const std::size_t cut = begin_ + lastFeed + 1;
  read.source_ = &source_;
  read.chunk_ = NewChunk(buffer_.size < kMaxBuffer ? buffer_.size * 2 : kMaxBuffer);
  read.carried_ = read.end_ = end_ - cut;
  read.ran_ = read.atEof_ = false;
  read.error_.clear();
  std::memcpy(read.chunk_.data(), buffer_.data() + cut, read.carried_);
  end_ = cut;
  searched_ = std::min(searched_, end_);
  return true;
}

bool LineScanner::HandOutRead(PendingRead& read) {
  if (readOut_ || early_ || atEof_ || !pendingError_.empty() || buffer_.size == 0) return false;
  if (end_ != buffer_.size || !PrepareRead(read)) return false;
  readOut_ = true;
  return true;
}

void LineScanner::TakeBack(PendingRead&& read) {
  read.Run();
  early_ = std::move(read);
  readOut_ = false;
}

bool LineScanner::ReadEarly() {
  if (atEof_ || !pendingError_.empty() || buffer_.size == 0) return false;
  if (early_ || readOut_) return false;  // read already, or handed out
  if (end_ < buffer_.size) {
    Fill(source_, buffer_, end_, atEof_, pendingError_);
    return true;
  }
  PendingRead read;
  if (!HandOutRead(read)) return false;
  TakeBack(std::move(read));
  return true;
}

LineScanner::Status LineScanner::Next(std::string_view& line) {
  std::string_view text;
  std::size_t lineCount;
  Status status = NextLines(1, text, lineCount);
  if (status == Status::kLine) FirstLine(text, line);
  return status;
}

bool LineScanner::MakeRoom() {
  if (buffer_.size == 0) {
    // Room for the whole file and the read that finds its end, within limits.
    buffer_ = NewChunk(std::clamp(std::bit_ceil(sizeHint_ + 1), kInitialBuffer, kMaxBuffer));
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

}  // namespace utils
