// The test fixtures' POSIX side: temporary directories, child processes.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/test_util.h"

namespace testing_util {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "linefunnel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Restore permissions that a test may have taken away, so removal works.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

std::string TempDir::Lock(const std::string& relative) const {
  std::string full = MakeDir(relative);
  if (chmod(path_.c_str(), 0755) != 0 || chmod(full.c_str(), 0) != 0) {
    throw std::runtime_error("chmod failed");
  }
  return full;
}

namespace {

constexpr uid_t kNobody = 65534;

// In a forked child: gives up root for user and group `id` ("nobody" by default).
bool DropRoot(uid_t id = kNobody) {
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setgid(id) == 0 && setuid(id) == 0;
}

void DrainInto(int fd, std::string& into) {
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
}

// Runs `argvStrings` with the set-up RunLinefunnel describes; `user`, when
// not 0 and this process is root, is the user id to run as.
RunResult RunCaptured(std::vector<std::string> argvStrings, const RunOptions& options, uid_t user) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  const std::string binary = argvStrings[0];

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    if (!options.stdoutPath.empty()) {
      int fd = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | (options.appendStdout ? O_APPEND : O_TRUNC),
                    0644);
      dup2(fd, 1);
    } else {
      dup2(outPipe[1], 1);
    }
    dup2(errPipe[1], 2);
    closefrom(3);  // the binary starts with the standard descriptors alone
    for (int handle : options.closed) close(handle);
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    if (user != 0 && !DropRoot(user)) _exit(126);
    std::vector<char*> argv;
    for (std::string& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);

  RunResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int openPipes = 2;
  while (openPipes > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        std::string& into = i == 0 ? result.out : result.err;
        std::size_t before = into.size();
        DrainInto(fds[i].fd, into);
        if (into.size() == before) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --openPipes;
        }
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace

RunResult RunLinefunnel(const std::vector<std::string>& args, const RunOptions& options) {
  if (options.unixShell || !options.pipeTo.empty()) {
    throw std::runtime_error("RunLinefunnel: unixShell and pipeTo are for wine");
  }
  std::vector<std::string> argv = {LinefunnelBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCaptured(std::move(argv), options, options.unprivileged ? kNobody : 0);
}

RunResult RunLinefunnelLimited(const std::string& limits, const std::vector<std::string>& args,
                               bool privateUser, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {"/bin/bash", "-c", limits + " && exec \"$0\" \"$@\"", LinefunnelBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Far above the ids that name users; one per test process, so that
  // concurrent runs do not count against each other.
  const uid_t user = privateUser ? 2000000 + static_cast<uid_t>(getpid()) : 0;
  RunOptions options;
  options.env = env;
  return RunCaptured(std::move(argv), options, user);
}

std::string RunUnprivileged(const std::function<std::string()>& body) {
  int resultPipe[2];
  if (pipe(resultPipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(resultPipe[0]);
    if (!DropRoot()) _exit(126);
    std::string result = body();
    const char* data = result.data();
    std::size_t left = result.size();
    while (left > 0) {
      ssize_t n = write(resultPipe[1], data, left);
      if (n <= 0) _exit(1);
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(resultPipe[1]);
  std::string result;
  char buffer[65536];
  ssize_t n;
  while ((n = read(resultPipe[0], buffer, sizeof buffer)) != 0) {
    if (n > 0) result.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  close(resultPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("unprivileged child failed, wait status " + std::to_string(status));
  }
  return result;
}

void MakeFifo(const std::string& path) {
  if (mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
}

utils::platform::FileHandle OpenForReading(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd < 0 ? utils::platform::kNoFile : fd;
}

std::int64_t FileOffset(utils::platform::FileHandle handle) { return lseek(static_cast<int>(handle), 0, SEEK_CUR); }

bool MakePipe(utils::platform::FileHandle (&ends)[2]) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  ends[0] = fds[0];
  ends[1] = fds[1];
  return true;
}

}  // namespace testing_util
