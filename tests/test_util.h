// Fixtures shared by the tests: real temporary directories and a way to run
// the built program and capture what it prints.
#ifndef LINEFUNNEL_TESTS_TEST_UTIL_H_
#define LINEFUNNEL_TESTS_TEST_UTIL_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

// POSIX only: how a ChildProcess sets up the child's standard handles.
struct ChildSetup {
  std::string stdoutPath;        // when set, receives standard output instead of the pipe
  bool appendStdout = false;     // stdoutPath is appended to, as ">>" does
  bool closeOutEarly = false;    // the pipe's reader takes the first bytes and closes it, as `| head -1` does
  // When set, receives standard output piece by piece as it comes, instead
  // of ChildResult::out, so that output of any size can be checked.
  std::function<void(std::string_view)> onOutput;
};

// POSIX only: what a child left: its output and error gathered from pipes.
struct ChildResult {
  int waitStatus = 0;  // as waitpid gives it
  int status = -1;     // exit status, or 128 + signal number
  long maxRssKiB = 0;  // the child's peak resident set
  std::string out;
  std::string err;
};

// POSIX only: a forked child with standard input from /dev/null and standard
// output and error into pipes (see ChildSetup), which runs `child`; `child`
// ends the process itself (exec, _exit), and a child that returns ends with
// status 99. Killed and reaped when the object goes, unless waited for.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<void()>& child, const ChildSetup& setup = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The first line of standard output; throws when the child ends first or
  // prints none within a minute. What follows it stays in the pipe.
  std::string FirstLine();
  // Whether the child has not ended yet.
  bool Running();
  // Gathers what the child writes until it ends, and waits for it.
  ChildResult Wait();

 private:
  int pid_ = -1;
  int out_ = -1, err_ = -1;
  ChildSetup setup_;
  std::string early_;  // output read past the first line
};

// POSIX only: runs `child` in a ChildProcess and waits for it.
ChildResult RunInChild(const std::function<void()>& child, const ChildSetup& setup = {});

// POSIX only: runs the built binary with `args` as RunInChild does, after
// `prepare` (say, setting a signal's disposition) has run in the child.
ChildResult RunBinaryInChild(const std::vector<std::string>& args, const ChildSetup& setup,
                             const std::function<void()>& prepare);

// POSIX only, in a child process: runs the program `argv[0]` (looked up in
// PATH when it has no '/') with `argv`, or ends the child with status 127.
[[noreturn]] void ExecInChild(std::vector<std::string>& argv);

// A program of the machine the tests run on (python3, sh), running beside
// them until the object goes; `argv[0]` is looked up in PATH, and paths in
// `argv` are as MachinePath gives them. Standard output goes to a pipe that
// FirstLine reads, or to `outputPath` with standard error. On Windows (under
// wine only) it is started through the machine's shell.
class MachineProgram {
 public:
  explicit MachineProgram(const std::vector<std::string>& argv, const std::string& outputPath = "");
  ~MachineProgram();
  MachineProgram(const MachineProgram&) = delete;
  MachineProgram& operator=(const MachineProgram&) = delete;

  // The first line the program prints; throws when it ends first or prints
  // none within a minute.
  std::string FirstLine();
  // Whether it has not ended yet.
  bool Running();
  // Waits for it to end by itself; its exit status.
  int Wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// `path` of this process as the machine's programs name it: itself on POSIX,
// the Unix path of a Windows path under wine.
std::string MachinePath(const std::string& path);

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

// POSIX only: the soft limit on descriptors lowered to `limit` for the life
// of the object.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int limit);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  // The limit that leaves `free` descriptor numbers above those open now.
  static int LeavingFree(int free);

 private:
  std::uint64_t saved_ = 0;
};

// Runs `body` on a thread of its own with a stack of `bytes`, and waits for
// it.
void RunOnStackOf(std::size_t bytes, const std::function<void()>& body);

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

// The version of wine running this process; "" on Windows itself and on POSIX.
std::string WineVersion();

// Where a test, or a case of one, cannot run, and why: the one way a test
// says so. kWindows holds on Windows and under wine, kWine under wine alone,
// kWindowsItself on Windows without wine, kOutsideWine everywhere but wine,
// kPosix everywhere but Windows.
struct CannotRun {
  enum Where { kNowhere, kWindows, kWine, kWindowsItself, kOutsideWine, kPosix };
  Where where = kNowhere;
  const char* why = "";
};
// Whether `limit` holds here; when it does, it is logged with its reason.
bool Holds(const CannotRun& limit);

// Skips the running test where `place` (a CannotRun::Where) holds, for
// `reason`.
#define SKIP_WHERE(place, reason)                                                     \
  do {                                                                               \
    const ::test_util::CannotRun cannot_run_{::test_util::CannotRun::place, (reason)}; \
    if (::test_util::Holds(cannot_run_)) {                                           \
      GTEST_SKIP() << cannot_run_.why;                                               \
    }                                                                                \
  } while (false)

// Sets the variables that steer HttpClient (the proxy variables, ALL_PROXY
// and HTTP_PROXY, SSL_CERT_FILE and SSL_CERT_DIR) to `values` for the life of
// the object, the others unset; restores them all afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& values);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The value of the environment variable `name`, if set.
std::optional<std::string> GetVariable(const std::string& name);
// Sets `name` to `value`, or unsets it.
void SetVariable(const std::string& name, const std::optional<std::string>& value);

// Printable form of arbitrary bytes for failure messages: in double quotes,
// with every byte outside printable ASCII, and the quote and the backslash,
// as \xHH.
std::string Escaped(std::string_view bytes);

// The lines of `text` as ReferenceLines (tests/reference.h) splits them, each
// a string of its own.
std::vector<std::string> SplitLines(std::string_view text);

// Lines "<n> error <padding>", enough that the filter's output is several
// times larger than a pipe's buffer.
std::string ManyMatchingLines();

// About `size` bytes of lines of varied length, many of them near the buffer
// sizes so that lines straddle refills; bytes anything but LF.
std::string VariedLines(std::size_t size, unsigned seed);

}  // namespace test_util

#endif  // LINEFUNNEL_TESTS_TEST_UTIL_H_
