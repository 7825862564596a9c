#include "utils/line_scanner.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/reference.h"
#include "tests/test_util.h"
#include "utils/cpu.h"

namespace utils {
namespace {

using test_util::SplitLines;
using test_util::VariedLines;

struct Scan {
  std::vector<std::string> lines;
  std::string text;  // the texts NextLines gave, joined
  LineScanner::Status last = LineScanner::Status::kLine;
  std::string error;
  std::size_t largestBuffer = 0;
};

// How a scan takes lines: one at a time with Next (0), or NextLines with
// this many at most.
const std::size_t kModes[] = {0, 1, 3, 1000};

// Reads `handle`, opened at `sizeAtOpen` bytes, to the end, checking on the way that what comes back lies
// inside the chunk the scanner reports and that the buffer stays within its
// limit. With `handOut`, every read the scanner can make early is handed
// out, and run only when the scanner waits for it.
Scan ScanHandle(platform::FileHandle handle, std::size_t sizeAtOpen, std::size_t mode, std::size_t maxLines,
                bool handOut = false) {
  Scan scan;
  LineScanner scanner(handle, sizeAtOpen);
  std::optional<LineScanner::PendingRead> out;
  std::string_view text;
  std::size_t lineCount = 0;
  for (;;) {
    scan.last = mode == 0 ? scanner.Next(text) : scanner.NextLines(mode, text, lineCount);
    if (scan.last == LineScanner::Status::kAwaitRead && out) {
      scanner.TakeBack(std::move(*out));
      out.reset();
      continue;
    }
    if (scan.last != LineScanner::Status::kLine) break;
    if (handOut && !out) {
      LineScanner::PendingRead read;
      if (scanner.HandOutRead(read)) out = std::move(read);
    }
    const Chunk& chunk = scanner.chunk();
    EXPECT_TRUE(text.data() >= chunk.data() &&
                text.data() + text.size() <= chunk.data() + chunk.size)
        << "line " << scan.lines.size() << " lies outside its chunk";
    scan.largestBuffer = std::max(scan.largestBuffer, scanner.bufferSize());
    if (mode == 0) {
      scan.lines.emplace_back(text);
    } else {
      EXPECT_TRUE(lineCount >= 1 && lineCount <= mode) << lineCount;
      std::size_t seen = 0;
      ForEachLine(text, [&](std::string_view line) {
        scan.lines.emplace_back(line);
        ++seen;
      });
      EXPECT_EQ(seen, lineCount);
      scan.text += text;
    }
    if (scan.lines.size() > maxLines) {
      ADD_FAILURE() << "more lines than the input can hold";
      break;
    }
  }
  scan.error = scanner.error();
  return scan;
}

Scan ScanContent(const std::string& content, std::size_t mode, bool handOut = false) {
  test_util::TempDir dir;
  const platform::OpenedFile file = test_util::OpenAsFound(dir.Write("input.txt", content));
  Scan scan = ScanHandle(file.handle, file.size, mode, content.size() + 1, handOut);
  platform::CloseFile(file.handle);
  return scan;
}

// Checks a finished scan of `content`: every line, and for NextLines the
// text exactly as in the file.
void ExpectWhole(const Scan& scan, std::size_t mode, const std::string& content) {
  EXPECT_EQ(scan.last, LineScanner::Status::kEnd) << scan.error;
  EXPECT_TRUE(scan.lines == SplitLines(content));
  if (mode != 0) {
    EXPECT_TRUE(scan.text == content);
  }
  EXPECT_LE(scan.largestBuffer, LineScanner::kMaxBuffer);
}

// Printable form of lines for failure messages.
std::string Show(const std::vector<std::string>& lines) {
  std::string out = "{";
  for (const std::string& line : lines) out += " " + test_util::Escaped(line);
  return out + " }";
}

std::string ModeName(std::size_t mode) {
  return mode == 0 ? "Next" : "NextLines(" + std::to_string(mode) + ")";
}

TEST(LineScanner, SplitsAtLineFeeds) {
  for (std::size_t mode : kModes) {
    for (const auto& [content, want] : test_util::LineSplitCases()) {
      SCOPED_TRACE(ModeName(mode) + " of " + Show({content}));
      const Scan scan = ScanContent(content, mode);
      EXPECT_EQ(Show(scan.lines), Show(want));
      EXPECT_EQ(scan.last, LineScanner::Status::kEnd);
      if (mode != 0) {
        EXPECT_EQ(Show({scan.text}), Show({content}));
      }
      EXPECT_LE(scan.largestBuffer, LineScanner::kInitialBuffer);  // small file, small buffer
    }
  }
}

TEST(LineScanner, KeepsEveryByteButLineFeeds) {
  std::string content;
  std::string all;
  for (int b = 0; b < 256; ++b) {
    if (b == '\n') continue;
    all += static_cast<char>(b);
    content += static_cast<char>(b);
    content += b % 3 ? "z\n" : "z\r\n";  // one line per byte value, too
  }
  content += all + "\n" + all;
  for (std::size_t mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    const Scan scan = ScanContent(content, mode);
    ExpectWhole(scan, mode, content);
    ASSERT_FALSE(scan.lines.empty());
    EXPECT_TRUE(scan.lines.back() == all);
  }
}

// A line of `length` bytes, varied so that shifted or dropped bytes show.
std::string Pattern(std::size_t length, std::size_t seed) {
  std::string s(length, ' ');
  for (std::size_t i = 0; i < length; ++i) s[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
  return s;
}

TEST(LineScanner, LinesUpToTheLimitAreWhole) {
  struct Case {
    std::size_t length;
    const char* ending;
  };
  const Case cases[] = {
      {65535, ""}, {65535, "\n"}, {65534, "\r\n"},
  };
  // What comes before moves the long line to different places in the buffer.
  std::string manyLines;
  for (std::size_t i = 0; manyLines.size() < 70000; ++i) manyLines += Pattern(i % 150, i) + "\n";
  // After a full-size line, the next line starts one byte into a full buffer.
  const std::string prefixes[] = {"", "first\n", Pattern(4095, 1) + "\n", manyLines,
                                  Pattern(65535, 6) + "\n\n"};
  for (std::size_t mode : {0, 5}) {
    for (const std::string& prefix : prefixes) {
      for (const Case& c : cases) {
        SCOPED_TRACE(ModeName(mode) + ", prefix of " + std::to_string(prefix.size()) +
                     " bytes, line of " + std::to_string(c.length) + " bytes and " +
                     std::to_string(std::string_view(c.ending).size()) + " bytes of line ending");
        std::string content = prefix + Pattern(c.length, 4) + c.ending;
        if (*c.ending != '\0') content += "after\n";
        ExpectWhole(ScanContent(content, mode), mode, content);
      }
    }
  }
}

TEST(LineScanner, LongerLineIsAnErrorAfterTheLinesBefore) {
  const std::string prefixes[] = {"", "first\n", Pattern(4095, 1) + "\n", Pattern(65535, 2) + "\n"};
  for (std::size_t mode : {0, 5}) {
    for (const std::string& prefix : prefixes) {
      for (const char* ending : {"", "\n", "\r\n"}) {
        SCOPED_TRACE(ModeName(mode) + ", prefix of " + std::to_string(prefix.size()) +
                     " bytes, ending of " + std::to_string(std::string_view(ending).size()) +
                     " bytes");
        const std::string content = prefix + Pattern(65536, 5) + ending + "after\n";
        const Scan scan = ScanContent(content, mode);
        EXPECT_EQ(scan.last, LineScanner::Status::kError);
        EXPECT_FALSE(scan.error.empty());
        EXPECT_TRUE(scan.lines == SplitLines(prefix));
        EXPECT_LE(scan.largestBuffer, LineScanner::kMaxBuffer);
      }
    }
  }
}

TEST(LineScanner, ReadFailureIsAnError) {
  test_util::TempDir dir;
  const platform::FileHandle handle = test_util::OpenForReading(dir.path());  // reading a directory fails
  ASSERT_NE(handle, platform::kNoFile);
  const Scan scan = ScanHandle(handle, 0, 0, 0);
  platform::CloseFile(handle);
  EXPECT_EQ(scan.last, LineScanner::Status::kError);
  EXPECT_FALSE(scan.error.empty());
  EXPECT_TRUE(scan.lines.empty());
}

TEST(LineScanner, LinesStayValidWhileTheirChunkIsHeld) {
  const std::string content = VariedLines(1 << 20, 1);
  const std::vector<std::string> want = SplitLines(content);
  for (std::size_t mode : {0, 7}) {
    SCOPED_TRACE(ModeName(mode));
    test_util::TempDir dir;
    const platform::OpenedFile file = test_util::OpenAsFound(dir.Write("input.txt", content));
    LineScanner scanner(file.handle, file.size);
    // Everything returned is kept with its chunk to the end: a scanner that
    // overwrote a buffer still in use would change what it returned earlier.
    std::vector<std::pair<Chunk, std::string_view>> held;
    std::string_view text;
    std::size_t lineCount;
    LineScanner::Status status;
    while ((status = mode == 0 ? scanner.Next(text) : scanner.NextLines(mode, text, lineCount)) ==
           LineScanner::Status::kLine) {
      held.emplace_back(scanner.chunk(), text);
      ASSERT_LE(scanner.bufferSize(), LineScanner::kMaxBuffer);
      ASSERT_LE(held.size(), content.size());
    }
    platform::CloseFile(file.handle);
    EXPECT_EQ(status, LineScanner::Status::kEnd) << scanner.error();
    std::vector<std::string> got;
    for (const auto& [chunk, piece] : held) {
      if (mode == 0) {
        got.emplace_back(piece);
      } else {
        ForEachLine(piece, [&](std::string_view line) { got.emplace_back(line); });
      }
    }
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(got[i] == want[i]) << "line " << i;
    }
  }
}

TEST(LineScanner, FileChangedSinceItWasOpenedIsReadToItsNewEnd) {
  // The size at open only saves the read that would find the end.
  const std::string opened = "one\ntwo\n";
  const struct {
    const char* name;
    std::string now;
  } cases[] = {
      {"grew by a line", opened + "three\n"},
      {"grew past several buffers", opened + VariedLines(300000, 3)},
      {"shrank", "one\n"},
      {"emptied", ""},
  };
  for (const auto& c : cases) {
    for (std::size_t mode : kModes) {
      SCOPED_TRACE(std::string(c.name) + ", " + ModeName(mode));
      test_util::TempDir dir;
      const std::string path = dir.Write("input.txt", opened);
      const platform::OpenedFile file = test_util::OpenAsFound(path);
      ASSERT_EQ(file.size, opened.size());
      dir.Write("input.txt", c.now);
      const Scan scan = ScanHandle(file.handle, file.size, mode, c.now.size() + 1);
      platform::CloseFile(file.handle);
      ExpectWhole(scan, mode, c.now);
    }
  }
}

TEST(LineScanner, ManyRefillsWithoutHoldingLines) {
  // Nothing held, so the scanner may reuse its buffer in place.
  const std::string content = VariedLines(1 << 20, 2);
  for (std::size_t mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    ExpectWhole(ScanContent(content, mode), mode, content);
  }
}

TEST(LineScanner, ReadsHandedOutComeBackInPlace) {
  // Each buffer ends at its last line feed when its read is handed out, and
  // goes on in the buffer read once it is given back.
  const std::string content = VariedLines(1 << 20, 7);
  for (std::size_t mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    ExpectWhole(ScanContent(content, mode, true), mode, content);
  }
}

TEST(LineScanner, WideAndBaselineSplitsAgree) {
  // Line feeds at every place within the 64-byte steps of the line-feed
  // count, runs of more feeds in one step than a call may take, and varied
  // lines across buffers.
  std::string everyPlace;
  for (std::size_t length = 0; length <= 130; ++length) everyPlace += std::string(length, 'x') + "\n";
  everyPlace += std::string(200, '\n') + "tail";
  const std::string contents[] = {everyPlace, VariedLines(1 << 18, 5)};
  for (const bool wide : {true, false}) {
    cpu::AllowAvx2(wide);
    for (const std::string& content : contents) {
      for (std::size_t mode : {1, 3, 100, 1000}) {
        SCOPED_TRACE(std::string(wide ? "wide" : "baseline") + " count, " + ModeName(mode) + ", " +
                     std::to_string(content.size()) + " bytes");
        ExpectWhole(ScanContent(content, mode), mode, content);
      }
    }
  }
  cpu::AllowAvx2(true);
}

TEST(LineScanner, ShortReadsFromAPipe) {
  // A pipe hands over whatever the writer has written so far, so reads end at
  // arbitrary places inside lines and line endings.
  const std::string content = VariedLines(300 * 1024, 3);
  for (std::size_t mode : {0, 3}) {
    SCOPED_TRACE(ModeName(mode));
    platform::FileHandle fds[2];
    ASSERT_TRUE(test_util::MakePipe(fds));
    std::thread writer([&] {
      std::mt19937 rng(4);
      const std::size_t sizes[] = {1, 2, 7, 100, 4095, 4097, 70000};
      for (std::size_t at = 0; at < content.size();) {
        const std::size_t n = std::min(sizes[rng() % std::size(sizes)], content.size() - at);
        if (platform::WriteAll(fds[1], content.data() + at, n) != platform::WriteStatus::kOk) break;
        at += n;
      }
      platform::CloseFile(fds[1]);
    });
    const Scan scan = ScanHandle(fds[0], 0, mode, content.size() + 1);
    char sink[4096];
    while (platform::ReadSome(fds[0], sink, sizeof sink).bytes > 0) {
    }  // lets the writer finish even if the scan stopped early
    writer.join();
    platform::CloseFile(fds[0]);
    ExpectWhole(scan, mode, content);
  }
}

}  // namespace
}  // namespace utils
