// The platform layer on Windows: wide-character calls throughout, UTF-8
// inside the program. Names that are not valid UTF-16 (lone surrogates) pass
// through as WTF-8, so every file found can be opened again.
#include <windows.h>
#include <process.h>
#include <shellapi.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "utils/platform.h"
#include "utils/platform_windows.h"
#include "utils/utf8.h"

namespace utils::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf16(char32_t c, std::wstring& out) {
  if (c < 0x10000) {
    out += static_cast<wchar_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<wchar_t>(0xD800 + (c >> 10));
    out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
  }
}

}  // namespace

std::wstring ToWide(std::string_view text, bool strict) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    i += DecodeUtf8(text.data() + i, text.size() - i, c, !strict);
    AppendUtf16(c == kNotUtf8 ? kReplacement : c, out);
  }
  return out;
}

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    AppendUtf8(c, out);
  }
  return out;
}

std::string SystemMessage(unsigned long code, void* module) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "";
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  std::string out = ToUtf8(text);
  LocalFree(buffer);
  return out;
}

namespace {

std::string ErrorText(DWORD error) {
  const std::string text = SystemMessage(error);
  return text.empty() ? "error " + std::to_string(error) : text;
}

std::string Failure(const char* operation, const std::string& path, DWORD error) {
  return std::string(operation) + " " + path + ": " + ErrorText(error);
}

// `wide` (backslashes only) as the system takes it: a path too long for the
// classic limit (260 characters, 248 for a directory) made absolute in the
// \\?\ form, which has none.
std::wstring LongForm(std::wstring wide) {
  constexpr std::size_t kShortLimit = 240;  // leaves room for "\*" and a name
  if (wide.size() < kShortLimit || wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return wide;
  std::wstring full(needed, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) return wide;
  full.resize(written);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\host\share\...
  return L"\\\\?\\" + full;
}

// The form of `path` to hand the system: forward slashes turned into
// backslashes, and too long a path in the long form.
std::wstring SystemPath(const std::string& path) {
  std::wstring wide = ToWide(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return LongForm(std::move(wide));
}

HANDLE ToHandle(FileHandle handle) {
  switch (handle) {
    case kStdin: return GetStdHandle(STD_INPUT_HANDLE);
    case kStdout: return GetStdHandle(STD_OUTPUT_HANDLE);
    case kStderr: return GetStdHandle(STD_ERROR_HANDLE);
    default: return reinterpret_cast<HANDLE>(handle);
  }
}

bool IsConsole(HANDLE handle) {
  DWORD mode;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR &&
         GetConsoleMode(handle, &mode) != 0;
}

FileId IdOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// Where files' ids come from. Standard output's handle chooses, and every file
// opened is then identified the same way, so that the two compare alike:
// under wine, an output a Unix shell redirected refuses
// GetFileInformationByHandle, and its FILE_ID_INFO has no volume serial.
enum class IdSource { kFileIndex, kFileIdInfo, kFileIdInfoNoVolume, kFinalPath };
IdSource idSource = IdSource::kFileIndex;

std::optional<FileId> ReadFileId(HANDLE handle, IdSource source) {
  switch (source) {
    case IdSource::kFileIndex: {
      BY_HANDLE_FILE_INFORMATION info;
      if (GetFileInformationByHandle(handle, &info) == 0) return std::nullopt;
      return IdOf(info);
    }
    case IdSource::kFileIdInfo:
    case IdSource::kFileIdInfoNoVolume: {
      FILE_ID_INFO info;
      if (GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info) == 0) return std::nullopt;
      std::uint64_t low, high;
      std::memcpy(&low, info.FileId.Identifier, sizeof low);
      std::memcpy(&high, info.FileId.Identifier + sizeof low, sizeof high);
      // 128 bits in 64: an NTFS id fills the low half and stays as it is; a
      // ReFS id is folded in.
      const std::uint64_t file = low ^ (high * 0x9E3779B97F4A7C15u);
      return FileId{source == IdSource::kFileIdInfo ? info.VolumeSerialNumber : 0, file};
    }
    case IdSource::kFinalPath: {
      const DWORD needed = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED);
      if (needed == 0) return std::nullopt;
      std::wstring path(needed, L'\0');
      const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), needed, FILE_NAME_NORMALIZED);
      if (length == 0 || length >= needed) return std::nullopt;
      std::uint64_t hash = 0xCBF29CE484222325u;  // FNV-1a of the path's UTF-16 units
      for (DWORD i = 0; i < length; ++i) hash = (hash ^ path[i]) * 0x100000001B3u;
      return FileId{UINT64_MAX, hash};
    }
  }
  return std::nullopt;
}

bool IsReparsePoint(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

// An open directory: its handle, which keeps it from being renamed or
// removed while open, and the system path its entries are listed by.
struct DirectoryState {
  HANDLE handle;
  std::wstring path;
};

// Opens the directory at the system path `wide` without following a
// reparse point (a symbolic link or a junction) at its end.
OpenedDirectory OpenDirectoryAt(std::wstring wide, const std::string& path) {
  OpenedDirectory opened;
  HANDLE handle = CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_DIRECTORY) {
      opened.notDirectory = true;
    } else {
      opened.error = Failure("open", path, error);
    }
    return opened;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle, &info) == 0) {
    opened.error = Failure("open", path, GetLastError());
    CloseHandle(handle);
    return opened;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || IsReparsePoint(info.dwFileAttributes)) {
    opened.notDirectory = true;
    CloseHandle(handle);
    return opened;
  }
  opened.dir = Directory(new DirectoryState{handle, std::move(wide)});
  return opened;
}

std::optional<FileId> standardOutputFile;

}  // namespace

std::size_t VolumeNameLength(std::string_view p) {
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
  if (p.size() < 5 || !IsPathSeparator(p[0]) || !IsPathSeparator(p[1]) || IsPathSeparator(p[2]) || p[2] == '.') {
    return 0;  // "\\.\" and "\\?\" device paths are not cleaned as network paths
  }
  std::size_t end = 3;
  while (end < p.size() && !IsPathSeparator(p[end])) ++end;  // the host
  if (end + 1 >= p.size() || IsPathSeparator(p[end + 1])) return 0;
  ++end;
  while (end < p.size() && !IsPathSeparator(p[end])) ++end;  // the share
  return end;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(ToUtf8(wide[i]));
  LocalFree(wide);
  return args;
}

EntryKind StatNoFollow(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (GetFileAttributesExW(SystemPath(path).c_str(), GetFileExInfoStandard, &data) == 0) {
    return {false, false, Failure("GetFileAttributesEx", path, GetLastError())};
  }
  const bool isDirectory =
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsReparsePoint(data.dwFileAttributes);
  return {true, isDirectory, ""};
}

void Directory::Close() {
  if (stream_ != nullptr) {
    auto* state = static_cast<DirectoryState*>(stream_);
    CloseHandle(state->handle);
    delete state;
  }
  stream_ = nullptr;
}

OpenedDirectory OpenDirectory(const std::string& path) { return OpenDirectoryAt(SystemPath(path), path); }

OpenedDirectory OpenSubdirectory(const Directory& parent, const std::string& name, const std::string& path) {
  // By the parent's path: the parent, held open, cannot have been renamed
  // or replaced meanwhile, and the entry itself is opened without following
  // a reparse point.
  std::wstring wide = static_cast<const DirectoryState*>(parent.stream())->path;
  if (!wide.empty() && wide.back() != L'\\') wide += L'\\';
  wide += ToWide(name);
  // A deep tree outgrows the classic limit here, below a short root.
  return OpenDirectoryAt(LongForm(std::move(wide)), path);
}

DirListing ListDirectory(Directory& dir, const std::string& path) {
  DirListing listing;
  const auto* state = static_cast<const DirectoryState*>(dir.stream());
  std::wstring pattern = state->path;
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) listing.error = Failure("FindFirstFile", path, error);
    return listing;
  }
  for (;;) {
    const std::wstring_view wide = data.cFileName;
    if (wide != L"." && wide != L"..") {
      // Reparse points (symbolic links, junctions) are never descended into.
      const bool isDirectory =
          (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsReparsePoint(data.dwFileAttributes);
      listing.entries.push_back({ToUtf8(wide), isDirectory});
    }
    if (FindNextFileW(find, &data) == 0) {
      const DWORD error = GetLastError();
      if (error != ERROR_NO_MORE_FILES) listing.error = Failure("FindNextFile", path, error);
      break;
    }
  }
  FindClose(find);
  return listing;
}

OpenedFile OpenRegularFile(const std::string& path) {
  const std::wstring wide = SystemPath(path);
  // Shared for deleting and renaming too, as a POSIX open would be.
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return {kNoFile, 0, "open " + path + ": is a directory", {}};
    }
    return {kNoFile, 0, Failure("open", path, error), {},
            error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NO_SYSTEM_RESOURCES};
  }
  // A FIFO or a device opens without blocking here; only a disk file is read.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return {kNoFile, 0, "open " + path + ": not a regular file", {}};
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle, &info) == 0) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    return {kNoFile, 0, Failure("stat", path, error), {}};
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(handle);
    return {kNoFile, 0, "open " + path + ": is a directory", {}};
  }
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  std::optional<FileId> id;
  if (idSource != IdSource::kFileIndex) id = ReadFileId(handle, idSource);
  return {reinterpret_cast<FileHandle>(handle), static_cast<std::size_t>(size), "", id.value_or(IdOf(info))};
}

ReadResult ReadSome(FileHandle handle, char* buffer, std::size_t size) {
  DWORD read = 0;
  const DWORD request = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (ReadFile(ToHandle(handle), buffer, request, &read, nullptr) != 0) return {read, ""};
  const DWORD error = GetLastError();
  if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return {0, ""};
  return {0, ErrorText(error)};
}

void CloseFile(FileHandle handle) { CloseHandle(ToHandle(handle)); }

// Files are opened for sequential reading instead (FILE_FLAG_SEQUENTIAL_SCAN),
// which makes the cache manager read further ahead; there is no call that
// starts the reads of a file not yet read.
void AdviseWillRead(FileHandle, std::size_t) {}

bool ReadWouldWait(FileHandle, std::size_t) { return false; }

WriteStatus WriteAll(FileHandle handle, const char* data, std::size_t size) {
  HANDLE h = ToHandle(handle);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return WriteStatus::kFailed;
  if (IsConsole(h)) {
    // The console shows UTF-16 text; bytes that are not UTF-8 show as U+FFFD.
    // A character cut between two writes (a reply streamed in pieces) waits
    // for its rest, so that it shows whole; a message always ends in a line
    // feed, which flushes what waits.
    static std::mutex cutMu;
    static std::map<HANDLE, std::string> cut;
    std::wstring text;
    {
      std::lock_guard lock(cutMu);
      std::string bytes = std::move(cut[h]);
      bytes.append(data, size);
      const std::size_t held = CutSequenceBytes(bytes);
      cut[h] = bytes.substr(bytes.size() - held);
      bytes.resize(bytes.size() - held);
      text = ToWide(bytes, true);
    }
    std::size_t done = 0;
    while (done < text.size()) {
      DWORD written = 0;
      const DWORD request = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 16 * 1024));
      if (WriteConsoleW(h, text.data() + done, request, &written, nullptr) == 0 || written == 0) {
        return WriteStatus::kFailed;
      }
      done += written;
    }
    return WriteStatus::kOk;
  }
  while (size > 0) {
    DWORD written = 0;
    const DWORD request = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (WriteFile(h, data, request, &written, nullptr) == 0) {
      // A pipe whose reader has gone: Windows says 232 or 109; wine, for a
      // pipe a Unix shell made (`| head -1`), says 233.
      const DWORD error = GetLastError();
      return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED
                 ? WriteStatus::kBrokenPipe
                 : WriteStatus::kFailed;
    }
    data += written;
    size -= written;
  }
  return WriteStatus::kOk;
}

void PrepareStandardHandles() {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE || GetFileType(output) != FILE_TYPE_DISK) return;
  for (IdSource source : {IdSource::kFileIndex, IdSource::kFileIdInfo, IdSource::kFinalPath}) {
    std::optional<FileId> id = ReadFileId(output, source);
    if (!id) continue;
    // No volume serial (wine, as above): the file's id alone has to do.
    if (source == IdSource::kFileIdInfo && id->device == 0) source = IdSource::kFileIdInfoNoVolume;
    idSource = source;
    standardOutputFile = id;
    return;
  }
}

std::optional<FileId> StandardOutputFile() { return standardOutputFile; }

bool IsTerminal(FileHandle handle) { return IsConsole(ToHandle(handle)); }

void ExitOnBrokenPipe() { ExitNow(1); }

void ExitNow(int status) {
  // Like _exit: no destructors, no handlers; the other threads end with it.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::abort();  // never reached
}

bool RaiseOpenFileLimit() { return true; }

std::size_t OpenFileLimit() { return SIZE_MAX; }

std::size_t OpenFileCount() { return 0; }

void FitAllocatorToAddressLimit() {}

namespace {

unsigned __stdcall RunThreadBody(void* body) {
  std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
  (*owned)();
  return 0;
}

}  // namespace

unsigned UsableProcessors() {
  // The mask covers one processor group: with more than 64 processors the
  // machine's count stands in.
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

StartedThread StartThread(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  // The stack size as a reservation: the thread commits only what it uses.
  const std::uintptr_t thread = _beginthreadex(nullptr, static_cast<unsigned>(kThreadStackSize), RunThreadBody,
                                               owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) return {0, std::generic_category().message(errno)};
  owned.release();  // the thread owns it now
  return {thread, ""};
}

void JoinThread(std::uintptr_t handle) {
  HANDLE thread = reinterpret_cast<HANDLE>(handle);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

}  // namespace utils::platform
