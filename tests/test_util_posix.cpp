// The test fixtures' POSIX side: temporary directories, child processes.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/https_servers.h"
#include "tests/test_util.h"

namespace test_util {

namespace fs = std::filesystem;

// Gives tests scratch directories, child processes with captured output, and temporary changes to
// limits, privileges and environment. The process helpers rest on ChildProcess: its constructor
// forks, redirects the standard descriptors and runs a callback in the child, and Wait drains both
// pipes before it reaps. RunInChild joins those two steps for one-shot runs, while MachineProgram
// keeps the ChildProcess so that its first line can be read while it runs. FirstLine and Wait
// share early_, the output read but not yet handed out, so FirstLine has to come before Wait.
TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string, which afterwards holds the
  // real path.
  std::string pattern = (fs::temp_directory_path() / "linefunnel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Restore permissions that a test may have taken away, so removal works.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // A directory gets its permissions back before the next increment tries to enter it. Symlinks
    // are left out because fs::permissions would follow them and change a target outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

std::string TempDir::Lock(const std::string& relative) const {
  std::string full = MakeDir(relative);
  // mkdtemp makes the root 0700; 0755 lets a child running as another user get as far as the
  // locked directory, so that mode 0 there is what stops it.
  if (chmod(path_.c_str(), 0755) != 0 || chmod(full.c_str(), 0) != 0) {
    throw std::runtime_error("chmod failed");
  }
  return full;
}

namespace {

constexpr uid_t kNobody = 65534;

// In a forked child: gives up root for user and group `id` ("nobody" by default).
bool DropRoot(uid_t id = kNobody) {
  // Without root there is nothing to give up: this counts as success and `id` is ignored.
  if (geteuid() != 0) return true;
  // The order matters: once setuid has succeeded, the process may no longer change its groups.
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
        // ChildProcess has already opened stdoutPath by now, so that file is opened with the
        // original user's rights. Status 126 marks a failed drop, apart from 127 for a failed
        // exec.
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
  // An interrupted read adds nothing but still counts as "more to come", so the caller polls
  // again; other errors are treated like the end.
  return n > 0 || (n < 0 && errno == EINTR);
}

}  // namespace

void ExecInChild(std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (std::string& s : argv) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  execvp(pointers[0], pointers.data());
  // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
  // the test process, which would otherwise run or be flushed twice.
  _exit(127);
}

ChildProcess::ChildProcess(const std::function<void()>& child, const ChildSetup& setup) : setup_(setup) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps these ends out of programs started by other children; the copies dup2 makes on
  // 1 and 2 lack the flag and so survive exec.
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    // With a file as standard output the child keeps no write end of the out pipe, so the parent
    // soon reads its end and result.out stays empty.
    if (!setup.stdoutPath.empty()) {
      const int flags = O_WRONLY | O_CREAT | (setup.appendStdout ? O_APPEND : O_TRUNC);
      dup2(open(setup.stdoutPath.c_str(), flags, 0644), 1);
    } else {
      dup2(outPipe[1], 1);
    }
    dup2(errPipe[1], 2);
    for (int fd : {devNull, outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
      // A number up to 2 is a standard descriptor by now, and closing it would undo the
      // redirection.
      if (fd > 2) close(fd);
    }
    child();
    // A callback that returns must not let the child carry on as a second copy of the test
    // program.
    _exit(99);
  }
  // While the parent held a write end itself, reading would never reach the end and Wait would
  // hang.
  close(outPipe[1]);
  close(errPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
}

ChildProcess::~ChildProcess() {
  // pid_ is -1 once the child has been reaped, so a process that later gets the same id is not
  // killed.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

std::string ChildProcess::FirstLine() {
  // One deadline covers all the reads, so a child that trickles out bytes without a newline cannot
  // extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (true) {
    const std::size_t end = early_.find('\n');
    if (end != std::string::npos) {
      std::string line = early_.substr(0, end);
      // What follows the newline stays for the next call or for Wait: "80\nok" returns "80" and
      // leaves "ok".
      early_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("child printed no line");
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left decides whether
    // to throw.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (!Drain(out_, early_)) throw std::runtime_error("child ended before printing a line");
  }
}

bool ChildProcess::Running() {
  // WNOHANG gives 0 while the child runs; any other result means it was reaped here or cannot be
  // waited for.
  if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) != 0) pid_ = -1;
  return pid_ > 0;
}

ChildResult ChildProcess::Wait() {
  ChildResult result;
  std::string& out = result.out;
  out = std::move(early_);
  // With onOutput set, each chunk is handed over and then cleared, so result.out ends up empty.
  const auto deliver = [&] {
    if (setup_.onOutput && !out.empty()) {
      setup_.onOutput(out);
      out.clear();
    }
  };
  deliver();
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int openPipes = 2;
  while (openPipes > 0) {
    // Both pipes are watched together: reading one to its end first could deadlock with a child
    // blocked on the other, full one.
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::string& into = i == 0 ? out : result.err;
      const bool more = Drain(fds[i].fd, into);
      if (i == 0) deliver();
      // closeOutEarly drops the read end as soon as `out` holds something, so the child's later
      // writes meet a closed pipe.
      if (!more || (i == 0 && setup_.closeOutEarly && !into.empty())) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other entry keeps its index.
        fds[i].fd = -1;
        --openPipes;
      }
    }
  }
  out_ = err_ = -1;
  rusage usage{};
  wait4(pid_, &result.waitStatus, 0, &usage);
  pid_ = -1;
  // A death by signal is reported as shells do: SIGKILL, number 9, gives 137.
  result.status = WIFEXITED(result.waitStatus) ? WEXITSTATUS(result.waitStatus) : 128 + WTERMSIG(result.waitStatus);
  result.maxRssKiB = usage.ru_maxrss;
  return result;
}

ChildResult RunInChild(const std::function<void()>& child, const ChildSetup& setup) {
  return ChildProcess(child, setup).Wait();
}

ChildResult RunBinaryInChild(const std::vector<std::string>& args, const ChildSetup& setup,
                             const std::function<void()>& prepare) {
  std::vector<std::string> argv = {LinefunnelBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunInChild(
      [&] {
        // Runs after the fork and the redirection but before exec, so limits or variables set here
        // reach the binary and not the test process.
        prepare();
        ExecInChild(argv);
      },
      setup);
}

// Each platform's source defines its own State; here, destroying it kills a program that is still
// running.
struct MachineProgram::State {
  State(const std::function<void()>& run, const ChildSetup& setup) : child(run, setup) {}
  ChildProcess child;
};

MachineProgram::MachineProgram(const std::vector<std::string>& argv, const std::string& outputPath) {
  ChildSetup setup;
  setup.stdoutPath = outputPath;
  state_ = std::make_unique<State>(
      [args = argv, outputPath]() mutable {
        // Standard output is already the file, so this sends errors there too instead of into the
        // pipe.
        if (!outputPath.empty()) dup2(1, 2);
        ExecInChild(args);
      },
      setup);
}

MachineProgram::~MachineProgram() = default;

std::string MachineProgram::FirstLine() { return state_->child.FirstLine(); }

bool MachineProgram::Running() { return state_->child.Running(); }

int MachineProgram::Wait() { return state_->child.Wait().status; }

std::string MachinePath(const std::string& path) { return path; }

TestCertificates MakeTestCertificates(const TempDir& dir) {
  const std::string certs = dir.MakeDir("certs");
  MachineProgram make({"sh", std::string(LINEFUNNEL_SOURCE_DIR) + "/tests/servers/make_certs.sh", certs});
  if (make.Wait() != 0) throw std::runtime_error("make_certs.sh failed");
  return {certs, certs};
}

std::string WineVersion() { return ""; }

std::optional<std::string> GetVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

void SetVariable(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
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
  // bash takes the first word after the command string as $0 and the rest as "$@", so the
  // arguments need no quoting: "a b" stays one word. `&&` stops the run if a limit cannot be set,
  // and exec makes the exit status the binary's own.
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
  // The body runs in a forked copy, so changes it makes to captured variables are lost; only its
  // string comes back, through the standard output pipe.
  const ChildResult child = RunInChild([&] {
    if (!DropRoot()) _exit(126);
    const std::string result = body();
    const char* data = result.data();
    std::size_t left = result.size();
    while (left > 0) {
      // write may take only part of a long string, hence the loop.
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

DescriptorLimit::DescriptorLimit(int limit) {
  rlimit current;
  if (getrlimit(RLIMIT_NOFILE, &current) != 0) throw std::runtime_error("getrlimit failed");
  saved_ = current.rlim_cur;
  // Only the soft limit changes; the hard one stays, so the destructor can raise it again without
  // privileges.
  current.rlim_cur = static_cast<rlim_t>(limit);
  if (setrlimit(RLIMIT_NOFILE, &current) != 0) throw std::runtime_error("setrlimit failed");
}

DescriptorLimit::~DescriptorLimit() {
  rlimit current;
  getrlimit(RLIMIT_NOFILE, &current);
  current.rlim_cur = static_cast<rlim_t>(saved_);
  setrlimit(RLIMIT_NOFILE, &current);
}

// Counts unused numbers from 0 up until `free` are found. With 0, 1, 2 and 5 open and `free` 3, it
// passes 3, 4 and 6 and returns 7, the limit under which exactly those three can still be opened.
int DescriptorLimit::LeavingFree(int free) {
  int limit = 0;
  for (; free > 0; ++limit) {
    if (fcntl(limit, F_GETFD) < 0) --free;
  }
  return limit;
}

void RunOnStackOf(std::size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, bytes) != 0) {
    throw std::runtime_error("no thread attributes for that stack");
  }
  pthread_t thread;
  // The thread gets only the address of `body`, which stays valid because this function joins
  // before it returns. An exception leaving `body` would end the process.
  const int failed = pthread_create(
      &thread, &attributes,
      [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attributes);
  if (failed != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(thread, nullptr);
}

void MakeFifo(const std::string& path) {
  if (mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
}

utils::platform::FileHandle OpenForReading(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd < 0 ? utils::platform::kNoFile : fd;
}

// Moving by 0 from the current position only reports it; a pipe has none and gives -1.
std::int64_t FileOffset(utils::platform::FileHandle handle) { return lseek(static_cast<int>(handle), 0, SEEK_CUR); }

// ends[0] is for reading and ends[1] for writing; on failure neither is set.
bool MakePipe(utils::platform::FileHandle (&ends)[2]) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  ends[0] = fds[0];
  ends[1] = fds[1];
  return true;
}

}  // namespace test_util
