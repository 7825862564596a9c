// The test fixtures' Windows side: temporary directories, child processes.
#include <windows.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/test_util.h"

namespace testing_util {

namespace fs = std::filesystem;

namespace {

std::wstring Wide(const std::string& utf8) { return FsPath(utf8).wstring(); }

// `arg` quoted so that CommandLineToArgvW gives it back unchanged:
// backslashes are literal except before a quote, where they are doubled.
std::wstring Quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

// This process's environment with `extra` added, as CreateProcessW takes it.
std::wstring EnvironmentBlock(const std::map<std::string, std::string>& extra) {
  std::map<std::wstring, std::wstring> variables;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const std::size_t equals = text.find(L'=', 1);  // "=C:=C:\dir" entries start with '='
    if (equals != std::wstring_view::npos) {
      variables[std::wstring(text.substr(0, equals))] = std::wstring(text.substr(equals + 1));
    }
  }
  FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : extra) variables[Wide(name)] = Wide(value);
  std::wstring out;
  for (const auto& [name, value] : variables) out += name + L"=" + value + L'\0';
  return out + L'\0';
}

void ReadAll(HANDLE pipe, std::string& into) {
  char buffer[65536];
  DWORD n;
  while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) into.append(buffer, n);
}

}  // namespace

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / ("linefunnel-test-" + std::to_string(random()));
    if (fs::create_directory(candidate)) {
      path_ = Utf8(candidate);
      return;
    }
  }
  throw std::runtime_error("no temporary directory could be made");
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(FsPath(path_), ignored);
}

std::string TempDir::Lock(const std::string&) const {
  throw std::runtime_error("TempDir::Lock: Windows has no permission bits to take away");
}

RunResult RunLinefunnel(const std::vector<std::string>& args, const RunOptions& options) {
  if (!options.closed.empty() || options.unprivileged) {
    throw std::runtime_error("RunLinefunnel: closed handles and unprivileged runs are POSIX only");
  }
  std::wstring commandLine = Quoted(Wide(LinefunnelBinary()));
  for (const std::string& arg : args) commandLine += L" " + Quoted(Wide(arg));
  std::wstring environment = EnvironmentBlock(options.env);

  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);
  HANDLE output = outWrite;
  if (!options.stdoutPath.empty()) {
    output = CreateFileW(Wide(options.stdoutPath).c_str(), options.appendStdout ? FILE_APPEND_DATA : GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                         options.appendStdout ? OPEN_ALWAYS : CREATE_ALWAYS, 0, nullptr);
  }

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process = {};
  const BOOL started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                      environment.data(), nullptr, &startup, &process);
  CloseHandle(input);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (output != outWrite) CloseHandle(output);
  RunResult result;
  if (started) {
    std::thread errReader([&] { ReadAll(errRead, result.err); });
    ReadAll(outRead, result.out);
    errReader.join();
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    result.status = static_cast<int>(status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(outRead);
  CloseHandle(errRead);
  if (!started) throw std::runtime_error("CreateProcessW failed");
  return result;
}

RunResult RunLinefunnelLimited(const std::string&, const std::vector<std::string>&, bool) {
  throw std::runtime_error("RunLinefunnelLimited: ulimit is POSIX only");
}

std::string RunUnprivileged(const std::function<std::string()>&) {
  throw std::runtime_error("RunUnprivileged: POSIX only");
}

void MakeFifo(const std::string&) { throw std::runtime_error("MakeFifo: POSIX only"); }

utils::platform::FileHandle OpenForReading(const std::string& path) {
  HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return handle == INVALID_HANDLE_VALUE ? utils::platform::kNoFile : reinterpret_cast<utils::platform::FileHandle>(handle);
}

std::int64_t FileOffset(utils::platform::FileHandle handle) {
  LARGE_INTEGER position = {};
  LARGE_INTEGER zero = {};
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(handle), zero, &position, FILE_CURRENT)) return -1;
  return position.QuadPart;
}

bool MakePipe(utils::platform::FileHandle (&ends)[2]) {
  HANDLE read, write;
  if (!CreatePipe(&read, &write, nullptr, 0)) return false;
  ends[0] = reinterpret_cast<utils::platform::FileHandle>(read);
  ends[1] = reinterpret_cast<utils::platform::FileHandle>(write);
  return true;
}

}  // namespace testing_util
