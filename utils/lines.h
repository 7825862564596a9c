// The line types shared by the reading side and the consumers: chunks of
// bytes that lines point into, runs of whole lines, batches of runs, and
// iteration over the lines of a run. Depends on nothing else of the program.
#ifndef LINEFUNNEL_UTILS_LINES_H_
#define LINEFUNNEL_UTILS_LINES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace utils {

// Bytes that lines point into. Shared, so a reader hands lines on without
// copying them and moves on to a fresh buffer.
struct Chunk {
  std::shared_ptr<char[]> bytes;
  std::size_t size = 0;

  char* data() const { return bytes.get(); }
};

// A chunk of `size` bytes, left uninitialised.
Chunk NewChunk(std::size_t size);

// Whole lines as they lie in a file: each ends in a line feed, except
// perhaps the last. Line feeds (and carriage returns) are white space, so a
// consumer can count or search the text of many lines in one sweep.
struct LineRun {
  std::string_view text;
  std::uint32_t lineCount = 0;
};

// Sets `line` to the first line of `text` (whole lines, not empty), without
// its line feed and without one carriage return directly before it.
// Returns the bytes that line takes up in `text`.
inline std::size_t FirstLine(std::string_view text, std::string_view& line) {
  const auto* feed = static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
  if (feed == nullptr) {
    line = text;
    return text.size();
  }
  const std::size_t length = static_cast<std::size_t>(feed - text.data());
  line = text.substr(0, length > 0 && feed[-1] == '\r' ? length - 1 : length);
  return length + 1;
}

// Calls `f` with each line of `text` (whole lines).
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  std::string_view line;
  while (!text.empty()) {
    text.remove_prefix(FirstLine(text, line));
    f(line);
  }
}

class LineBatch {
 public:
  // Adds `lineCount` whole lines lying in `chunk`; the batch keeps the chunk
  // alive.
  void AddLines(std::string_view text, std::uint32_t lineCount, const Chunk& chunk);
  // Adds a copy of `line`; for producers without chunks of their own.
  void AddCopy(std::string_view line);
  // Empties the batch but keeps its memory for the next use.
  void Clear();

  std::size_t size() const { return lineCount_; }
  bool empty() const { return lineCount_ == 0; }
  // Bytes of the chunks this batch holds alive.
  std::size_t chunkBytes() const { return chunkBytes_; }
  std::span<const LineRun> runs() const { return runs_; }
  // Every line, in order.
  std::vector<std::string_view> lines() const;

 private:
  std::vector<LineRun> runs_;
  std::vector<std::shared_ptr<char[]>> chunks_;
  // Small, so a slot with its batch fits one cache line.
  std::uint32_t lineCount_ = 0;
  std::uint32_t chunkBytes_ = 0;
};

}  // namespace utils

#endif  // LINEFUNNEL_UTILS_LINES_H_
