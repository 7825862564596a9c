// Fixtures shared by the tests: real temporary directories and a way to run
// the built program and capture what it prints.
#ifndef LINEFUNNEL_TESTS_TEST_UTIL_H_
#define LINEFUNNEL_TESTS_TEST_UTIL_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/lines.h"
#include "utils/platform.h"

namespace test_util {

// Which sanitizer the tests (and the binary) are built with. Sanitizers
// reserve terabytes of address space, so a limit on it cannot apply; their
// runtimes may start threads of their own; and UBSan's check of virtual calls
// needs a free descriptor now and then, so it cannot run out of them.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
inline constexpr bool kThreadSanitizer = false;
#endif
inline constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// A UTF-8 path as std::filesystem takes it (on Windows the narrow form is
// the ANSI code page, not UTF-8), and back.
std::filesystem::path FsPath(const std::string& utf8);
std::string Utf8(const std::filesystem::path& path);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `relative` below the directory, as one string, its slashes turned into
  // the separator the program joins paths with.
  std::string Path(const std::string& relative) const;
  // Writes `content` to `relative`, creating the directories above it.
  std::string Write(const std::string& relative, const std::string& content) const;
  std::string MakeDir(const std::string& relative) const;
  // Takes every permission away from `relative` and opens the temporary
  // directory itself to other users. Root ignores permission bits, so a test
  // needs RunUnprivileged, or RunLinefunnel with `unprivileged`, to see them.
  // POSIX only.
  std::string Lock(const std::string& relative) const;

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;      // exit status, or 128 + signal number
  std::string out;      // standard output
  std::string err;      // standard error
};

// How RunLinefunnel sets up the child, beyond its arguments.
struct RunOptions {
  std::map<std::string, std::string> env;  // added to the environment
  std::string stdoutPath;                  // when set, receives standard output instead
  bool appendStdout = false;               // stdoutPath is appended to, as ">>" does
  bool unprivileged = false;               // runs it as described at RunUnprivileged
  std::vector<int> closed;                 // standard handles (0, 1, 2) left closed, as ">&-" does
  // Under wine only: started by a Unix shell (bash) of the build machine, as
  // `wine linefunnel.exe ...` typed at a shell is. Wine then hands the program
  // its standard handles as Unix descriptors, which behave unlike a Windows
  // parent's handles. Output past 16 MiB, or a run past 60 s, ends it.
  bool unixShell = false;
  // With unixShell: standard output goes through a pipe into this Unix
  // command (say "head -1"), and `out` is what the command printed.
  std::string pipeTo;
};

// Runs the built linefunnel binary with `args` (argv[0] is supplied), with no
// standard input, waiting for it to end. (On Windows: CreateProcessW, with
// the arguments quoted as CommandLineToArgvW reads them; `closed` and
// `unprivileged` have no Windows meaning and are refused. On POSIX,
// `unixShell` and `pipeTo` are refused: every run there is a Unix one.)
RunResult RunLinefunnel(const std::vector<std::string>& args, const RunOptions& options);

// The same, with `env`, `stdoutPath` and `unprivileged` as in RunOptions.
RunResult RunLinefunnel(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {},
                        const std::string& stdoutPath = "",
                        bool unprivileged = false);

// POSIX only: runs the built binary as RunLinefunnel does, but from a child
// shell (bash) that first runs `limits` (say "ulimit -n 16"), so they bind the binary
// alone. With `privateUser`, when this process is root, the shell first takes
// a user id of its own that no other process has, so that per-user limits
// (ulimit -u) count only the binary's threads. `env` is added to the
// environment.
RunResult RunLinefunnelLimited(const std::string& limits, const std::vector<std::string>& args,
                               bool privateUser = false, const std::map<std::string, std::string>& env = {});

// POSIX only: how RunInChild sets up the child's standard handles.
struct ChildSetup {
  std::string stdoutPath;        // when set, receives standard output instead of the pipe
  bool appendStdout = false;     // stdoutPath is appended to, as ">>" does
  bool closeOutEarly = false;    // the pipe's reader takes the first bytes and closes it, as `| head -1` does
};

// POSIX only: what a child left: its output and error gathered from pipes.
struct ChildResult {
  int waitStatus = 0;  // as waitpid gives it
  int status = -1;     // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// POSIX only: forks a child with standard input from /dev/null and standard
// output and error into pipes (see ChildSetup), which runs `child`; `child`
// ends the process itself (exec, _exit), and a child that returns ends with
// status 99. Waits for the child and gathers what it wrote.
ChildResult RunInChild(const std::function<void()>& child, const ChildSetup& setup = {});

// POSIX only, in a child of RunInChild: runs the program `argv[0]` with
// `argv`, or ends the child with status 127 when it cannot.
[[noreturn]] void ExecInChild(std::vector<std::string>& argv);

// POSIX only: runs `body` in a child process that, when this one is root, first becomes
// the user "nobody", so that permission bits apply. Returns what `body`
// returned. Call it while this process has a single thread.
std::string RunUnprivileged(const std::function<std::string()>& body);

// The lines of `batch`, each a string of its own.
std::vector<std::string> Lines(const utils::LineBatch& batch);
// A chunk holding a copy of `text`.
utils::Chunk ChunkOf(std::string_view text);
// Small contents and the lines they split into: a line ends at a line feed,
// one carriage return right before it goes with it, every other byte stays.
struct LineSplitCase {
  std::string content;
  std::vector<std::string> lines;
};
const std::vector<LineSplitCase>& LineSplitCases();
// A batch holding a copy of each of `lines`.
utils::LineBatch BatchOf(const std::vector<std::string>& lines);
// Waits until `condition` holds, for at most a generous minute; returns
// whether it came to hold.
bool WaitUntil(const std::function<bool()>& condition);

// POSIX only: makes a FIFO (named pipe) at `path`; throws when it cannot.
void MakeFifo(const std::string& path);

// `path` opened for reading as it is, without the program's checks of its
// kind (a directory opens too; reading it fails); kNoFile on failure. Close
// it with platform::CloseFile.
utils::platform::FileHandle OpenForReading(const std::string& path);

// Where the next read of `handle` starts.
std::int64_t FileOffset(utils::platform::FileHandle handle);

// A pipe: ends[0] to read, ends[1] to write (with platform::ReadSome and
// platform::WriteAll). Returns false when none could be made.
bool MakePipe(utils::platform::FileHandle (&ends)[2]);

// The whole content of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Concatenation by appending: g++ 12 warns falsely on chains of "+".
template <typename... Parts>
std::string Cat(const Parts&... parts) {
  std::string out;
  (out += ... += parts);
  return out;
}

// Opens the file at `path` as the program opens the files it finds; fails
// the test when it cannot.
utils::platform::OpenedFile OpenAsFound(const std::string& path);

// One line of a test server's log (tests/servers/): its key=value fields,
// separated by tabs, each value percent-encoded.
using ServerRecord = std::map<std::string, std::string>;
// The records of the server log at `path`, one per line, values decoded.
std::vector<ServerRecord> ReadServerLog(const std::string& path);
// The value of `key` in `record`, or "<absent>".
std::string Field(const ServerRecord& record, const std::string& key);

// The path of the built binary.
std::string LinefunnelBinary();

#ifdef _WIN32
// The version of wine running this process, or "" on Windows itself.
std::string WineVersion();
#endif

// Printable form of arbitrary bytes for failure messages: in double quotes,
// with every byte outside printable ASCII, and the quote and the backslash,
// as \xHH.
std::string Escaped(std::string_view bytes);

// The lines of `text` as ReferenceLines (tests/reference.h) splits them, each
// a string of its own.
std::vector<std::string> SplitLines(std::string_view text);

// About `size` bytes of lines of varied length, many of them near the buffer
// sizes so that lines straddle refills; bytes anything but LF.
std::string VariedLines(std::size_t size, unsigned seed);

}  // namespace test_util

#endif  // LINEFUNNEL_TESTS_TEST_UTIL_H_
