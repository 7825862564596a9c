/*
 * Implements the platform layer with POSIX calls: walking directories, reading and writing
 * descriptors, querying limits and running threads. A walk opens a root, lists it, then opens
 * entries relative to the parent's descriptor, with links refused at the open itself.
 * OpenRegularFile yields a descriptor, size and id that the reading helpers work on until
 * CloseFile. PrepareStandardHandles has to run before other threads start and before files are
 * opened, since it fills the unlocked standardOutputFile and keeps descriptors 0 to 2 occupied.
 */
#include "utils/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace utils::platform {
namespace {

std::string ErrorText(int error) { return std::generic_category().message(error); }

std::string Failure(const char* operation, const std::string& path, int error) {
  return std::string(operation) + " " + path + ": " + ErrorText(error);
}

// Opens `name` relative to `at` as a directory, refusing a symbolic link.
OpenedDirectory OpenDirectoryAt(int at, const std::string& name, const std::string& path) {
  OpenedDirectory opened;
  int fd;
  do {
    // The kernel checks the type as part of the open, so the entry cannot be swapped for a link
    // between a check and its use. O_NOFOLLOW concerns only the last path component.
    fd = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    // ELOOP: a symbolic link; ENOTDIR: anything else that is not a directory.
    if (error == ELOOP || error == ENOTDIR) {
      opened.notDirectory = true;
    } else {
      opened.error = Failure("open", path, error);
      opened.outOfDescriptors = error == EMFILE || error == ENFILE;
    }
    return opened;
  }
  DIR* stream = fdopendir(fd);
  if (stream == nullptr) {
    // The message is built before close, which may overwrite errno. A failed fdopendir leaves the
    // descriptor ours to close; after a success the stream owns it.
    opened.error = Failure("open", path, errno);
    close(fd);
    return opened;
  }
  opened.dir = Directory(stream);
  return opened;
}

// Set once, before any other thread starts.
std::optional<FileId> standardOutputFile;

}  // namespace

std::size_t VolumeNameLength(std::string_view) { return 0; }

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// A symbolic link is examined itself, so a link to a directory counts as existing but not as a
// directory.
EntryKind StatNoFollow(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return {false, false, Failure("lstat", path, errno)};
  return {true, S_ISDIR(st.st_mode), ""};
}

// Clearing the pointer makes a second call harmless. closedir also closes the descriptor
// underneath the stream.
void Directory::Close() {
  if (stream_ != nullptr) closedir(static_cast<DIR*>(stream_));
  stream_ = nullptr;
}

OpenedDirectory OpenDirectory(const std::string& path) { return OpenDirectoryAt(AT_FDCWD, path, path); }

// The parent must still be open. Only `name` is looked up, against the parent's descriptor; `path`
// serves error messages.
OpenedDirectory OpenSubdirectory(const Directory& parent, const std::string& name, const std::string& path) {
  return OpenDirectoryAt(dirfd(static_cast<DIR*>(parent.stream())), name, path);
}

DirListing ListDirectory(Directory& dir, const std::string& path) {
  DirListing listing;
  DIR* stream = static_cast<DIR*>(dir.stream());
  // Starts from the first entry even if the stream has been read before.
  rewinddir(stream);
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on every pass because the fstatat below may set it. After a failure the entries
    // gathered so far are still returned.
    errno = 0;
    const dirent* entry = readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) listing.error = Failure("readdir", path, errno);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems do not fill d_type; ask without following links.
      struct stat st;
      isDirectory = fstatat(dirfd(stream), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    listing.entries.push_back({std::move(name), isDirectory});
  }
  return listing;
}

OpenedFile OpenRegularFile(const std::string& path) {
  int fd;
  do {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before fstat could
    // reject it. Links are followed, unlike for directories.
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {-1, 0, Failure("open", path, errno), {}, errno == EMFILE || errno == ENFILE};
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int error = errno;
    close(fd);
    return {-1, 0, Failure("stat", path, error), {}};
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return {-1, 0, "open " + path + ": " + (S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file"), {}};
  }
  // The device and inode pair is built as in PrepareStandardHandles, so the id can be compared
  // with StandardOutputFile().
  return {fd, static_cast<std::size_t>(st.st_size), "", {static_cast<std::uint64_t>(st.st_dev), st.st_ino}};
}

// May return fewer bytes than asked for; zero bytes with an empty error means end of file when
// `size` is not zero.
ReadResult ReadSome(FileHandle handle, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = read(static_cast<int>(handle), buffer, size);
    if (n >= 0) return {static_cast<std::size_t>(n), ""};
    if (errno != EINTR) return {0, ErrorText(errno)};
  }
}

void CloseFile(FileHandle handle) { close(static_cast<int>(handle)); }

void AdviseWillRead(FileHandle handle, std::size_t bytes) {
  posix_fadvise(static_cast<int>(handle), 0, static_cast<off_t>(bytes), POSIX_FADV_WILLNEED);
}

// Maps the file without touching its pages and asks mincore which are in memory; one absent page
// is enough for true. When the check cannot be made, the answer is false.
bool ReadWouldWait(FileHandle handle, std::size_t bytes) {
  if (bytes == 0) return false;
  void* map = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, static_cast<int>(handle), 0);
  if (map == MAP_FAILED) return false;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // mincore fills one byte per page, a partial last page included: with 4096-byte pages, 4097
  // bytes need two entries.
  std::vector<unsigned char> resident((bytes + page - 1) / page);
  bool wouldWait = false;
  if (mincore(map, bytes, resident.data()) == 0) {
    wouldWait = std::any_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) == 0; });
  }
  munmap(map, bytes);
  return wouldWait;
}

// A write may take only part of the data, so the loop advances by what was accepted. EPIPE is seen
// only where SIGPIPE does not end the process first.
WriteStatus WriteAll(FileHandle handle, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(static_cast<int>(handle), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EPIPE ? WriteStatus::kBrokenPipe : WriteStatus::kFailed;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return WriteStatus::kOk;
}

// A standard descriptor left closed would be handed to the next file opened, and output meant for
// the terminal would land in it.
void PrepareStandardHandles() {
  for (int handle : {0, 1, 2}) {
    if (fcntl(handle, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is taken, and the lower handles are open by now.
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) fd = open("/", O_RDONLY | O_DIRECTORY);  // no /dev in a bare chroot: any handle will do
    if (fd >= 0 && fd != handle) {
      dup2(fd, handle);
      close(fd);
    }
  }
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) == 0) standardOutputFile = FileId{static_cast<std::uint64_t>(st.st_dev), st.st_ino};
}

std::optional<FileId> StandardOutputFile() { return standardOutputFile; }

bool IsTerminal(FileHandle handle) { return isatty(static_cast<int>(handle)) == 1; }

// Dying from the signal itself lets the parent process see a SIGPIPE death; 141 is the shell's
// form of it, 128 + 13.
void ExitOnBrokenPipe() {
  signal(SIGPIPE, SIG_DFL);
  raise(SIGPIPE);
  _exit(141);  // only reached if the signal is blocked
}

void ExitNow(int status) { _exit(status); }

// Raises the soft limit to the hard one, which needs no privileges.
bool RaiseOpenFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::size_t OpenFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t OpenFileCount() {
  // Listing the descriptors takes one of its own; without /proc, count what
  // answers below a bounded number instead.
  if (DIR* fds = opendir("/proc/self/fd")) {
    std::size_t count = 0;
    while (const dirent* entry = readdir(fds)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(fds);
    return count > 0 ? count - 1 : 0;
  }
  // The minimum is taken before the cast, as SIZE_MAX would not fit an int. Descriptors from 4096
  // up go uncounted.
  const int probed = static_cast<int>(std::min<std::size_t>(OpenFileLimit(), 4096));
  std::size_t count = 0;
  for (int fd = 0; fd < probed; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) ++count;
  }
  return count;
}

void FitAllocatorToAddressLimit() {
#ifdef __GLIBC__
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  // An arena reserves 64 MiB (128 MiB while it aligns itself); allow as many
  // as fit in a quarter of the limit, the main one at least. Without a cap a
  // thread whose arena cannot be reserved gets every allocation mapped
  // singly, page by page.
  constexpr rlim_t kArenaReserve = 128u << 20;
  // A 4 GiB limit gives 1 GiB / 128 MiB = 8 arenas; a 256 MiB limit divides to 0 and is lifted to
  // 1.
  const rlim_t arenas = std::max<rlim_t>(1, limit.rlim_cur / 4 / kArenaReserve);
  mallopt(M_ARENA_MAX, static_cast<int>(std::min<rlim_t>(arenas, 64)));
#endif
}

namespace {

// Takes over the pointer StartThread released, so the body and its captures are destroyed on this
// thread, before JoinThread returns.
void* RunThreadBody(void* body) {
  std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
  (*owned)();
  return nullptr;
}

}  // namespace

unsigned UsableProcessors() {
  // A fixed-size set holds 1,024 processors; beyond that the call fails and
  // the machine's count stands in.
  cpu_set_t usable;
  if (sched_getaffinity(0, sizeof usable, &usable) == 0) {
    const int count = CPU_COUNT(&usable);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// The pthread calls return their error code instead of setting errno, so `error` carries the first
// failure to the end. Until creation succeeds, `owned` still frees the body.
StartedThread StartThread(std::function<void()> body) {
  static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error == 0) {
    error = pthread_attr_setstacksize(&attributes, kThreadStackSize);
    pthread_t thread;
    if (error == 0) error = pthread_create(&thread, &attributes, RunThreadBody, owned.get());
    pthread_attr_destroy(&attributes);
    if (error == 0) {
      // The new thread may already have run and deleted the body; release only forgets the pointer
      // and does not touch the object.
      owned.release();  // the thread owns it now
      StartedThread started;
      std::memcpy(&started.handle, &thread, sizeof thread);
      return started;
    }
  }
  return {0, ErrorText(error)};
}

// Call once per started thread: the join frees the thread's resources, and the handle is invalid
// afterwards.
void JoinThread(std::uintptr_t handle) {
  pthread_t thread;
  std::memcpy(&thread, &handle, sizeof thread);
  pthread_join(thread, nullptr);
}

}  // namespace utils::platform
