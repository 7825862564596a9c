// The few operating-system calls the program makes, kept in one place so that
// another platform needs a sibling of platform_posix.cpp, not a rewrite.
#ifndef LINEFUNNEL_UTILS_PLATFORM_H_
#define LINEFUNNEL_UTILS_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utils::platform {

// The character that joins path elements, and those that end one: on
// Windows the backslash joins, and both slashes end an element.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }
#else
inline constexpr char kPathSeparator = '/';
inline bool IsPathSeparator(char c) { return c == kPathSeparator; }
#endif

// The length of the volume name that starts `p` ("C:", or "\\host\share" for
// a network path on Windows); always 0 where paths have no volumes.
std::size_t VolumeNameLength(std::string_view p);

// The program's arguments, the invocation name first, as UTF-8. On Windows
// they are read from the wide command line (GetCommandLineW) rather than
// `argv`, whose code page cannot hold every name.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// An open file: a descriptor, or on Windows the value of a HANDLE.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

struct EntryKind {
  bool exists = false;
  bool isDirectory = false;
  std::string error;  // empty on success
};

// Examines `path` itself; a symbolic link is reported as a non-directory.
EntryKind StatNoFollow(const std::string& path);

// An open directory: listed with ListDirectory, and the place where its
// subdirectories are looked up. Closed when the object goes; moving it hands
// it over.
class Directory {
 public:
  Directory() = default;
  explicit Directory(void* stream) : stream_(stream) {}
  Directory(Directory&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}
  Directory& operator=(Directory&& other) noexcept {
    if (this != &other) {
      Close();
      stream_ = std::exchange(other.stream_, nullptr);
    }
    return *this;
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() { Close(); }

  bool IsOpen() const { return stream_ != nullptr; }
  void Close();
  void* stream() const { return stream_; }  // the system's directory stream

 private:
  void* stream_ = nullptr;
};

struct OpenedDirectory {
  Directory dir;              // open on success
  bool notDirectory = false;  // not a directory, or a symbolic link: nothing to list, and no error
  std::string error;          // empty unless opening failed for another reason
  // The process or the system had no descriptor to spare (EMFILE, ENFILE):
  // worth another try once a directory the walk holds is closed.
  bool outOfDescriptors = false;
};

// Opens the directory at `path` for listing. A symbolic link at `path` is not
// followed: it comes back as `notDirectory`.
OpenedDirectory OpenDirectory(const std::string& path);

// Opens the entry `name` of `parent` the same way; `path` names it in errors.
// The entry is looked up in the directory `parent` holds, never by a path, so
// an entry replaced by a symbolic link after `parent` was listed is refused
// as `notDirectory` and cannot lead out of the tree.
OpenedDirectory OpenSubdirectory(const Directory& parent, const std::string& name, const std::string& path);

struct DirEntry {
  std::string name;
  bool isDirectory = false;  // false for symbolic links, even to directories
};

struct DirListing {
  std::vector<DirEntry> entries;  // in the order the system gives them; no "." or ".."
  std::string error;              // empty on success
};

// Lists `dir` from its start; `path` names it in errors.
DirListing ListDirectory(Directory& dir, const std::string& path);

// Identifies a file: its device and inode numbers.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

struct OpenedFile {
  FileHandle handle = kNoFile;
  std::size_t size = 0;  // when opened
  std::string error;     // empty on success
  FileId id;             // which file was opened
  // The process or the system had no descriptor to spare (EMFILE, ENFILE):
  // worth another try once one of the program's own files is closed.
  bool outOfDescriptors = false;
};

// Opens `path` for reading without blocking on FIFOs or devices, and refuses
// anything that is not a regular file once opened (on Windows: not a disk
// file). Windows opens it for sequential reading, its read-ahead advice.
OpenedFile OpenRegularFile(const std::string& path);

struct ReadResult {
  std::size_t bytes = 0;  // 0 at end of file
  std::string error;      // the cause alone; empty on success
};

ReadResult ReadSome(FileHandle handle, char* buffer, std::size_t size);
void CloseFile(FileHandle handle);

// Tells the system that the first `bytes` of the open file will be read
// soon, so that it reads them in while the program is busy with others. A
// Advice only: nothing is waited for, and failures are ignored.
void AdviseWillRead(FileHandle handle, std::size_t bytes);

// Whether reading the first `bytes` of the open file would wait for the
// disk: some of them are not in the system's memory. False when unknown.
bool ReadWouldWait(FileHandle handle, std::size_t bytes);

enum class WriteStatus { kOk, kBrokenPipe, kFailed };

// Writes all of `size` bytes, retrying short writes and interrupted calls.
// On Windows a console gets the text converted to UTF-16 (bytes that are not
// UTF-8 shown as U+FFFD); files and pipes get the bytes unchanged.
WriteStatus WriteAll(FileHandle handle, const char* data, std::size_t size);

// The standard handles. On Windows these stand for the handles
// GetStdHandle gives; no HANDLE has these values.
inline constexpr FileHandle kStdin = 0;
inline constexpr FileHandle kStdout = 1;
inline constexpr FileHandle kStderr = 2;

// Call first thing in main, before anything is opened. Puts the null device,
// opened for reading only, on each standard handle that is closed: the next
// file or socket opened would otherwise take its number and receive what the
// program writes there. Writes to an output so occupied fail. (Windows never
// reuses a standard handle that way: there is nothing to do.) Also notes
// which file standard output is, for StandardOutputFile.
void PrepareStandardHandles();

// The file standard output was on at PrepareStandardHandles; nothing before
// that call, or when it could not be examined.
std::optional<FileId> StandardOutputFile();

bool IsTerminal(FileHandle handle);

// Ends the process the way a closed pipe ends a Unix tool: quietly, by SIGPIPE.
// Windows has no such signal: the process ends quietly with status 1.
[[noreturn]] void ExitOnBrokenPipe();

// Ends the process at once: no destructors run, other threads are taken along.
[[noreturn]] void ExitNow(int status);

// Raises the process's soft limit on open files to its hard limit, as many
// runtimes do at start. Returns false when the limit could not be read or set.
// Windows has no such limit on handles.
bool RaiseOpenFileLimit();

// The number of files the process may have open; SIZE_MAX when unlimited.
std::size_t OpenFileLimit();

// The number of files the process has open now, inherited ones included; 0
// where there is no such limit (OpenFileLimit() is SIZE_MAX) or no way to tell.
std::size_t OpenFileCount();

// Under a limit on the address space, keeps the allocator from reserving
// address space per thread beyond what the limit can hold (glibc reserves
// 64 MiB for each extra arena). Does nothing without such a limit.
void FitAllocatorToAddressLimit();

// The processors this process may run on: fewer than the machine has under
// an affinity mask (taskset, a container's CPU set, a job's affinity), which
// std::thread::hardware_concurrency does not see. At least 1.
unsigned UsableProcessors();

// The stack of a thread from StartThread: ample for the readers, and small,
// so that a memory limit holds many of them.
inline constexpr std::size_t kThreadStackSize = 256 * 1024;

struct StartedThread {
  std::uintptr_t handle = 0;  // for JoinThread; only on success
  std::string error;          // empty on success
};

// Runs `body` on a new thread with a stack of kThreadStackSize. The system may
// refuse (a limit on threads or memory); that is a failure, not an exception.
StartedThread StartThread(std::function<void()> body);

// Waits for a thread from StartThread to end. Call once per thread.
void JoinThread(std::uintptr_t handle);

}  // namespace utils::platform

#endif  // LINEFUNNEL_UTILS_PLATFORM_H_
