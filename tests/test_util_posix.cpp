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

namespace test_util {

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

// Runs `argvStrings` with the set-up RunLinefunnel describes; `user`, when
// not 0 and this process is root, is the user id to run as.
RunResult RunCaptured(std::vector<std::string> argvStrings, const RunOptions& options, uid_t user) {
  ChildSetup setup;
  setup.stdoutPath = options.stdoutPath;
  setup.appendStdout = options.appendStdout;
  const ChildResult child = RunInChild(
      [&] {
        closefrom(3);  // the binary starts with the standard descriptors alone
        for (int handle : options.closed) close(handle);
        for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
        if (user != 0 && !DropRoot(user)) _exit(126);
        ExecInChild(argvStrings);
      },
      setup);
  return {child.status, child.out, child.err};
}

// Takes what is there to read from `fd` into `into`; false at its end.
bool Drain(int fd, std::string& into) {
  char buffer[65536];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
  return n > 0 || (n < 0 && errno == EINTR);
}

}  // namespace

void ExecInChild(std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (std::string& s : argv) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  execv(pointers[0], pointers.data());
  _exit(127);
}

ChildResult RunInChild(const std::function<void()>& child, const ChildSetup& setup) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    if (!setup.stdoutPath.empty()) {
      const int flags = O_WRONLY | O_CREAT | (setup.appendStdout ? O_APPEND : O_TRUNC);
      dup2(open(setup.stdoutPath.c_str(), flags, 0644), 1);
    } else {
      dup2(outPipe[1], 1);
    }
    dup2(errPipe[1], 2);
    for (int fd : {devNull, outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
      if (fd > 2) close(fd);
    }
    child();
    _exit(99);
  }
  close(outPipe[1]);
  close(errPipe[1]);

  ChildResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int openPipes = 2;
  while (openPipes > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::string& into = i == 0 ? result.out : result.err;
      const bool more = Drain(fds[i].fd, into);
      if (!more || (i == 0 && setup.closeOutEarly && !into.empty())) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --openPipes;
      }
    }
  }
  waitpid(pid, &result.waitStatus, 0);
  result.status = WIFEXITED(result.waitStatus) ? WEXITSTATUS(result.waitStatus) : 128 + WTERMSIG(result.waitStatus);
  return result;
}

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
  const ChildResult child = RunInChild([&] {
    if (!DropRoot()) _exit(126);
    const std::string result = body();
    const char* data = result.data();
    std::size_t left = result.size();
    while (left > 0) {
      const ssize_t n = write(1, data, left);
      if (n <= 0) _exit(1);
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  });
  if (child.status != 0) {
    throw std::runtime_error("unprivileged child failed, wait status " + std::to_string(child.waitStatus));
  }
  return child.out;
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

}  // namespace test_util
