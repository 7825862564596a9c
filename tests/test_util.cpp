/*
 * Supplies the portable half of the test helpers: it builds input files and line batches, runs the
 * program, and turns files, logs and batches back into plain strings that tests can compare. Paths
 * stay UTF-8 strings between helpers and become fs::path just where the file system is touched.
 * Expected lines come from the fixed table or from the reference splitter, so they don't depend on
 * the code under test. The environment guard is the one piece that changes process-wide state,
 * which it puts back on destruction.
 */
#include "tests/test_util.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/reference.h"
#include "utils/platform.h"

namespace test_util {

namespace fs = std::filesystem;

fs::path FsPath(const std::string& utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::string TempDir::Path(const std::string& relative) const {
  // The replacement starts at the end of path_, so the joining slash and those in `relative`
  // change while the directory's own spelling is kept.
  std::string full = Cat(path_, "/", relative);
  // The separator the program joins with, so that expected paths match.
  std::replace(full.begin() + static_cast<std::ptrdiff_t>(path_.size()), full.end(), '/',
               utils::platform::kPathSeparator);
  return full;
}

std::string TempDir::Write(const std::string& relative, const std::string& content) const {
  fs::path full = FsPath(Path(relative));
  fs::create_directories(full.parent_path());
  // Binary mode keeps LF and CR bytes exactly as given. The unnamed stream closes at the end of
  // this statement, so the content is flushed before the path is returned.
  std::ofstream(full, std::ios::binary) << content;
  return Utf8(full);
}

std::string TempDir::MakeDir(const std::string& relative) const {
  fs::path full = FsPath(Path(relative));
  fs::create_directories(full);
  return Utf8(full);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

utils::platform::OpenedFile OpenAsFound(const std::string& path) {
  utils::platform::OpenedFile file = utils::platform::OpenRegularFile(path);
  // EXPECT_NE records the failure without stopping the test, so the caller still gets the file,
  // with kNoFile as its handle.
  EXPECT_NE(file.handle, utils::platform::kNoFile) << file.error;
  return file;
}

// Each log line gives one record, an empty line an empty one, so a record's index is its line's
// index. If a key repeats within a line, the last value wins.
std::vector<ServerRecord> ReadServerLog(const std::string& path) {
  std::vector<ServerRecord> records;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    ServerRecord record;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) {
      // Splitting at the first '=' leaves later ones in the value.
      const std::size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      std::string value;
      for (std::size_t i = eq + 1; i < field.size(); ++i) {
        // For "path=%2Fa", i is 5 at the '%': "2F" becomes '/', i moves to 7, and the loop's own
        // step reaches 'a' at 8. A '%' with fewer than two characters after it is kept literally.
        if (field[i] == '%' && i + 2 < field.size()) {
          value += static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          value += field[i];
        }
      }
      record[field.substr(0, eq)] = value;
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<std::string> Lines(const utils::LineBatch& batch) {
  const std::vector<std::string_view> lines = batch.lines();
  return {lines.begin(), lines.end()};
}

utils::Chunk ChunkOf(std::string_view text) {
  utils::Chunk chunk = utils::NewChunk(text.size());
  std::memcpy(chunk.data(), text.data(), text.size());
  return chunk;
}

const std::vector<LineSplitCase>& LineSplitCases() {
  // Built once, so the returned reference stays valid. The case with a NUL passes explicit
  // lengths, as a plain literal would end there; the literal after \xBF is split because 'f' would
  // otherwise extend the hex escape.
  static const std::vector<LineSplitCase> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"x\n\ny", {"x", "", "y"}},
      {"a\n\n\nb\n", {"a", "", "", "b"}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"x\r\n", {"x"}},
      {"x\r\ny\r\n", {"x", "y"}},
      {"x\r\r\n", {"x\r"}},  // only one CR goes with the LF
      {"x\r", {"x\r"}},      // no LF, so the CR stays
      {"\r", {"\r"}},
      {"\r\n", {""}},
      {"a\rb\n", {"a\rb"}},
      {"a\rb\n\rc\n", {"a\rb", "\rc"}},
      {"x\n\r\n", {"x", ""}},
      {"\xEF\xBB\xBF" "first\nsecond", {"\xEF\xBB\xBF" "first", "second"}},
      {std::string("\xFF\xFE\xC3\0z\n", 6), {std::string("\xFF\xFE\xC3\0z", 5)}},
  };
  return cases;
}

utils::LineBatch BatchOf(const std::vector<std::string>& lines) {
  utils::LineBatch batch;
  for (const std::string& line : lines) batch.AddCopy(line);
  return batch;
}

bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // The condition is tested before the clock, so one that already holds returns without sleeping,
  // and one that comes true during the last sleep still counts.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string Field(const ServerRecord& record, const std::string& key) {
  const auto it = record.find(key);
  return it == record.end() ? "<absent>" : it->second;
}

std::string LinefunnelBinary() { return LINEFUNNEL_BINARY; }

bool Holds(const CannotRun& limit) {
  const bool wine = !WineVersion().empty();
  bool holds = false;
  // More than one place can hold at once: under wine both kWindows and kWine do, on POSIX both
  // kOutsideWine and kPosix.
  switch (limit.where) {
    case CannotRun::kNowhere: holds = false; break;
    case CannotRun::kWindows: holds = kWindows; break;
    case CannotRun::kWine: holds = wine; break;
    case CannotRun::kWindowsItself: holds = kWindows && !wine; break;
    case CannotRun::kOutsideWine: holds = !wine; break;
    case CannotRun::kPosix: holds = !kWindows; break;
  }
  if (holds) std::printf("[ CANNOT RUN HERE ] %s\n", limit.why);
  return holds;
}

// `values` may name only variables in this list, since no others are saved for the destructor.
ScopedEnv::ScopedEnv(const std::map<std::string, std::string>& values) {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy",
                           "HTTP_PROXY", "http_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    // Each name is saved and unset before the next is read. Where two spellings are one variable,
    // the second therefore saves "unset", which is why the restoring order matters.
    saved_.emplace_back(name, GetVariable(name));
    SetVariable(name, std::nullopt);
  }
  // Must follow the whole loop, which would otherwise unset these again.
  for (const auto& [name, value] : values) SetVariable(name, value);
}

ScopedEnv::~ScopedEnv() {
  // In reverse: on Windows, where HTTPS_PROXY and https_proxy are one
  // variable, the first saved value is the one that stays.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) SetVariable(it->first, it->second);
}

RunResult RunLinefunnel(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env,
                        const std::string& stdoutPath, bool unprivileged) {
  RunOptions options;
  options.env = env;
  options.stdoutPath = stdoutPath;
  options.unprivileged = unprivileged;
  return RunLinefunnel(args, options);
}

std::string Escaped(std::string_view bytes) {
  std::string out = "\"";
  for (char ch : bytes) {
    // Without the unsigned conversion, a byte such as 0xFF could be negative and print as more
    // than two hex digits.
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b < 0x7F && b != '\\' && b != '"') {
      out += ch;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out + "\"";
}

std::vector<std::string> SplitLines(std::string_view text) {
  const std::vector<std::string_view> lines = ReferenceLines(text);
  return {lines.begin(), lines.end()};
}

std::string ManyMatchingLines() {
  std::string content;
  // Each line is 40 to 44 bytes, about 2.6 MB in all.
  for (int n = 0; n < 60000; ++n) content += Cat(std::to_string(n), " error in a line padded to some length\n");
  return content;
}

std::string VariedLines(std::size_t size, unsigned seed) {
  // mt19937's sequence is fixed by the standard, and plain remainders replace the library's
  // distributions, whose results may differ, so a seed gives the same bytes everywhere.
  std::mt19937 rng(seed);
  const std::size_t awkward[] = {0,    1,     4094,  4095,  4096,  4097,
                                 8191, 8192, 16383, 32768, 65533, 65534};
  std::string content;
  while (content.size() < size) {
    // About one line in eight takes an awkward length, the rest 0 to 299 bytes. With its ending,
    // 4094 plus CRLF or 4095 plus LF fills exactly 4096 bytes.
    const std::size_t length = rng() % 8 == 0 ? awkward[rng() % std::size(awkward)] : rng() % 300;
    for (std::size_t i = 0; i < length; ++i) {
      char ch = static_cast<char>(rng() % 256);
      // Replacing LF keeps the line at its chosen length. CR may still occur, even last, where
      // splitting drops it with the LF.
      content += ch == '\n' ? 'n' : ch;
    }
    content += rng() % 4 == 0 ? "\r\n" : "\n";
  }
  // Gives every result an unterminated last line, even for size 0. The total exceeds `size` by
  // these 12 bytes plus whatever the last full line overshot.
  content += "no line feed";
  return content;
}

}  // namespace test_util
