// Any bytes, handed to LineScanner through a pipe in read sizes the input
// chooses: the lines and the error must equal a plain split of the bytes,
// cut before the first line over 65,535 bytes.
//
// Input: the last bytes choose the set-up (read sizes, how the scanner is
// called, size hint, read-ahead board); the rest is the content, byte for
// byte, except that FF b hi lo stands for the byte b repeated
// (hi * 256 + lo + 1) times, so that lines near the limit take four bytes.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/reference.h"
#include "utils/line_scanner.h"
#include "utils/line_stream.h"

namespace {

// Enough for a line over the limit with others around it, across several
// buffers; more only slows each run down.
constexpr std::size_t kMaxContent = 160 * 1024;
constexpr std::size_t kPipeSize = 64 * 1024;
// Pieces past this many are as large as the pipe: each piece costs a hand-over
// between threads (some 15 us), and short reads matter most near the
// buffer's steps, which the chosen sizes reach in a few pieces.
constexpr std::size_t kChosenReads = 64;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "line scanner: %s\n", what);
  std::abort();
}

// The content as the input writes it, runs expanded.
std::string Content(const std::vector<std::uint8_t>& encoded) {
  std::string content;
  for (std::size_t i = 0; i < encoded.size() && content.size() < kMaxContent;) {
    if (encoded[i] == 0xFF && i + 4 <= encoded.size()) {
      const std::size_t run = (std::size_t{encoded[i + 2]} << 8 | encoded[i + 3]) + 1;
      content.append(std::min(run, kMaxContent - content.size()), static_cast<char>(encoded[i + 1]));
      i += 4;
    } else {
      content += static_cast<char>(encoded[i++]);
    }
  }
  return content;
}

// Short reads mostly, then sizes around the buffer's steps.
std::size_t ReadSize(std::uint8_t b) {
  static constexpr std::size_t kAwkward[] = {4095, 4096, 4097, 8191, 8192, 16384, 32767, 65535, 65536};
  if (b < 128) return 1 + b;
  if (b < 192) return 128 * (b - 127);
  return kAwkward[(b - 192) % std::size(kAwkward)];
}

// Writes `content` in pieces of the chosen sizes, each only once the reader
// has taken all of the one before, so that no read returns more than one
// piece; then closes `handle`.
void Feed(int handle, std::string_view content, const std::vector<std::size_t>& sizes) {
  std::size_t at = 0;
  for (std::size_t k = 0; at < content.size(); ++k) {
    int pending = 0;
    while (ioctl(handle, FIONREAD, &pending) == 0 && pending > 0) sched_yield();
    const std::size_t piece = std::min(k < kChosenReads ? sizes[k % sizes.size()] : kPipeSize, content.size() - at);
    for (std::size_t done = 0; done < piece;) {
      const ssize_t n = write(handle, content.data() + at + done, piece - done);
      Check(n > 0, "write to the pipe");
      done += static_cast<std::size_t>(n);
    }
    at += piece;
  }
  close(handle);
}

// One writer thread for the whole run: starting a thread per input took
// most of the time of a small one.
class Feeder {
 public:
  Feeder() : thread_([this] { Run(); }) {}
  ~Feeder() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Feeds on the writer thread; `content` and `sizes` must stay until Wait.
  void Start(int handle, std::string_view content, const std::vector<std::size_t>& sizes) {
    std::lock_guard lock(mu_);
    handle_ = handle;
    content_ = content;
    sizes_ = &sizes;
    cv_.notify_all();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return handle_ < 0; });
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || handle_ >= 0; });
      if (quit_) return;
      const int handle = handle_;
      const std::string_view content = content_;
      const std::vector<std::size_t>& sizes = *sizes_;
      lock.unlock();
      Feed(handle, content, sizes);
      lock.lock();
      handle_ = -1;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  int handle_ = -1;
  std::string_view content_;
  const std::vector<std::size_t>* sizes_ = nullptr;
  std::thread thread_;
};

struct Lines {
  std::vector<std::string_view> lines;  // into the content
  std::vector<std::size_t> ends;        // where each line ends in the content, past its line feed
  std::string error;
};

// The plain split, cut before the first line that (with a carriage return
// before its line feed, but not the line feed) exceeds the limit.
Lines Model(std::string_view content) {
  Lines want;
  std::size_t start = 0;
  for (std::string_view line : testing_util::ReferenceLines(content)) {
    const std::size_t feed = content.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? content.size() : feed;
    if (end - start > 65535) {
      want.error = "line longer than 65535 bytes";
      break;
    }
    want.lines.push_back(line);
    start = std::min(end + 1, content.size());
    want.ends.push_back(start);
  }
  return want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto flags = in.ConsumeIntegral<std::uint8_t>();
  std::vector<std::size_t> readSizes(in.ConsumeIntegralInRange(1, 8));
  for (std::size_t& s : readSizes) s = ReadSize(in.ConsumeIntegral<std::uint8_t>());
  // Per call: bits 0-2 how many lines (0 for Next), bit 3 a ReadAhead first,
  // bit 4 a board job run first.
  std::vector<std::uint8_t> calls(in.ConsumeIntegralInRange(1, 8));
  for (std::uint8_t& c : calls) c = in.ConsumeIntegral<std::uint8_t>();
  const std::size_t arbitraryHint = in.ConsumeIntegralInRange<std::size_t>(0, 1 << 20);
  const std::string content = Content(in.ConsumeRemainingBytes<std::uint8_t>());

  const bool useBoard = flags & 1;
  // None, the right one, one for a file that grew since, or any.
  const std::size_t hints[] = {0, content.size(), content.size() / 3, arbitraryHint};
  const std::size_t sizeHint = hints[(flags >> 1) & 3];
  static constexpr std::size_t kBatch[] = {0, 1, 2, 3, 5, 64, 1000, 100000};

  int fds[2];
  Check(pipe2(fds, O_CLOEXEC) == 0, "pipe");
  Check(fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize)) >= 0, "pipe size");
  static Feeder feeder;
  feeder.Start(fds[1], content, readSizes);

  // Compared as they come: copies of lines near the limit cost more than
  // the scan.
  const Lines want = Model(content);
  std::size_t lineIndex = 0;
  std::string error;
  {
    ReadAheadBoard board;
    LineScanner scanner(fds[0], sizeHint, useBoard ? &board : nullptr);
    for (std::size_t k = 0;; ++k) {
      const std::uint8_t call = calls[k % calls.size()];
      if (call & 8) scanner.ReadAhead();
      if (call & 16) board.RunOne();
      const std::size_t batch = kBatch[call & 7];
      std::string_view text;
      std::size_t lineCount = 1;
      const LineScanner::Status status = batch == 0 ? scanner.Next(text) : scanner.NextLines(batch, text, lineCount);
      if (status == LineScanner::Status::kError) error = scanner.error();
      if (status != LineScanner::Status::kLine) break;

      const Chunk& chunk = scanner.chunk();
      Check(text.data() >= chunk.data() && text.data() + text.size() <= chunk.data() + chunk.size,
            "lines lie in the chunk");
      Check(scanner.bufferSize() <= LineScanner::kMaxBuffer, "buffer within its limit");
      Check(lineCount >= 1 && lineCount <= std::max<std::size_t>(batch, 1), "line count within the batch");
      Check(lineIndex + lineCount <= want.lines.size(), "no more lines than the model's");
      if (batch == 0) {
        Check(text == want.lines[lineIndex++], "line");
        continue;
      }
      // The text is the lines as they lie in the file, endings included.
      const std::size_t begin = want.lines[lineIndex].data() - content.data();
      Check(text == std::string_view(content).substr(begin, want.ends[lineIndex + lineCount - 1] - begin),
            "text of the lines");
      std::size_t seen = 0;
      ForEachLine(text, [&](std::string_view line) {
        Check(seen < lineCount && line == want.lines[lineIndex + seen], "line of the text");
        ++seen;
      });
      Check(seen == lineCount, "lines in the text");
      lineIndex += lineCount;
    }
  }
  char sink[4096];
  while (read(fds[0], sink, sizeof sink) > 0) {
  }  // lets the writer finish after a scan that stopped early
  feeder.Wait();
  close(fds[0]);

  Check(lineIndex == want.lines.size(), "every line");
  Check(error == want.error, "error");
  return 0;
}
