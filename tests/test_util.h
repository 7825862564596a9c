// Fixtures shared by the tests: real temporary directories and a way to run
// the built program and capture what it prints.
#ifndef LINEFUNNEL_TESTS_TEST_UTIL_H_
#define LINEFUNNEL_TESTS_TEST_UTIL_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testing_util {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `relative` below the directory, as one string.
  std::string Path(const std::string& relative) const { return path_ + "/" + relative; }
  // Writes `content` to `relative`, creating the directories above it.
  std::string Write(const std::string& relative, const std::string& content) const;
  std::string MakeDir(const std::string& relative) const;
  // Takes every permission away from `relative` and opens the temporary
  // directory itself to other users. Root ignores permission bits, so a test
  // needs RunUnprivileged, or RunLinefunnel with `unprivileged`, to see them.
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
};

// Runs the built linefunnel binary with `args` (argv[0] is supplied), with no
// standard input, waiting for it to end.
RunResult RunLinefunnel(const std::vector<std::string>& args, const RunOptions& options);

// The same, with `env`, `stdoutPath` and `unprivileged` as in RunOptions.
RunResult RunLinefunnel(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {},
                        const std::string& stdoutPath = "",
                        bool unprivileged = false);

// Runs `body` in a child process that, when this one is root, first becomes
// the user "nobody", so that permission bits apply. Returns what `body`
// returned. Call it while this process has a single thread.
std::string RunUnprivileged(const std::function<std::string()>& body);

// The whole content of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The path of the built binary.
std::string LinefunnelBinary();

}  // namespace testing_util

#endif  // LINEFUNNEL_TESTS_TEST_UTIL_H_
