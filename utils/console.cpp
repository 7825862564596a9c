#include "utils/console.h"

#include <mutex>
#include <string>

#include "utils/platform.h"

namespace console {
namespace {

// Large writes keep a run that prints millions of lines cheap.
constexpr std::size_t kFlushThreshold = 64 * 1024;

class Output {
 public:
  void Println(std::initializer_list<std::string_view> operands) {
    std::lock_guard lock(mu_);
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

  // Holds the lock to the end, so no message is half-written when the process goes.
  [[noreturn]] void Exit(int status) {
    mu_.lock();
    FlushLocked();
    if (status == 0 && failed_) status = 1;
    platform::ExitNow(status);
  }

 private:
  void FlushLocked() {
    if (buffer_.empty()) return;
    if (!failed_) {
      switch (platform::WriteAll(platform::kStdout, buffer_.data(), buffer_.size())) {
        case platform::WriteStatus::kOk:
          break;
        case platform::WriteStatus::kBrokenPipe:
          platform::ExitOnBrokenPipe();
        case platform::WriteStatus::kFailed:
          failed_ = true;  // later messages are dropped; the exit status tells
          break;
      }
    }
    buffer_.clear();
  }

  std::mutex mu_;
  std::string buffer_;
  bool toTerminal_ = platform::IsTerminal(platform::kStdout);
  bool failed_ = false;
};

// Never destroyed: threads that outlive main may still print.
Output& TheOutput() {
  static Output* output = new Output;
  return *output;
}

}  // namespace

void Println(std::initializer_list<std::string_view> operands) { TheOutput().Println(operands); }

void Flush() { TheOutput().Flush(); }

void Exit(int status) { TheOutput().Exit(status); }

void WriteError(std::string_view text) {
  platform::WriteAll(platform::kStderr, text.data(), text.size());
}

}  // namespace console
