// The WinHTTP backend of HttpClient against the local test servers of
// tests/servers: the Windows build's counterpart of http_test.cpp. The
// servers are Python programs of the build machine, so these tests run under
// wine, which starts Unix programs through CreateProcess (their output does
// not come back through pipes: they talk through files). Certificates name
// `localhost`, since wine matches no IP address in one; trust_test_ca.exe
// adds the test CA to the wine prefix's LocalMachine Root store, never to
// the machine's.
#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "processor/http_client.h"
#include "tests/test_util.h"
#include "utils/platform.h"
#include "utils/platform_windows.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using test_util::WineVersion;

void WriteWholeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A scratch directory of the build machine, seen by Unix programs as `unix`
// and by this process through wine's Z: drive.
struct ScratchDir {
  std::string unix;
  std::string Win(const std::string& name) const { return "Z:" + unix + "/" + name; }
  std::string Unix(const std::string& name) const { return unix + "/" + name; }
};

// Runs `script` with the Unix shell, in the background; `done` (a file in
// `dir`), when given, receives the script's exit status once it ends.
bool StartShell(const ScratchDir& dir, const std::string& name, const std::string& script) {
  WriteWholeFile(dir.Win(name + ".sh"), "PATH=/usr/local/bin:/usr/bin:/bin\n" + script + "\n");
  std::wstring command = L"/bin/sh " + utils::platform::ToWide(dir.Unix(name + ".sh"));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// Waits for the file `path` to hold a whole line; that line, or "".
std::string WaitForLine(const std::string& path, std::chrono::seconds limit = 60s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const std::string text = test_util::ReadFile(path);
    const std::size_t end = text.find('\n');
    if (end != std::string::npos) return text.substr(0, end);
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

// Runs `script` with the Unix shell and waits for it; its exit status, or -1.
int RunShell(const ScratchDir& dir, const std::string& name, const std::string& script) {
  if (!StartShell(dir, name, "(" + script + ")\necho $? > " + dir.Unix(name + ".status"))) return -1;
  const std::string status = WaitForLine(dir.Win(name + ".status"));
  return status.empty() ? -1 : std::atoi(status.c_str());
}

// Where the test certificates live: beside the wine prefix (so every test
// process of a run shares them), or `fallback` when there is no prefix.
std::string SharedCertsDir(const std::string& fallback) {
  wchar_t prefix[1024];
  const DWORD n = GetEnvironmentVariableW(L"WINEPREFIX", prefix, 1024);
  if (n == 0 || n >= 1024) return fallback;
  return utils::platform::ToUtf8(std::wstring_view(prefix, n)) + "/linefunnel-test-certs";
}

// Runs trust_test_ca.exe (built beside this program) on `pemPath`; "" when
// it succeeded, else what failed.
std::string TrustTestCa(const std::string& pemPath) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring helper(self, n);
  helper = helper.substr(0, helper.find_last_of(L"\\/") + 1) + L"trust_test_ca.exe";
  std::wstring command = L"\"" + helper + L"\" \"" + utils::platform::ToWide(pemPath) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(helper.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return "cannot run trust_test_ca.exe beside the tests";
  }
  WaitForSingleObject(process.hProcess, 60000);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return status == 0 ? "" : "trust_test_ca.exe failed with status " + std::to_string(status);
}

// The servers, started once for the whole program: certificates, the
// scripted HTTPS server, the CONNECT proxy in front of it and a port that
// accepts connections and never speaks. Settings change through `control`.
// Started by the first test that needs them, so that a run of other tests
// alone (each test its own process under ctest) starts none.
class Servers : public ::testing::Environment {
 public:
  void Start() {
    if (started_) return;
    started_ = true;
    char name[64];
    std::snprintf(name, sizeof name, "/tmp/linefunnel-winhttp-%lu-%llu", GetCurrentProcessId(),
                  static_cast<unsigned long long>(GetTickCount64()));
    dir_.unix = name;
    if (!CreateDirectoryW(utils::platform::ToWide("Z:" + dir_.unix).c_str(), nullptr)) {
      error_ = "cannot create " + dir_.unix;
      return;
    }
    const std::string servers = std::string(LINEFUNNEL_SOURCE_DIR) + "/tests/servers/";
    // One CA for all the test processes of a run, kept in the wine prefix: a
    // new CA in the Root store for every process made the first handshake of
    // the next one fail now and then (WinHTTP error 12157) under wine.
    const std::string certs = SharedCertsDir(dir_.Unix("certs"));
    if (RunShell(dir_, "certs", "[ -n \"$(find " + certs + "/ca.pem -mmin -720 2>/dev/null)\" ] || { rm -rf " +
                                    certs + " && mkdir -p " + certs + " && sh " + servers + "make_certs.sh " +
                                    certs + "; }") != 0) {
      error_ = "make_certs.sh failed";
      return;
    }
    error_ = TrustTestCa("Z:" + certs + "/ca.pem");
    if (!error_.empty()) return;
    WriteWholeFile(dir_.Win("control"), "");
    // `timeout` ends a server this process could not stop (a crash).
    const std::string python = "timeout 1800 python3 " + servers;
    const std::string log = " --log " + dir_.Unix("server.log") + " --control " + dir_.Unix("control");
    StartShell(dir_, "server",
               python + "https_server.py --certs " + certs + log + " > " + dir_.Unix("server.port") +
                   " 2>/dev/null &\necho $! > " + dir_.Unix("server.pid"));
    serverPort_ = WaitForLine(dir_.Win("server.port"));
    StartShell(dir_, "silent",
               python + "silent_server.py > " + dir_.Unix("silent.port") + " 2>/dev/null &\necho $! > " +
                   dir_.Unix("silent.pid"));
    silentPort_ = WaitForLine(dir_.Win("silent.port"));
    if (serverPort_.empty() || silentPort_.empty()) {
      error_ = "a test server did not start";
      return;
    }
    StartShell(dir_, "proxy",
               python + "connect_proxy.py --target-port " + serverPort_ + " --log " + dir_.Unix("proxy.log") +
                   " --control " + dir_.Unix("control") + " > " + dir_.Unix("proxy.port") +
                   " 2>/dev/null &\necho $! > " + dir_.Unix("proxy.pid"));
    proxyPort_ = WaitForLine(dir_.Win("proxy.port"));
    if (proxyPort_.empty()) error_ = "the proxy did not start";
  }

  void TearDown() override {
    if (dir_.unix.empty()) return;
    StartShell(dir_, "stop",
             "cd " + dir_.unix + " && for p in server silent proxy; do [ -f $p.pid ] && kill $(cat $p.pid); done;" +
                 " cd / && rm -rf " + dir_.unix);
  }

  // Empty when the servers run; else why not.
  const std::string& error() const { return error_; }
  std::string LocalUrl(const std::string& path = "/post") const {
    return "https://localhost:" + serverPort_ + path;
  }
  std::string ProxyUrl() const { return "http://127.0.0.1:" + proxyPort_; }
  const std::string& serverPort() const { return serverPort_; }
  const std::string& silentPort() const { return silentPort_; }
  const std::string& proxyPort() const { return proxyPort_; }

  // New settings (key=value lines) for the server and the proxy; forgets
  // what they logged so far.
  void Reset(const std::string& control) const {
    WriteWholeFile(dir_.Win("control"), control);
    WriteWholeFile(dir_.Win("server.log"), "");
    WriteWholeFile(dir_.Win("proxy.log"), "");
  }

  using Record = test_util::ServerRecord;
  std::vector<Record> Requests() const { return Records("server.log"); }
  std::vector<Record> Connects() const { return Records("proxy.log"); }

 private:
  std::vector<Record> Records(const std::string& name) const {
    return test_util::ReadServerLog(dir_.Win(name));
  }

  bool started_ = false;
  ScratchDir dir_;
  std::string error_;
  std::string serverPort_, silentPort_, proxyPort_;
};

Servers* const servers = static_cast<Servers*>(::testing::AddGlobalTestEnvironment(new Servers));

using test_util::Field;

// The (method, path, body) of each request the server logged. Inside a
// proxy tunnel wine sends the absolute URL as the target: only its path counts.
std::vector<std::vector<std::string>> Calls(const std::vector<Servers::Record>& requests) {
  std::vector<std::vector<std::string>> calls;
  for (const Servers::Record& r : requests) {
    std::string path = Field(r, "path");
    if (path.starts_with("https://")) path = path.substr(path.find('/', 8));
    calls.push_back({Field(r, "method"), path, Field(r, "body")});
  }
  return calls;
}

// Skips on Windows itself, fails when the servers could not start.
#define REQUIRE_SERVERS()                                                                         \
  do {                                                                                            \
    if (WineVersion().empty()) GTEST_SKIP() << "the test servers run only beside wine";           \
    servers->Start();                                                                             \
    ASSERT_EQ(servers->error(), "");                                                              \
  } while (false)

// Sets the proxy variables for a scope to `values` (the others unset),
// restoring them after.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& values) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      const char* old = std::getenv(name);
      saved_[name] = old == nullptr ? "" : old;
      Put(name, "");
    }
    for (const auto& [name, value] : values) Put(name, value);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) Put(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // "NAME=" removes the variable; the C runtime keeps its own copy.
  static void Put(const std::string& name, const std::string& value) { _putenv((name + "=" + value).c_str()); }

  std::map<std::string, std::string> saved_;
};

struct Gathered {
  processor::PostResult result;
  int starts = 0;
  std::string body;
  std::size_t largestPiece = 0;
};

Gathered PostGathering(processor::HttpClient& client, std::string_view line) {
  Gathered g;
  const processor::ReplySink sink = {[&] { ++g.starts; },
                                     [&](std::string_view piece) {
                                       g.body += piece;
                                       g.largestPiece = std::max(g.largestPiece, piece.size());
                                     }};
  g.result = client.Post(line, sink);
  return g;
}

// Wine pools connections across sessions: one another test left open would
// carry this test's first post, past a new certificate or proxy. The server
// closes each after its reply here, so none is left.
void DropPooledConnections() {
  servers->Reset("mode=echo\nkeepalive=0\n");
  processor::HttpSettings settings;
  settings.url = servers->LocalUrl();
  processor::HttpClient client(settings);
  for (int i = 0; i < 2; ++i) client.Post("", {});
}

processor::HttpSettings Local(const std::string& path = "/post") {
  processor::HttpSettings settings;
  settings.url = servers->LocalUrl(path);
  return settings;
}

std::string FailurePrefix(const processor::HttpSettings& settings) { return "Post \"" + settings.url + "\": "; }

// ---- Lines and replies ----

TEST(WinHttp, PostsEachLineOnceAsTextPlainOnOneConnection) {
  REQUIRE_SERVERS();
  ScopedEnv env({});
  servers->Reset("mode=echo\n");
  processor::HttpClient client(Local());
  // The empty line too; a line of UTF-8 goes as its bytes.
  const std::vector<std::string> lines = {"first line", "", "grüße \xe2\x9c\x93", std::string(70000, 'x')};
  for (const std::string& line : lines) {
    const Gathered reply = PostGathering(client, line);
    EXPECT_TRUE(reply.result.replied) << reply.result.error;
    EXPECT_EQ(reply.result.status, 200);
    EXPECT_EQ(reply.starts, 1);
    EXPECT_TRUE(reply.body == line) << "a reply of " << reply.body.size() << " bytes";
  }
  const std::vector<Servers::Record> requests = servers->Requests();
  ASSERT_EQ(requests.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    EXPECT_EQ(Field(requests[i], "method"), "POST");
    EXPECT_TRUE(Field(requests[i], "body") == lines[i]);
    EXPECT_EQ(Field(requests[i], "h.content-type"), "text/plain");
    EXPECT_EQ(Field(requests[i], "h.content-length"), std::to_string(lines[i].size()));
    EXPECT_EQ(Field(requests[i], "h.transfer-encoding"), "<absent>");
    EXPECT_EQ(Field(requests[i], "conn"), Field(requests[0], "conn")) << "a new connection";
  }
}

TEST(WinHttp, StreamsALargeReplyInBoundedPieces) {
  REQUIRE_SERVERS();
  ScopedEnv env({});
  servers->Reset("mode=echo\n");
  processor::HttpClient client(Local());
  const std::string line(3 << 20, 'q');
  const Gathered reply = PostGathering(client, line);
  EXPECT_TRUE(reply.result.replied) << reply.result.error;
  EXPECT_TRUE(reply.body == line) << "a reply of " << reply.body.size() << " bytes";
  EXPECT_LE(reply.largestPiece, 64u * 1024);
}

TEST(WinHttp, ErrorStatusIsAReplyWithItsBody) {
  REQUIRE_SERVERS();
  ScopedEnv env({});
  servers->Reset("mode=status:500\n");
  processor::HttpClient client(Local());
  const Gathered reply = PostGathering(client, "boom");
  EXPECT_TRUE(reply.result.replied) << reply.result.error;
  EXPECT_EQ(reply.result.status, 500);
  EXPECT_EQ(reply.body, "status 500\nline was: boom");
}

// ---- Certificates ----

TEST(WinHttp, RefusesUntrustedAndWrongNameCertificatesBeforeSending) {
  REQUIRE_SERVERS();
  ScopedEnv env({});
  DropPooledConnections();
  for (const char* cert : {"self", "wrongname"}) {
    SCOPED_TRACE(cert);
    servers->Reset(std::string("mode=echo\nkeepalive=0\ncert=") + cert + "\n");
    const processor::HttpSettings settings = Local();
    processor::HttpClient client(settings);
    const Gathered reply = PostGathering(client, "secret line");
    EXPECT_FALSE(reply.result.replied);
    EXPECT_EQ(reply.starts, 0);
    EXPECT_TRUE(reply.result.error.starts_with(FailurePrefix(settings))) << reply.result.error;
    EXPECT_GT(reply.result.error.size(), FailurePrefix(settings).size());
    EXPECT_TRUE(servers->Requests().empty());
  }
}

// ---- Proxies ----

TEST(WinHttp, TakesProxyAndExclusionsFromTheEnvironment) {
  REQUIRE_SERVERS();
  struct EnvCase {
    std::string name;
    std::map<std::string, std::string> env;  // "{proxy}" and "{dead}" stand for a proxy and a dead one
    bool replied;
    bool viaProxy;
  };
  // Windows names variables without regard to case: HTTPS_PROXY and
  // https_proxy are one variable, so neither can come before the other.
  const std::vector<EnvCase> cases = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "{proxy}"}}, true, true},
      {"https_proxy", {{"https_proxy", "{proxy}"}}, true, true},
      {"proxy without a scheme", {{"HTTPS_PROXY", "127.0.0.1:{port}"}}, true, true},
      {"a dead proxy fails", {{"HTTPS_PROXY", "{dead}"}}, false, false},
      {"NO_PROXY", {{"HTTPS_PROXY", "{dead}"}, {"NO_PROXY", "localhost"}}, true, false},
      {"no_proxy", {{"HTTPS_PROXY", "{dead}"}, {"no_proxy", ".localhost"}}, true, false},
  };
  // Port 1 refuses at once; the silent server's port, a proxy that never
  // answers CONNECT, would take the handshake limit.
  const std::string dead = "http://127.0.0.1:1";
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    DropPooledConnections();
    servers->Reset("mode=echo\nkeepalive=0\n");
    std::map<std::string, std::string> values;
    for (const auto& [name, value] : c.env) {
      std::string v = value == "{proxy}" ? servers->ProxyUrl() : value == "{dead}" ? dead : value;
      if (v.ends_with("{port}")) v.replace(v.size() - 6, 6, servers->proxyPort());
      values[name] = v;
    }
    ScopedEnv env(values);
    processor::HttpClient client(Local());
    const Gathered reply = PostGathering(client, c.name);
    EXPECT_EQ(reply.result.replied, c.replied) << reply.result.error;
    if (c.replied) {
      EXPECT_EQ(reply.body, c.name);
    }
    const std::vector<Servers::Record> connects = servers->Connects();
    EXPECT_EQ(connects.size(), c.viaProxy ? 1u : 0u);
    for (const Servers::Record& r : connects) {
      EXPECT_EQ(Field(r, "method"), "CONNECT");
      EXPECT_EQ(Field(r, "target"), "localhost:" + servers->serverPort());
    }
  }
}

TEST(WinHttp, ProxyPasswordNeverShowsInAnyMessage) {
  REQUIRE_SERVERS();
  const std::string password = "s3cr3t-pw";
  const std::string proxyHostPort = "127.0.0.1:" + servers->proxyPort();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:" + password + "@[bad", "mode=echo"},
      {"user:" + password + "@[bad", "mode=echo"},
      {"http://user:" + password + "@127.0.0.1:1", "mode=echo"},
      {"http://user:" + password + "@" + proxyHostPort, "proxy=deny"},
      {"http://user:" + password + "/x@127.0.0.1:1", "mode=echo"},
      {"http://user:" + password + " x@127.0.0.1:1", "mode=echo"},
  };
  for (const auto& [proxy, control] : cases) {
    SCOPED_TRACE(control + " " + proxy.substr(0, 12));
    DropPooledConnections();
    servers->Reset(control + "\nkeepalive=0\n");
    ScopedEnv env({{"HTTPS_PROXY", proxy}});
    const processor::HttpSettings settings = Local();
    processor::HttpClient client(settings);
    const Gathered reply = PostGathering(client, "a");
    EXPECT_FALSE(reply.result.replied);
    EXPECT_TRUE(reply.result.error.starts_with(FailurePrefix(settings))) << reply.result.error;
    EXPECT_EQ(reply.result.error.find(password), std::string::npos) << reply.result.error;
  }
}

// ---- Redirects ----

TEST(WinHttp, FollowsTenRedirectsInARowButNotEleven) {
  REQUIRE_SERVERS();
  ScopedEnv env({});
  const processor::HttpSettings settings = Local();
  processor::HttpClient client(settings);

  servers->Reset("mode=redirect:10\n");
  const Gathered ten = PostGathering(client, "ten");
  EXPECT_TRUE(ten.result.replied) << ten.result.error;
  EXPECT_EQ(ten.body, "ten");
  EXPECT_EQ(ten.starts, 1);
  // 307: each hop posts the body again.
  const std::vector<std::vector<std::string>> calls = Calls(servers->Requests());
  ASSERT_EQ(calls.size(), 11u);
  EXPECT_EQ(calls[10], (std::vector<std::string>{"POST", "/post11", "ten"}));

  servers->Reset("mode=redirect:11\n");
  const Gathered eleven = PostGathering(client, "eleven");
  EXPECT_FALSE(eleven.result.replied);
  EXPECT_EQ(eleven.starts, 0);
  EXPECT_EQ(eleven.result.error, FailurePrefix(settings) + "stopped after 10 redirects");
  EXPECT_EQ(servers->Requests().size(), 11u);
}

TEST(WinHttp, RedirectStatusDecidesWhetherTheBodyIsPostedAgain) {
  REQUIRE_SERVERS();
  ScopedEnv env({});
  const std::string target = servers->LocalUrl("/elsewhere");
  // 302 after a POST is handled here, not by WinHTTP (which fails on it under wine).
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"301", {"GET", "/elsewhere", ""}}, {"302", {"GET", "/elsewhere", ""}}, {"303", {"GET", "/elsewhere", ""}},
      {"307", {"POST", "/elsewhere", "body"}}, {"308", {"POST", "/elsewhere", "body"}},
  };
  for (const auto& [status, second] : cases) {
    SCOPED_TRACE(status);
    servers->Reset("mode=redirect-to:" + status + ":" + target + "\n");
    processor::HttpClient client(Local());
    const Gathered reply = PostGathering(client, "body");
    EXPECT_TRUE(reply.result.replied) << reply.result.error;
    EXPECT_EQ(reply.result.status, 200);
    const std::vector<Servers::Record> requests = servers->Requests();
    const std::vector<std::vector<std::string>> calls = Calls(requests);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"POST", "/post", "body"}));
    EXPECT_EQ(calls[1], second);
    // A GET has no body, so no Content-Type either.
    EXPECT_EQ(Field(requests[1], "h.content-type"), second[0] == "POST" ? "text/plain" : "<absent>");
  }
}

TEST(WinHttp, FollowsRedirectsOnlyToHttps) {
  REQUIRE_SERVERS();
  ScopedEnv env({});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:" + servers->serverPort() + "/post2",
       "redirect to http:// refused: only https:// redirects are followed"},
      {"ftp://localhost/file", "redirect to ftp:// refused: only https:// redirects are followed"},
  };
  for (const auto& [location, cause] : cases) {
    SCOPED_TRACE(location);
    servers->Reset("mode=redirect-to:308:" + location + "\n");
    const processor::HttpSettings settings = Local();
    processor::HttpClient client(settings);
    const Gathered reply = PostGathering(client, "y");
    EXPECT_FALSE(reply.result.replied);
    EXPECT_EQ(reply.result.error, FailurePrefix(settings) + cause);
    EXPECT_EQ(servers->Requests().size(), 1u);
  }
}

// ---- Time limits ----

TEST(WinHttp, SilentServerFailsTheRequestAfterTheSilenceLimit) {
  REQUIRE_SERVERS();
  ScopedEnv env({});
  servers->Reset("mode=silent\n");
  processor::HttpSettings settings = Local();
  settings.silenceTimeoutSeconds = 2;
  processor::HttpClient client(settings);
  const auto started = Clock::now();
  const Gathered reply = PostGathering(client, "?");
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_FALSE(reply.result.replied);
  EXPECT_EQ(reply.result.error, FailurePrefix(settings) + "timed out: nothing received for 2 seconds");
  EXPECT_GE(elapsed, 1.5);
  EXPECT_EQ(Calls(servers->Requests()), (std::vector<std::vector<std::string>>{{"POST", "/post", "?"}}));
}

// Never silent for 2 s: the limit is on silence, not on the whole reply.
TEST(WinHttp, ReplyTricklingSlowlyButSteadilyIsNotCut) {
  REQUIRE_SERVERS();
  ScopedEnv env({});
  servers->Reset("mode=trickle:5:1500\n");
  processor::HttpSettings settings = Local();
  settings.silenceTimeoutSeconds = 2;
  processor::HttpClient client(settings);
  const Gathered reply = PostGathering(client, "slowly");
  EXPECT_TRUE(reply.result.replied) << reply.result.error;
  EXPECT_EQ(reply.body, "abcde");
}

TEST(WinHttp, ServerThatNeverAnswersTheHandshakeFailsAtTheHandshakeLimit) {
  // Measured: wine 8 waits in the handshake with no timeout at all (still
  // waiting after minutes), whatever the timeouts set.
  if (!WineVersion().empty()) GTEST_SKIP() << "wine's WinHTTP applies no timeout to the TLS handshake";
  REQUIRE_SERVERS();
  ScopedEnv env({});
  processor::HttpSettings settings;
  settings.url = "https://localhost:" + servers->silentPort() + "/post";
  settings.tlsHandshakeTimeoutSeconds = 2;
  processor::HttpClient client(settings);
  const auto started = Clock::now();
  const Gathered reply = PostGathering(client, "never sent");
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_FALSE(reply.result.replied);
  EXPECT_EQ(reply.result.error, FailurePrefix(settings) + "TLS handshake timeout");
  EXPECT_GE(elapsed, 1.5);
  EXPECT_LT(elapsed, 20.0);
}

// ---- No line twice ----

// The server answers a connection's first request and drops the connection
// at the second: that line must fail, not go out again on a new connection.
TEST(WinHttp, RequestOnADroppedReusedConnectionIsNotSentAgain) {
  REQUIRE_SERVERS();
  ScopedEnv env({});
  for (const std::string& line : {std::string("second"), std::string()}) {
    SCOPED_TRACE("a line of " + std::to_string(line.size()) + " bytes");
    DropPooledConnections();
    servers->Reset("mode=close-reused\n");
    const processor::HttpSettings settings = Local();
    processor::HttpClient client(settings);
    const Gathered first = PostGathering(client, "first");
    EXPECT_TRUE(first.result.replied) << first.result.error;
    const Gathered second = PostGathering(client, line);
    EXPECT_FALSE(second.result.replied);
    EXPECT_TRUE(second.result.error.starts_with(FailurePrefix(settings))) << second.result.error;
    EXPECT_EQ(Calls(servers->Requests()),
              (std::vector<std::vector<std::string>>{{"POST", "/post", "first"}, {"POST", "/post", line}}));
  }
}

// ---- The program end to end ----

// `| head -1` typed at a Unix shell: once head has gone, the next reply
// written ends the run quietly with status 1, and the lines left are never
// posted. (Wine reports that pipe's end as ERROR_PIPE_NOT_CONNECTED.)
TEST(WinHttp, ApiCallEndsOnceTheReaderOfItsPipeHasGone) {
  REQUIRE_SERVERS();
  ScopedEnv env({});
  servers->Reset("mode=echo\n");
  test_util::TempDir tmp;
  constexpr std::size_t kLines = 300;
  std::string content;
  for (std::size_t n = 0; n < kLines; ++n) content += "line " + std::to_string(n) + "\n";
  tmp.Write("input/a.txt", content);
  test_util::RunOptions options;
  options.unixShell = true;
  options.pipeTo = "head -1";
  options.env = {{"HTTPS_PROXY", servers->ProxyUrl()}};
  const test_util::RunResult run =
      test_util::RunLinefunnel({"-dir", tmp.Path("input"), "-mode", "apicall"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "API Response: line 0\n");
  EXPECT_EQ(run.err, "");
  // A reply or two may still go into the pipe while head is on its way out.
  EXPECT_LE(servers->Requests().size(), 20u);
}

// ---- What the system may not offer ----

TEST(WinHttp, DecompressesGzipRepliesWhereTheSystemCan) {
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  DWORD flags = WINHTTP_DECOMPRESSION_FLAG_ALL;
  const bool offered = WinHttpSetOption(session, WINHTTP_OPTION_DECOMPRESSION, &flags, sizeof flags);
  WinHttpCloseHandle(session);
  if (!offered) GTEST_SKIP() << "WINHTTP_OPTION_DECOMPRESSION refused (wine): replies come uncompressed";
  REQUIRE_SERVERS();
  ScopedEnv env({});
  servers->Reset("mode=gzip\n");
  processor::HttpClient client(Local());
  const Gathered reply = PostGathering(client, "z");
  EXPECT_TRUE(reply.result.replied) << reply.result.error;
  EXPECT_EQ(reply.body, "gzipped: z");
}

TEST(WinHttp, SpeaksHttp2WhereTheSystemCan) {
  GTEST_SKIP() << "HTTP/2 is requested (WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL) but wine speaks HTTP/1.1 only, "
                  "and the HTTP/2 test server needs Python modules the Windows side cannot load";
}

}  // namespace
