#include "utils/line_stream.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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
    chunkBytes_ += chunk.size;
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

namespace {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// The lock is held for a few dozen nanoseconds at a time; a thread that
// finds it taken would lose far more by sleeping than by retrying.
std::unique_lock<std::mutex> LockSoon(std::mutex& mu) {
  std::unique_lock lock(mu, std::try_to_lock);
  for (int i = 0; i < 100 && !lock.owns_lock(); ++i) {
    CpuRelax();
    lock.try_lock();
  }
  if (!lock.owns_lock()) lock.lock();
  return lock;
}

}  // namespace

template <typename Ready>
bool AdaptiveSpin::Until(Ready ready) {
  const int budget = budget_.load(std::memory_order_relaxed);
  for (int i = 0; i < budget; ++i) {
    if (ready()) {
      if (budget < kMaxSpins) budget_.store(budget * 2, std::memory_order_relaxed);
      return true;
    }
    CpuRelax();
  }
  if (ready()) return true;
  if (budget > kMinSpins) budget_.store(budget / 2, std::memory_order_relaxed);
  return false;
}

LineStream::LineStream(std::size_t capacity) : capacity_(capacity), slots_(capacity) {}

bool LineStream::SenderFits() const {
  return !sleepingSenders_.empty() && waitingLines_ + *sleepingSenders_.begin() <= capacity_;
}

void LineStream::WaitForRoom(std::unique_lock<std::mutex>& lock, std::size_t lines) {
  if (waitingLines_ + lines <= capacity_) return;
  auto sleeping = sleepingSenders_.insert(lines);
  notFull_.wait(lock, [&] { return waitingLines_ + lines <= capacity_; });
  sleepingSenders_.erase(sleeping);
}

void LineStream::WaitForLines(std::unique_lock<std::mutex>& lock) {
  if (batches_ > 0 || closed_) return;
  ++sleepingReceivers_;
  notEmpty_.wait(lock, [&] { return batches_ > 0 || closed_; });
  --sleepingReceivers_;
}

void LineStream::Append(std::unique_lock<std::mutex>& lock, LineBatch& batch) {
  const std::size_t n = batch.size();
  std::swap(slots_[(head_ + batches_) % slots_.size()], batch);
  ++batches_;
  waitingLines_ += n;
  waitingHint_.store(waitingLines_, std::memory_order_relaxed);
  const bool wake = sleepingReceivers_ > 0;
  lock.unlock();
  if (wake) notEmpty_.notify_one();
}

void LineStream::Send(LineBatch& batch) {
  const std::size_t n = batch.size();
  if (n == 0) return;
  senderSpin_.Until([&] { return waitingHint_.load(std::memory_order_relaxed) + n <= capacity_; });
  std::unique_lock lock = LockSoon(mu_);
  WaitForRoom(lock, n);
  Append(lock, batch);
}

bool LineStream::TrySend(LineBatch& batch) {
  const std::size_t n = batch.size();
  if (n == 0) return true;
  if (waitingHint_.load(std::memory_order_relaxed) + n > capacity_) return false;
  std::unique_lock lock = LockSoon(mu_);
  if (waitingLines_ + n > capacity_) return false;
  Append(lock, batch);
  return true;
}

bool LineStream::Receive(LineBatch& batch) {
  batch.Clear();  // outside the lock: this may free chunks
  receiverSpin_.Until([&] {
    return waitingHint_.load(std::memory_order_relaxed) > 0 || closedHint_.load(std::memory_order_relaxed);
  });
  bool wake;
  {
    std::unique_lock lock = LockSoon(mu_);
    WaitForLines(lock);
    if (batches_ == 0) return false;
    std::swap(slots_[head_], batch);
    head_ = (head_ + 1) % slots_.size();
    --batches_;
    waitingLines_ -= batch.size();
    waitingHint_.store(waitingLines_, std::memory_order_relaxed);
    wake = SenderFits();
  }
  // Several senders may wait for different amounts of room.
  if (wake) notFull_.notify_all();
  return true;
}

bool LineStream::ReceiveLine(std::string& line) {
  bool wake;
  {
    std::unique_lock lock(mu_);
    WaitForLines(lock);
    if (batches_ == 0) return false;
    LineBatch& front = slots_[head_];
    const std::span<const LineRun> runs = front.runs();
    std::string_view taken;
    frontOffset_ += FirstLine(runs[frontRun_].text.substr(frontOffset_), taken);
    line.assign(taken);
    if (frontOffset_ == runs[frontRun_].text.size()) {
      frontOffset_ = 0;
      if (++frontRun_ == runs.size()) {
        frontRun_ = 0;
        front.Clear();
        head_ = (head_ + 1) % slots_.size();
        --batches_;
      }
    }
    --waitingLines_;
    waitingHint_.store(waitingLines_, std::memory_order_relaxed);
    // Woken for every line taken, senders would mostly go back to sleep.
    wake = SenderFits();
  }
  if (wake) notFull_.notify_all();
  return true;
}

void LineStream::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closedHint_.store(true, std::memory_order_release);
  }
  notEmpty_.notify_all();
}
