// The line types: chunks, runs of whole lines, batches, and the lines of a run.
#include "utils/lines.h"

#include <mutex>

namespace utils {

namespace {

// Keeps freed chunk memory for the next chunk of the same size. Chunks are
// allocated by readers and freed by the consumer; handing that memory
// through malloc makes the two threads contend on the readers' heap and the
// heap shrink and grow over and over (page faults, TLB flushes).
class ChunkRecycler {
 public:
  static constexpr std::size_t kMaxKept = 64;

  char* Take(std::size_t size) {
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < kept_.size(); ++i) {
        if (kept_[i].size == size) {
          char* bytes = kept_[i].bytes;
          kept_[i] = kept_.back();
          kept_.pop_back();
          return bytes;
        }
      }
    }
    return new char[size];
  }

  void Give(char* bytes, std::size_t size) {
    {
      std::lock_guard lock(mu_);
      if (kept_.size() < kMaxKept) {
        kept_.push_back({bytes, size});
        return;
      }
    }
    delete[] bytes;
  }

 private:
  struct Kept {
    char* bytes;
    std::size_t size;
  };
  std::mutex mu_;
  std::vector<Kept> kept_;
};

// Never destroyed: chunks may be freed by threads that outlive main.
ChunkRecycler& Recycler() {
  static ChunkRecycler* recycler = new ChunkRecycler;
  return *recycler;
}

}  // namespace

Chunk NewChunk(std::size_t size) {
  char* bytes = Recycler().Take(size);
  return {std::shared_ptr<char[]>(bytes, [size](char* p) { Recycler().Give(p, size); }), size};
}

void LineBatch::AddLines(std::string_view text, std::uint32_t lineCount, const Chunk& chunk) {
  const bool sameChunk = !chunks_.empty() && chunks_.back() == chunk.bytes;
  if (!sameChunk) {
    chunks_.push_back(chunk.bytes);
    chunkBytes_ += static_cast<std::uint32_t>(chunk.size);
  }
  lineCount_ += lineCount;
  // Lines that continue the last run in place extend it.
  if (sameChunk && !runs_.empty()) {
    LineRun& run = runs_.back();
    if (run.text.data() + run.text.size() == text.data() && run.text.ends_with('\n')) {
      run.text = std::string_view(run.text.data(), run.text.size() + text.size());
      run.lineCount += lineCount;
      return;
    }
  }
  runs_.push_back({text, lineCount});
}

void LineBatch::AddCopy(std::string_view line) {
  // A line ending in CR gets "\r\n", so that reading it back drops only the
  // added CR and keeps its own.
  const std::string_view ending = line.ends_with('\r') ? "\r\n" : "\n";
  Chunk chunk = NewChunk(line.size() + ending.size());
  std::memcpy(chunk.data(), line.data(), line.size());
  std::memcpy(chunk.data() + line.size(), ending.data(), ending.size());
  AddLines(std::string_view(chunk.data(), chunk.size), 1, chunk);
}

void LineBatch::Clear() {
  runs_.clear();
  chunks_.clear();
  lineCount_ = 0;
  chunkBytes_ = 0;
}

std::vector<std::string_view> LineBatch::lines() const {
  std::vector<std::string_view> all;
  all.reserve(lineCount_);
  for (const LineRun& run : runs_) ForEachLine(run.text, [&](std::string_view line) { all.push_back(line); });
  return all;
}

}  // namespace utils
