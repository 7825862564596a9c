#include "tests/test_util.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/reference.h"
#include "utils/platform.h"

namespace testing_util {

namespace fs = std::filesystem;

fs::path FsPath(const std::string& utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::string TempDir::Path(const std::string& relative) const {
  std::string full = Cat(path_, "/", relative);
  // The separator the program joins with, so that expected paths match.
  std::replace(full.begin() + static_cast<std::ptrdiff_t>(path_.size()), full.end(), '/',
               utils::platform::kPathSeparator);
  return full;
}

std::string TempDir::Write(const std::string& relative, const std::string& content) const {
  fs::path full = FsPath(Path(relative));
  fs::create_directories(full.parent_path());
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
  EXPECT_NE(file.handle, utils::platform::kNoFile) << file.error;
  return file;
}

std::string LinefunnelBinary() { return LINEFUNNEL_BINARY; }

RunResult RunLinefunnel(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env,
                        const std::string& stdoutPath, bool unprivileged) {
  return RunLinefunnel(args, RunOptions{env, stdoutPath, false, unprivileged, {}});
}

std::string Escaped(std::string_view bytes) {
  std::string out = "\"";
  for (char ch : bytes) {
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

}  // namespace testing_util
