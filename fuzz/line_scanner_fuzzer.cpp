// Any bytes, handed to utils::LineScanner from memory in read sizes the input
// chooses: the lines and the error must equal a plain split of the bytes,
// cut before the first line over 65,535 bytes. The scanner knows no threads,
// so its pending reads are handed out, run and given back here, at the points
// the input chooses.
//
// Input: the last bytes choose the set-up (read sizes, how the scanner is
// called, size hint); the rest is the content, byte for byte, except that
// FF b hi lo stands for the byte b repeated (hi * 256 + lo + 1) times, so
// that lines near the limit take four bytes. Runs of line feeds add at most
// kRunFeeds of them in all: a run's cost is its lines (the model and the
// checks go line by line), and a hundred thousand empty lines reach nothing
// that a few hundred do not.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/reference.h"
#include "utils/line_scanner.h"
#include "utils/lines.h"

namespace {

// Enough for a line over the limit with others around it, across several
// buffers; more only slows each run down.
constexpr std::size_t kMaxContent = 160 * 1024;
// More than the largest batch the calls ask for but one, and than a 4 KiB
// buffer can hold of other lines.
constexpr std::size_t kRunFeeds = 1024;
// Reads past this many are as large as asked for: short reads matter most
// near the buffer's steps, which the chosen sizes reach in a few reads.
constexpr std::size_t kChosenReads = 64;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "line scanner: %s\n", what);
  std::abort();
}

// Sets `content` to the content as the input writes it, runs expanded.
void Content(const std::vector<std::uint8_t>& encoded, std::string& content) {
  content.clear();
  std::size_t runFeeds = kRunFeeds;
  for (std::size_t i = 0; i < encoded.size() && content.size() < kMaxContent;) {
    if (encoded[i] == 0xFF && i + 4 <= encoded.size()) {
      std::size_t run = std::min((std::size_t{encoded[i + 2]} << 8 | encoded[i + 3]) + 1, kMaxContent - content.size());
      if (encoded[i + 1] == '\n') {
        run = std::min(run, runFeeds);
        runFeeds -= run;
      }
      content.append(run, static_cast<char>(encoded[i + 1]));
      i += 4;
    } else {
      content += static_cast<char>(encoded[i++]);
    }
  }
}

// Short reads mostly, then sizes around the buffer's steps.
std::size_t ReadSize(std::uint8_t b) {
  static constexpr std::size_t kAwkward[] = {4095, 4096, 4097, 8191, 8192, 16384, 32767, 65535, 65536};
  if (b < 128) return 1 + b;
  if (b < 192) return 128 * (b - 127);
  return kAwkward[(b - 192) % std::size(kAwkward)];
}

struct Lines {
  std::vector<std::string_view> lines;  // into the content
  std::vector<std::size_t> ends;        // where each line ends in the content, past its line feed
  std::string error;
};

// The plain split, cut before the first line that (with a carriage return
// before its line feed, but not the line feed) exceeds the limit.
void Model(std::string_view content, Lines& want) {
  want.lines.clear();
  want.ends.clear();
  want.error.clear();
  std::size_t start = 0;
  for (std::string_view line : test_util::ReferenceLines(content)) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto flags = in.ConsumeIntegral<std::uint8_t>();
  std::vector<std::size_t> readSizes(in.ConsumeIntegralInRange(1, 8));
  for (std::size_t& s : readSizes) s = ReadSize(in.ConsumeIntegral<std::uint8_t>());
  // Per call: bits 0-2 how many lines (0 for Next), and first: bit 3 a
  // ReadEarly, bit 4 a read handed out, bit 5 the read handed out run, bit 6
  // that read given back.
  std::vector<std::uint8_t> calls(in.ConsumeIntegralInRange(1, 8));
  for (std::uint8_t& c : calls) c = in.ConsumeIntegral<std::uint8_t>();
  const std::size_t arbitraryHint = in.ConsumeIntegralInRange<std::size_t>(0, 1 << 20);
  // Kept from run to run: fresh blocks this large come from the system and
  // go back to it, which took most of the time of a run.
  static std::string content;
  Content(in.ConsumeRemainingBytes<std::uint8_t>(), content);

  // None, the right one, one for a file that grew since, or any.
  const std::size_t hints[] = {0, content.size(), content.size() / 3, arbitraryHint};
  const std::size_t sizeHint = hints[(flags >> 1) & 3];
  static constexpr std::size_t kBatch[] = {0, 1, 2, 3, 5, 64, 1000, 100000};

  // The content, in reads of the chosen sizes.
  std::size_t at = 0, reads = 0;
  auto source = [&](char* into, std::size_t size) {
    const std::size_t chosen = reads < kChosenReads ? readSizes[reads % readSizes.size()] : size;
    ++reads;
    const std::size_t n = std::min({size, chosen, content.size() - at});
    std::copy_n(content.data() + at, n, into);
    at += n;
    return utils::platform::ReadResult{n, {}};
  };

  // Compared as they come: copies of lines near the limit cost more than
  // the scan.
  static Lines want;
  Model(content, want);
  std::size_t lineIndex = 0;
  std::string error;
  utils::LineScanner scanner(source, sizeHint);
  std::optional<utils::LineScanner::PendingRead> handedOut;
  for (std::size_t k = 0;; ++k) {
    const std::uint8_t call = calls[k % calls.size()];
    if (call & 8) scanner.ReadEarly();
    if (call & 16 && !handedOut) {
      utils::LineScanner::PendingRead read;
      if (scanner.HandOutRead(read)) handedOut = std::move(read);
    }
    if (call & 32 && handedOut) handedOut->Run();
    if (call & 64 && handedOut) {
      scanner.TakeBack(std::move(*handedOut));  // early, run or not
      handedOut.reset();
    }
    const std::size_t batch = kBatch[call & 7];
    std::string_view text;
    std::size_t lineCount = 1;
    const utils::LineScanner::Status status =
        batch == 0 ? scanner.Next(text) : scanner.NextLines(batch, text, lineCount);
    if (status == utils::LineScanner::Status::kAwaitRead) {
      Check(handedOut.has_value(), "waits only for a read handed out");
      scanner.TakeBack(std::move(*handedOut));
      handedOut.reset();
      continue;
    }
    if (status == utils::LineScanner::Status::kError) error = scanner.error();
    if (status != utils::LineScanner::Status::kLine) break;

    const utils::Chunk& chunk = scanner.chunk();
    Check(text.data() >= chunk.data() && text.data() + text.size() <= chunk.data() + chunk.size,
          "lines lie in the chunk");
    Check(scanner.bufferSize() <= utils::LineScanner::kMaxBuffer, "buffer within its limit");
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
    utils::ForEachLine(text, [&](std::string_view line) {
      Check(seen < lineCount && line == want.lines[lineIndex + seen], "line of the text");
      ++seen;
    });
    Check(seen == lineCount, "lines in the text");
    lineIndex += lineCount;
  }

  Check(lineIndex == want.lines.size(), "every line");
  Check(error == want.error, "error");
  return 0;
}
