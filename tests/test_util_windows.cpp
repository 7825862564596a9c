// The test fixtures' Windows side: temporary directories, child processes.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/https_servers.h"
#include "tests/test_util.h"

namespace test_util {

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

// Under wine: the Unix path of `path`, which need not exist yet.
std::string UnixPath(const std::string& path) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  const auto toUnix = reinterpret_cast<ToUnix>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (toUnix == nullptr) throw std::runtime_error("UnixPath: needs wine");
  char* unix = toUnix(Wide(path).c_str());
  if (unix == nullptr) throw std::runtime_error("UnixPath: none for " + path);
  std::string out = unix;
  HeapFree(GetProcessHeap(), 0, unix);
  return out;
}

// `text` as one word of the shell.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Starts the command line `command` without this process's handles; false
// when it could not start. The new process's handle goes to `process`
// (nullptr for a Unix program under wine, which gives none back).
bool StartProcess(std::wstring command, HANDLE& process) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return false;
  }
  if (info.hThread != nullptr) CloseHandle(info.hThread);
  process = info.hProcess;
  return true;
}

// Starts the machine's bash on the script at `unixPath` and leaves it
// running: wine runs Unix programs through CreateProcess, but hands them no
// Windows handles and gives no process handle back, so they report through
// files.
void StartMachineShell(const std::string& unixPath) {
  HANDLE process = nullptr;
  if (!StartProcess(L"/bin/bash " + Quoted(Wide(unixPath)), process)) {
    throw std::runtime_error("cannot start the machine's bash");
  }
  if (process != nullptr) CloseHandle(process);
}

// Waits up to `limit` for the file at `path` to hold a whole line; that
// line, or nothing.
std::optional<std::string> WaitForLine(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const std::string text = ReadFile(path);
    const std::size_t end = text.find('\n');
    if (end != std::string::npos) return text.substr(0, end);
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    Sleep(20);
  }
}

// RunLinefunnel with `unixShell`: a bash script, started through
// CreateProcess (wine runs Unix programs so, but hands them no Windows
// handles and gives no process handle back), reports through files.
RunResult RunFromUnixShell(const std::vector<std::string>& args, const RunOptions& options) {
  if (WineVersion().empty()) throw std::runtime_error("RunLinefunnel: a Unix shell needs wine");
  TempDir scratch;
  const std::string dir = UnixPath(scratch.path()) + "/";
  // The status goes to its file whole, once the run and any pipe have ended.
  const std::string status = ShellQuoted(dir + "status"), ran = ShellQuoted(dir + "status.tmp");
  std::string run = "timeout 60 wine " + ShellQuoted(UnixPath(LinefunnelBinary()));
  for (const std::string& arg : args) run += " " + ShellQuoted(arg);
  run += " </dev/null 2>" + ShellQuoted(dir + "err");
  // A run whose output feeds on itself is ended, not left to fill the disk.
  std::string script = "PATH=/usr/local/bin:/usr/bin:/bin\nulimit -f 16384\n";
  for (const auto& [name, value] : options.env) script += "export " + name + "=" + ShellQuoted(value) + "\n";
  if (!options.pipeTo.empty()) {
    script += "{ " + run + "; echo $? >" + ran + "; } | " + options.pipeTo + " >" + ShellQuoted(dir + "out");
  } else {
    const std::string out = options.stdoutPath.empty() ? dir + "out" : UnixPath(options.stdoutPath);
    script += run + (options.appendStdout ? " >>" : " >") + ShellQuoted(out) + "\necho $? >" + ran;
  }
  script += "\nmv " + ran + " " + status + "\n";
  scratch.Write("run.sh", script);
  StartMachineShell(dir + "run.sh");
  // The script's own limit ends the run within 60 s; this one only keeps a
  // shell that never started from hanging the test.
  const ULONGLONG deadline = GetTickCount64() + 120000;
  std::string ended;
  while ((ended = ReadFile(scratch.Path("status"))).empty()) {
    if (GetTickCount64() > deadline) throw std::runtime_error("RunLinefunnel: the Unix shell never finished");
    Sleep(50);
  }
  RunResult result;
  result.status = std::stoi(ended);
  if (options.stdoutPath.empty()) result.out = ReadFile(scratch.Path("out"));
  result.err = ReadFile(scratch.Path("err"));
  return result;
}

}  // namespace

std::string WineVersion() {
  using GetVersion = const char*(CDECL*)();
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto get = ntdll == nullptr ? nullptr
                                    : reinterpret_cast<GetVersion>(
                                          reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  return get == nullptr ? "" : get();
}

std::string MachinePath(const std::string& path) { return UnixPath(path); }

namespace {

// Where the test certificates live: beside the wine prefix, so that every
// test process of a run shares them, or in `fallback` when there is no
// prefix.
std::string SharedCertsDir(const std::string& fallback) {
  const std::optional<std::string> prefix = GetVariable("WINEPREFIX");
  return prefix && !prefix->empty() ? *prefix + "/linefunnel-test-certs" : fallback;
}

// Runs trust_test_ca.exe (built beside this program) on `pemPath`; "" when
// it succeeded, else what failed.
std::string TrustTestCa(const std::string& pemPath) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring helper(self, n);
  helper = helper.substr(0, helper.find_last_of(L"\\/") + 1) + L"trust_test_ca.exe";
  HANDLE process = nullptr;
  if (!StartProcess(Quoted(helper) + L" " + Quoted(Wide(pemPath)), process) || process == nullptr) {
    return "cannot run trust_test_ca.exe beside the tests";
  }
  WaitForSingleObject(process, 60000);
  DWORD status = 1;
  GetExitCodeProcess(process, &status);
  CloseHandle(process);
  return status == 0 ? "" : "trust_test_ca.exe failed with status " + std::to_string(status);
}

}  // namespace

// A new CA in the Root store for every test process made the first
// handshake of the next one fail now and then (WinHTTP error 12157) under
// wine: one CA, renewed after half a day, serves a whole run.
TestCertificates MakeTestCertificates(const TempDir& dir) {
  const std::string certs = SharedCertsDir(UnixPath(dir.Path("certs")));
  const std::string quoted = ShellQuoted(certs);
  const std::string script = ShellQuoted(UnixPath(std::string(LINEFUNNEL_SOURCE_DIR) + "/tests/servers/make_certs.sh"));
  MachineProgram make({"sh", "-c", "[ -n \"$(find " + quoted + "/ca.pem -mmin -720 2>/dev/null)\" ] || { rm -rf " +
                                       quoted + " && mkdir -p " + quoted + " && sh " + script + " " + quoted + "; }"});
  if (make.Wait() != 0) throw std::runtime_error("make_certs.sh failed");
  const std::string local = "Z:" + certs;
  const std::string trusted = TrustTestCa(local + "/ca.pem");
  if (!trusted.empty()) throw std::runtime_error(trusted);
  return {local, certs};
}

// The program runs in the background of a script that records its process
// id and, once it ends, its exit status, each in a file of `scratch`.
struct MachineProgram::State {
  TempDir scratch;
  std::string output;  // where standard output goes
};

MachineProgram::MachineProgram(const std::vector<std::string>& argv, const std::string& outputPath)
    : state_(std::make_unique<State>()) {
  if (WineVersion().empty()) throw std::runtime_error("MachineProgram: needs wine");
  const TempDir& scratch = state_->scratch;
  state_->output = outputPath.empty() ? scratch.Path("out") : outputPath;
  const std::string dir = UnixPath(scratch.path()) + "/";
  const std::string output = ShellQuoted(UnixPath(state_->output));
  // `timeout` ends a program that outlives this process (a crash).
  std::string run = "timeout 1800";
  for (const std::string& arg : argv) run += " " + ShellQuoted(arg);
  run += " </dev/null >" + output + " 2>" + (outputPath.empty() ? ShellQuoted(dir + "err") : "&1") + " &";
  const std::string script = "PATH=/usr/local/bin:/usr/bin:/bin\n" + run + "\necho $! >" + dir + "pid\nwait $!\n" +
                             "echo $? >" + dir + "status.tmp && mv " + dir + "status.tmp " + dir + "status\n";
  scratch.Write("run.sh", script);
  StartMachineShell(dir + "run.sh");
}

MachineProgram::~MachineProgram() {
  if (!Running()) return;
  const std::string dir = UnixPath(state_->scratch.path()) + "/";
  if (WaitForLine(state_->scratch.Path("pid"), std::chrono::seconds(10))) {
    state_->scratch.Write("stop.sh", "kill $(cat " + dir + "pid)\n");
    StartMachineShell(dir + "stop.sh");
  }
  // The scratch directory goes once the script has written its last file.
  WaitForLine(state_->scratch.Path("status"), std::chrono::seconds(10));
}

std::string MachineProgram::FirstLine() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto line = WaitForLine(state_->output, std::chrono::milliseconds(0))) return *line;
    if (!Running()) throw std::runtime_error("the program ended before printing a line");
    Sleep(20);
  }
  throw std::runtime_error("the program printed no line");
}

bool MachineProgram::Running() { return !WaitForLine(state_->scratch.Path("status"), std::chrono::milliseconds(0)); }

int MachineProgram::Wait() {
  const auto status = WaitForLine(state_->scratch.Path("status"), std::chrono::minutes(30));
  return status ? std::stoi(*status) : -1;
}

// Through the C runtime, which keeps its own copy of the environment (what
// getenv reads) and passes changes on to the system's.
std::optional<std::string> GetVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

void SetVariable(const std::string& name, const std::optional<std::string>& value) {
  _putenv_s(name.c_str(), value ? value->c_str() : "");
}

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
  if (options.unixShell) return RunFromUnixShell(args, options);
  if (!options.pipeTo.empty()) throw std::runtime_error("RunLinefunnel: pipeTo needs unixShell");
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

RunResult RunLinefunnelLimited(const std::string&, const std::vector<std::string>&, bool,
                               const std::map<std::string, std::string>&) {
  throw std::runtime_error("RunLinefunnelLimited: ulimit is POSIX only");
}

std::string RunUnprivileged(const std::function<std::string()>&) {
  throw std::runtime_error("RunUnprivileged: POSIX only");
}

DescriptorLimit::DescriptorLimit(int) { throw std::runtime_error("DescriptorLimit: POSIX only"); }

DescriptorLimit::~DescriptorLimit() = default;

int DescriptorLimit::LeavingFree(int) { throw std::runtime_error("DescriptorLimit: POSIX only"); }

void RunOnStackOf(std::size_t bytes, const std::function<void()>& body) {
  HANDLE thread = CreateThread(
      nullptr, bytes,
      [](void* arg) -> DWORD {
        (*static_cast<const std::function<void()>*>(arg))();
        return 0;
      },
      const_cast<std::function<void()>*>(&body), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) throw std::runtime_error("CreateThread failed");
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

ChildResult RunInChild(const std::function<void()>&, const ChildSetup&) {
  throw std::runtime_error("RunInChild: POSIX only");
}

void MakeFifo(const std::string&) { throw std::runtime_error("MakeFifo: POSIX only"); }

utils::platform::FileHandle OpenForReading(const std::string& path) {
  HANDLE handle = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return utils::platform::kNoFile;
  return reinterpret_cast<utils::platform::FileHandle>(handle);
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

}  // namespace test_util
