#include "utils/console.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "utils/platform.h"

namespace utils::console {
namespace {

// Large writes keep a run that prints millions of lines cheap.
constexpr std::size_t kFlushThreshold = 64 * 1024;

// Where the message that this thread is adding starts in the buffer.
constexpr std::size_t kNoMessage = SIZE_MAX;
thread_local std::size_t messageStart = kNoMessage;

struct MessageStart {
  explicit MessageStart(std::size_t at) { messageStart = at; }
  ~MessageStart() { messageStart = kNoMessage; }
};

class Output {
 public:
  void Println(std::initializer_list<std::string_view> operands) {
    std::lock_guard lock(mu_);
    const MessageStart start(buffer_.size());
    bool first = true;
    for (std::string_view operand : operands) {
      if (!first) buffer_ += ' ';
      buffer_ += operand;
      first = false;
    }
    buffer_ += '\n';
    if (toTerminal_ || buffer_.size() >= kFlushThreshold) FlushLocked();
  }

  void Flush() {
    std::lock_guard lock(mu_);
    FlushLocked();
  }

  // A message in pieces: BeginMessage takes the lock, EndMessage lets it go.
  void BeginMessage() {
    mu_.lock();
    messageStart = buffer_.size();
  }

  void AppendLocked(std::string_view piece) {
    if (buffer_.size() + piece.size() < kFlushThreshold) {
      buffer_ += piece;
      if (toTerminal_) FlushLocked();
      return;
    }
    FlushLocked();
    // A large piece goes out as it is, not through a buffer grown to its size.
    if (piece.size() >= kFlushThreshold) {
      WriteLocked(piece);
    } else {
      buffer_ += piece;
    }
  }

  void EndMessage() {
    buffer_ += '\n';
    if (toTerminal_ || buffer_.size() >= kFlushThreshold) FlushLocked();
    if (buffer_.capacity() > 2 * kFlushThreshold) buffer_.shrink_to_fit();
    messageStart = kNoMessage;
    mu_.unlock();
  }

  // Holds the lock to the end, so no message is half-written when the process goes.
  [[noreturn]] void Exit(int status) {
    mu_.lock();
    FlushLocked();
    if (status == 0 && failed_) status = 1;
    platform::ExitNow(status);
  }

  [[noreturn]] void ExitOutOfMemory() {
    // Within a message this thread holds the lock already, and the buffer
    // ends in what it was adding: that is dropped (a message in pieces may
    // have been flushed in part since it began).
    if (messageStart == kNoMessage) {
      mu_.lock();
    } else {
      buffer_.resize(std::min(messageStart, buffer_.size()));  // shrinks: allocates nothing
    }
    FlushLocked();
    constexpr std::string_view kMessage = "Error: out of memory\n";
    if (!failed_) platform::WriteAll(platform::kStdout, kMessage.data(), kMessage.size());
    platform::ExitNow(1);
  }

 private:
  void FlushLocked() {
    if (buffer_.empty()) return;
    WriteLocked(buffer_);
    buffer_.clear();
  }

  void WriteLocked(std::string_view text) {
    if (failed_) return;
    switch (platform::WriteAll(platform::kStdout, text.data(), text.size())) {
      case platform::WriteStatus::kOk:
        break;
      case platform::WriteStatus::kBrokenPipe:
        platform::ExitOnBrokenPipe();
      case platform::WriteStatus::kFailed:
        failed_ = true;  // later messages are dropped; the exit status tells
        break;
    }
  }

  std::mutex mu_;
  std::string buffer_;
  bool toTerminal_ = platform::IsTerminal(platform::kStdout);
  bool failed_ = false;
};

// Set once the output exists; read by ExitOutOfMemory, which must not create it.
std::atomic<Output*> created{nullptr};

// Never destroyed: threads that outlive main may still print.
Output& TheOutput() {
  static Output* output = [] {
    auto* made = new Output;
    created.store(made, std::memory_order_release);
    return made;
  }();
  return *output;
}

}  // namespace

void Println(std::initializer_list<std::string_view> operands) { TheOutput().Println(operands); }

void Flush() { TheOutput().Flush(); }

MessageWriter::MessageWriter(std::string_view first) {
  TheOutput().BeginMessage();
  TheOutput().AppendLocked(first);
}

MessageWriter::~MessageWriter() { TheOutput().EndMessage(); }

void MessageWriter::Append(std::string_view piece) { TheOutput().AppendLocked(piece); }

void Exit(int status) { TheOutput().Exit(status); }

void ExitOutOfMemory() {
  if (Output* output = created.load(std::memory_order_acquire)) output->ExitOutOfMemory();
  constexpr std::string_view kMessage = "Error: out of memory\n";
  platform::WriteAll(platform::kStdout, kMessage.data(), kMessage.size());
  platform::ExitNow(1);
}

void WriteError(std::string_view text) {
  platform::WriteAll(platform::kStderr, text.data(), text.size());
}

}  // namespace utils::console
