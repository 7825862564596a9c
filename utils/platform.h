// The few operating-system calls the program makes, kept in one place so that
// another platform needs a sibling of platform_posix.cpp, not a rewrite.
#ifndef LINEFUNNEL_UTILS_PLATFORM_H_
#define LINEFUNNEL_UTILS_PLATFORM_H_

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// The character that ends a path element.
inline constexpr char kPathSeparator = '/';
inline bool IsPathSeparator(char c) { return c == kPathSeparator; }

struct EntryKind {
  bool exists = false;
  bool isDirectory = false;
  std::string error;  // empty on success
};

// Examines `path` itself; a symbolic link is reported as a non-directory.
EntryKind StatNoFollow(const std::string& path);

struct DirEntry {
  std::string name;
  bool isDirectory = false;  // false for symbolic links, even to directories
};

struct DirListing {
  std::vector<DirEntry> entries;  // in the order the system gives them
  std::string error;              // empty on success
};

DirListing ListDirectory(const std::string& path);

struct OpenedFile {
  int handle = -1;
  std::size_t size = 0;  // when opened
  std::string error;     // empty on success
};

// Opens `path` for reading without blocking on FIFOs or devices, and refuses
// anything that is not a regular file once opened.
OpenedFile OpenRegularFile(const std::string& path);

struct ReadResult {
  std::size_t bytes = 0;  // 0 at end of file
  std::string error;      // the cause alone; empty on success
};

ReadResult ReadSome(int handle, char* buffer, std::size_t size);
void CloseFile(int handle);

enum class WriteStatus { kOk, kBrokenPipe, kFailed };

// Writes all of `size` bytes, retrying short writes and interrupted calls.
WriteStatus WriteAll(int handle, const char* data, std::size_t size);

inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

bool IsTerminal(int handle);

// Ends the process the way a closed pipe ends a Unix tool: quietly, by SIGPIPE.
[[noreturn]] void ExitOnBrokenPipe();

// Ends the process at once: no destructors run, other threads are taken along.
[[noreturn]] void ExitNow(int status);

}  // namespace platform

#endif  // LINEFUNNEL_UTILS_PLATFORM_H_
