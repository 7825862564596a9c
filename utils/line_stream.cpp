#include "utils/line_stream.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

Chunk NewChunk(std::size_t size) {
  return {std::make_shared_for_overwrite<char[]>(size), size};
}

void LineBatch::Add(std::string_view line, const Chunk& chunk) {
  const bool sameChunk = !chunks_.empty() && chunks_.back() == chunk.bytes;
  if (!sameChunk) {
    chunks_.push_back(chunk.bytes);
    chunkBytes_ += chunk.size;
  }
  const auto index = static_cast<std::uint32_t>(lines_.size());
  lines_.push_back(line);

  // Extend the last run when only a line ending separates it from this line.
  if (sameChunk && !runs_.empty()) {
    LineRun& run = runs_.back();
    const char* runEnd = run.text.data() + run.text.size();
    const std::ptrdiff_t gap = line.data() - runEnd;
    if ((gap == 1 && runEnd[0] == '\n') || (gap == 2 && runEnd[0] == '\r' && runEnd[1] == '\n')) {
      run.text = std::string_view(run.text.data(), run.text.size() + gap + line.size());
      ++run.lineCount;
      return;
    }
  }
  runs_.push_back({line, index, 1});
}

void LineBatch::Clear() {
  lines_.clear();
  runs_.clear();
  chunks_.clear();
  chunkBytes_ = 0;
}

void LineBatch::AddCopy(std::string_view line) {
  Chunk chunk = NewChunk(line.size() + 1);  // never empty, so never a null chunk
  std::memcpy(chunk.data(), line.data(), line.size());
  Add(std::string_view(chunk.data(), line.size()), chunk);
}

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// A sleep and wake-up between threads costs 10-16 us here, several times the
// consumer's work on a batch; polling for about as long first avoids most of
// them while wasting little when the other side is slow.
constexpr int kSpinIterations = 500;

constexpr std::size_t kMaxSpareBatches = 4;

}  // namespace

template <typename Ready>
void LineStream::SpinBriefly(Ready ready) {
  for (int i = 0; i < kSpinIterations && !ready(); ++i) CpuRelax();
}

void LineStream::Send(LineBatch& batch) {
  const std::size_t n = batch.size();
  if (n == 0) return;
  SpinBriefly([&] { return waitingHint_.load(std::memory_order_relaxed) + n <= capacity_; });
  {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return waitingLines_ + n <= capacity_; });
    batches_.push_back(std::move(batch));
    waitingLines_ += n;
    waitingHint_.store(waitingLines_, std::memory_order_relaxed);
    if (spare_.empty()) {
      batch = LineBatch();
    } else {
      batch = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  notEmpty_.notify_one();
}

bool LineStream::Receive(LineBatch& batch) {
  batch.Clear();  // outside the lock: this may free chunks
  SpinBriefly([&] {
    return waitingHint_.load(std::memory_order_relaxed) > 0 ||
           closedHint_.load(std::memory_order_relaxed);
  });
  {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !batches_.empty() || closed_; });
    if (batches_.empty()) return false;
    if (spare_.size() < kMaxSpareBatches) spare_.push_back(std::move(batch));
    batch = std::move(batches_.front());
    batches_.pop_front();
    waitingLines_ -= batch.size();
    waitingHint_.store(waitingLines_, std::memory_order_relaxed);
  }
  // Several senders may wait for different amounts of room.
  notFull_.notify_all();
  return true;
}

bool LineStream::ReceiveLine(std::string& line) {
  {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !batches_.empty() || closed_; });
    if (batches_.empty()) return false;
    LineBatch& front = batches_.front();
    line.assign(front.lines()[frontLinesTaken_]);
    --waitingLines_;
    waitingHint_.store(waitingLines_, std::memory_order_relaxed);
    if (++frontLinesTaken_ == front.size()) {
      batches_.pop_front();
      frontLinesTaken_ = 0;
    }
  }
  notFull_.notify_all();
  return true;
}

void LineStream::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closedHint_.store(true, std::memory_order_relaxed);
  }
  notEmpty_.notify_all();
}
