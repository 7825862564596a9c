// The posting modes (apicall, retryapi) end to end on POSIX, against the
// local servers (tests/https_servers.h): the CONNECT proxy tunnels the
// built-in host name to the scripted server, and nghttpd speaks HTTP/2.
// What HttpClient itself promises is in tests/http_client_test.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "processor/apicall.h"
#include "processor/curl_library.h"
#include "processor/retryapi.h"
#include "processor/http_client.h"
#include "tests/https_servers.h"
#include "tests/test_util.h"
#include "utils/console.h"
#include "utils/line_stream.h"

namespace {

using test_util::Cat;
using test_util::ReadFile;
using test_util::RunLinefunnel;
using test_util::RunResult;
using test_util::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;


// Peak resident memory allowed for a run that prints a 1 GiB reply (about
// 13 MiB in a release build, 31 MiB under a sanitizer).
constexpr long kRssLimitKiB = 64 * 1024;

const std::string kEndpoint(processor::kSubmissionEndpoint);

// ---- Ports ----

// A TCP socket on a free port of 127.0.0.1, listening when `listening`;
// the port goes to `port`.
int BindLoopback(bool listening, int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || (listening && listen(fd, 16) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A loopback port where nothing listens: bound but never listening, so a
// connection to it is refused and no one else can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() : fd_(BindLoopback(false, port_)) {}
  ~RefusingPort() { close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  std::string Url() const { return Cat("http://127.0.0.1:", std::to_string(port_)); }

 private:
  int port_ = 0;  // before fd_, which sets it
  int fd_ = -1;
};

bool CanConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

using test_util::ChildResult;
using test_util::Field;
using test_util::MachineProgram;
using test_util::ReadServerLog;
using test_util::Servers;
using Record = test_util::ServerRecord;

// Runs the built binary like RunLinefunnel, but hands standard output to
// `onOutput` piece by piece as it comes, so output of any size can be
// checked without holding it.
ChildResult RunStreaming(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::function<void(std::string_view)>& onOutput) {
  test_util::ChildSetup setup;
  setup.onOutput = onOutput;
  return test_util::RunBinaryInChild(args, setup, [&] {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  });
}

// ---- Expected output ----

// A piece of expected output: literal text, or a failure cause (one or more
// characters up to the line's end).
struct Piece {
  std::string text;
  bool cause = false;
};
using Pieces = std::vector<Piece>;

Pieces Reply(const std::string& body) { return {{Cat("API Response: ", body, "\n")}}; }

Pieces Failure(const std::string& url = kEndpoint) {
  return {{Cat("API Request Failed: Post \"", url, "\": ")}, {"", true}, {"\n"}};
}

Pieces AttemptFailure(int attempt, const std::string& url = kEndpoint) {
  return {{Cat("Attempt ", std::to_string(attempt), ": API Request Failed: Post \"", url, "\": ")},
          {"", true},
          {"\n"}};
}

template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string Excerpt(const std::string& s, std::size_t pos) {
  std::string shown = s.substr(pos, 120);
  return Cat("\"", shown, s.size() - pos > 120 ? "\"..." : "\"");
}

::testing::AssertionResult OutputMatches(const std::string& out, const Pieces& expected) {
  std::size_t pos = 0;
  for (const Piece& piece : expected) {
    if (piece.cause) {
      const std::size_t end = out.find('\n', pos);
      if (end == std::string::npos || end == pos) {
        return ::testing::AssertionFailure() << "no failure cause at offset " << pos << ": " << Excerpt(out, pos)
                                             << "\nwhole output:\n" << out.substr(0, 2000);
      }
      pos = end;
    } else if (out.compare(pos, piece.text.size(), piece.text) != 0) {
      return ::testing::AssertionFailure() << "at offset " << pos << " expected " << Excerpt(piece.text, 0)
                                           << "\n got " << Excerpt(out, pos) << "\nwhole output:\n"
                                           << out.substr(0, 2000);
    } else {
      pos += piece.text.size();
    }
  }
  if (pos != out.size()) {
    return ::testing::AssertionFailure() << "unexpected trailing output: " << Excerpt(out, pos);
  }
  return ::testing::AssertionSuccess();
}

// The bodies the server received, in order, with their paths.
std::vector<std::pair<std::string, std::string>> Posts(const std::vector<Record>& requests) {
  std::vector<std::pair<std::string, std::string>> posts;
  for (const Record& r : requests) posts.emplace_back(Field(r, "path"), Field(r, "body"));
  return posts;
}

// Runs the binary in `mode` over a single file holding `lines`.
RunResult RunOverLines(const TempDir& dir, const std::string& mode, const std::vector<std::string>& lines,
                       const std::map<std::string, std::string>& env, const std::string& stdoutPath = "") {
  std::string text;
  for (const std::string& line : lines) text += Cat(line, "\n");
  dir.Write("input/lines.txt", text);
  return RunLinefunnel({"-dir", dir.Path("input"), "-mode", mode}, env, stdoutPath);
}

}  // namespace

namespace {

// ---- The built binary, through the proxy, against its built-in endpoint ----

TEST(ApiCallEndToEnd, PostsEachLineExactlyOneAtATimeAndPrintsEachReplyBeforeTheNextRequest) {
  Servers servers;
  std::string big(65535, ' ');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('!' + i % 90);
  const std::vector<std::string> lines = {
      "first line", "", "tab\there, a\rcarriage return inside", "bytes \xff\xfe\x01 and \xc3\xa9", big, "last",
  };
  for (const char* mode : {"apicall", "retryapi"}) {
    SCOPED_TRACE(mode);
    const std::string outPath = servers.dir().Path("out.txt");
    // The pause before each reply would let a second request overlap the first.
    servers.Reset(Cat("mode=echo\ndelay_ms=30\nwatch=", outPath, "\n"));
    const RunResult run = RunOverLines(servers.dir(), mode, lines, servers.Env(), outPath);
    EXPECT_EQ(run.status, 0) << run.err;

    std::string expected;
    std::vector<std::size_t> printedBefore;
    for (const std::string& line : lines) {
      printedBefore.push_back(expected.size());
      expected += Cat("API Response: ", line, "\n");
    }
    const std::string out = ReadFile(outPath);
    EXPECT_TRUE(out == expected) << "output of " << out.size() << " bytes, expected " << expected.size()
                                 << ":\n" << out.substr(0, 500);

    const std::vector<Record> requests = servers.Requests();
    ASSERT_EQ(requests.size(), lines.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
      SCOPED_TRACE(Cat("line ", std::to_string(k + 1)));
      const Record& r = requests[k];
      EXPECT_EQ(Field(r, "method"), "POST");
      EXPECT_EQ(Field(r, "path"), "/post");
      EXPECT_EQ(Field(r, "h.host"), "httpbin.org");
      EXPECT_EQ(Field(r, "h.content-type"), "text/plain");
      EXPECT_EQ(Field(r, "h.content-length"), std::to_string(lines[k].size()));
      EXPECT_EQ(r.count("h.expect"), 0u) << Field(r, "h.expect");
      EXPECT_EQ(r.count("h.transfer-encoding"), 0u);
      EXPECT_TRUE(Field(r, "body") == lines[k]) << "got a body of " << Field(r, "body").size() << " bytes";
      EXPECT_EQ(Field(r, "in_flight"), "1");
      // Standard output is a file here: the replies to all earlier lines must
      // be in it when this request arrives.
      EXPECT_EQ(Field(r, "watched_size"), std::to_string(printedBefore[k]));
    }
    const std::vector<Record> connects = servers.Connects();
    EXPECT_FALSE(connects.empty());
    for (const Record& c : connects) EXPECT_EQ(Field(c, "target"), "httpbin.org:443");
  }
}

enum class Trust { kTestCaFile, kTestCaDir, kSystemOnly };
enum class Route { kProxy, kRefusedProxy };

struct ServerCase {
  std::string name;
  std::string control;  // server and proxy settings
  std::vector<std::string> lines;
  Pieces output;
  std::vector<std::pair<std::string, std::string>> posts;  // (path, body) the server must see, in order
  Trust trust = Trust::kTestCaFile;
  Route route = Route::kProxy;
};

TEST(ApiCallEndToEnd, PrintsEveryReplyAndReportsEveryRequestWithoutOne) {
  Servers servers;
  RefusingPort refusing;
  // The server's setting for a reply of exactly `bytes`.
  const auto raw = [](const std::string& bytes) { return Cat("mode=", Servers::RawMode(bytes)); };
  const std::vector<ServerCase> cases = {
      {"404 with a body", "mode=status:404", {"a"}, Reply("status 404\nline was: a"), {{"/post", "a"}}},
      {"500 with a body", "mode=status:500", {"b"}, Reply("status 500\nline was: b"), {{"/post", "b"}}},
      {"empty body", "mode=empty", {"c"}, Reply(""), {{"/post", "c"}}},
      {"gzip-compressed body", "mode=gzip", {"d"}, Reply("gzipped: d"), {{"/post", "d"}}},
      {"307 to /post2", "mode=redirect:1", {"e"}, Reply("e"), {{"/post", "e"}, {"/post2", "e"}}},
      {"connection closed without a reply",
       "mode=close",
       {"i", "j"},
       Failure() + Failure(),
       {{"/post", "i"}, {"/post", "j"}}},
      {"self-signed certificate", "cert=self", {"k"}, Failure(), {}},
      {"certificate for another name", "cert=wrongname", {"l"}, Failure(), {}},
      {"only the system's trust store", "mode=echo", {"m"}, Failure(), {}, Trust::kSystemOnly},
      {"test CA from SSL_CERT_DIR", "mode=echo", {"n"}, Reply("n"), {{"/post", "n"}}, Trust::kTestCaDir},
      {"proxy refuses the tunnel", "proxy=deny", {"o"}, Failure(), {}},
      {"nothing listening at the proxy",
       "mode=echo",
       {"p", "q"},
       Failure() + Failure(),
       {},
       Trust::kTestCaFile,
       Route::kRefusedProxy},
      {"body cut short after the headers", "mode=cut", {"r"}, Reply("abc"), {{"/post", "r"}}},
      // A Location that is not followed leaves an ordinary reply.
      {"300 with a Location", "mode=location:300", {"s"}, Reply("status 300\nline was: s"), {{"/post", "s"}}},
      {"304 with a Location", "mode=location:304", {"t"}, Reply(""), {{"/post", "t"}}},
      {"305 with a Location", "mode=location:305", {"u"}, Reply("status 305\nline was: u"), {{"/post", "u"}}},
      {"306 with a Location", "mode=location:306", {"v"}, Reply("status 306\nline was: v"), {{"/post", "v"}}},
      {"399 with a Location", "mode=location:399", {"w"}, Reply("status 399\nline was: w"), {{"/post", "w"}}},
      // Only the first line of a header block is a status line: a header
      // line that starts with "HTTP/" is a header like any other.
      {"header line that reads as an interim status",
       raw("HTTP/1.1 200 OK\r\nHTTP/1.1 100 x: y\r\nContent-Length: 4\r\n\r\nbody"),
       {"x"},
       Reply("body"),
       {{"/post", "x"}}},
      {"header line that reads as a redirect status",
       raw(Cat("HTTP/1.1 200 OK\r\nHTTP/1.1 301 Moved: x\r\nLocation: ", refusing.Url(),
               "/post\r\nContent-Length: 4\r\n\r\nbody")),
       {"y"},
       Reply("body"),
       {{"/post", "y"}}},
      // Each interim reply and each redirect hop starts a block of its own.
      {"interim reply, then a header line that reads as an interim status",
       raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nHTTP/1.1 100 x: y\r\nContent-Length: 4\r\n\r\n"
           "body"),
       {"z"},
       Reply("body"),
       {{"/post", "z"}}},
      {"interim reply, then a redirect with a header line that reads as a final status",
       raw("HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 307 Temporary Redirect\r\n"
           "HTTP/1.1 200 x: y\r\nLocation: /post2\r\nContent-Length: 0\r\n\r\n"),
       {"hop"},
       Reply("hop"),
       {{"/post", "hop"}, {"/post2", "hop"}}},
  };
  for (const ServerCase& c : cases) {
    bool allReplies = true;
    for (const Piece& piece : c.output) allReplies = allReplies && !piece.cause;
    // Lines that get replies print the same in retryapi, after one attempt
    // each; failures there wait seconds and have a test of their own.
    for (const char* mode : {"apicall", "retryapi"}) {
      if (std::string(mode) == "retryapi" && !allReplies) continue;
      SCOPED_TRACE(Cat(c.name, " (", mode, ")"));
      servers.Reset(c.control + "\n");
      auto env = servers.Env();
      if (c.trust != Trust::kTestCaFile) env["SSL_CERT_FILE"] = "";
      if (c.trust == Trust::kTestCaDir) env["SSL_CERT_DIR"] = servers.CaDir();
      if (c.route == Route::kRefusedProxy) env["HTTPS_PROXY"] = refusing.Url();

      const RunResult run = RunOverLines(servers.dir(), mode, c.lines, env);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(OutputMatches(run.out, c.output));
      EXPECT_EQ(Posts(servers.Requests()), c.posts);
      for (const Record& connect : servers.Connects()) EXPECT_EQ(Field(connect, "target"), "httpbin.org:443");
    }
  }
}

// A reply far larger than memory allows goes through in bounded memory and
// comes out whole: 3 MB of gzip that inflate to 1 GiB of a 61-byte pattern.
TEST(ApiCallEndToEnd, StreamsAHugeReplyInBoundedMemory) {
  constexpr std::size_t kBlocks = 1075;  // 16384 patterns each: 1,074,380,800 bytes, just over 1 GiB
  const std::string pattern = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX\n";
  const std::size_t bodySize = kBlocks * 16384 * pattern.size();
  Servers servers;
  servers.Reset(Cat("mode=bomb:", std::to_string(kBlocks), "\n"));
  servers.dir().Write("input/lines.txt", "one line\n");

  const std::string prefix = "API Response: ";
  std::string repeated;
  while (repeated.size() < (1u << 20)) repeated += pattern;
  std::size_t seen = 0;           // bytes of output so far
  std::size_t firstMismatch = 0;  // 0: none yet, else offset + 1
  const auto check = [&](std::string_view piece) {
    for (std::size_t i = 0; i < piece.size() && firstMismatch == 0;) {
      const std::size_t at = seen + i;
      std::size_t same = 0;
      if (at < prefix.size()) {
        same = piece[i] == prefix[at] ? 1 : 0;
      } else if (at < prefix.size() + bodySize) {
        const std::size_t offset = (at - prefix.size()) % pattern.size();
        const std::size_t n = std::min({piece.size() - i, prefix.size() + bodySize - at, repeated.size() - offset});
        same = std::memcmp(piece.data() + i, repeated.data() + offset, n) == 0 ? n : 0;
      } else {
        same = at == prefix.size() + bodySize && piece[i] == '\n' ? 1 : 0;
      }
      if (same == 0) firstMismatch = at + 1;
      i += same;
    }
    seen += piece.size();
  };
  const ChildResult run =
      RunStreaming({"-dir", servers.dir().Path("input"), "-mode", "apicall"}, servers.Env(), check);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(firstMismatch, 0u) << "output differs at offset " << firstMismatch - 1;
  EXPECT_EQ(seen, prefix.size() + bodySize + 1);
  EXPECT_LT(run.maxRssKiB, kRssLimitKiB) << "peak RSS " << run.maxRssKiB / 1024 << " MiB";
  EXPECT_EQ(Posts(servers.Requests()), (std::vector<std::pair<std::string, std::string>>{{"/post", "one line"}}));
}

// With standard output closed at start, the connection to the proxy must not
// take its number: the replies would be written into the connection and the
// run would end as a success. Writing fails instead, and the status says so.
TEST(ApiCallEndToEnd, ClosedStandardOutputNeverReachesTheConnection) {
  Servers servers;
  const std::string tunneled = servers.dir().Path("tunneled");
  const auto env = servers.Env(servers.AddProxy(servers.serverPort(), "recording-proxy.log", {"--record", tunneled}));
  servers.dir().Write("input/lines.txt", "first\nsecond\n");
  for (const char* mode : {"apicall", "retryapi"}) {
    SCOPED_TRACE(mode);
    servers.Reset("mode=echo\n");
    servers.dir().Write("tunneled", "");
    test_util::RunOptions options;
    options.env = env;
    options.closed = {1};
    const RunResult run = RunLinefunnel({"-dir", servers.dir().Path("input"), "-mode", mode}, options);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(Posts(servers.Requests()),
              (std::vector<std::pair<std::string, std::string>>{{"/post", "first"}, {"/post", "second"}}));
    const std::string sent = ReadFile(tunneled);
    EXPECT_FALSE(sent.empty()) << "nothing went through the recording proxy";
    EXPECT_EQ(sent.find("API Re"), std::string::npos) << sent.substr(sent.find("API Re"), 200);
  }
}

std::string FindInPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = Cat(dir, "/", program);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

TEST(ApiCallEndToEnd, PostsOverHttp2WhenTheServerOffersIt) {
  const std::string nghttpd = FindInPath("nghttpd");
  if (nghttpd.empty()) GTEST_SKIP() << "nghttpd is not installed";
  Servers servers(Servers::Start::kCertificatesOnly);

  // nghttpd cannot report a port it picked: take a free one and wait until
  // it listens there, with another try should someone take the port first.
  const std::string frames = servers.dir().Path("nghttpd.log");
  std::optional<MachineProgram> h2;
  int port = 0;
  for (int attempt = 0; attempt < 3 && !h2; ++attempt) {
    {
      RefusingPort probe;
      port = probe.port();
    }
    h2.emplace(std::vector<std::string>{nghttpd, "--echo-upload", "-v", "-a", "127.0.0.1", std::to_string(port),
                                        servers.dir().Path("certs/server.key"),
                                        servers.dir().Path("certs/server.pem")},
               frames);
    const auto deadline = Clock::now() + 30s;
    while (!CanConnect(port) && h2->Running() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    if (!h2->Running()) h2.reset();
  }
  ASSERT_TRUE(h2 && CanConnect(port)) << "nghttpd did not start: " << ReadFile(frames);
  const auto env = servers.Env(servers.AddProxy(port));

  const RunResult run = RunOverLines(servers.dir(), "apicall", {"over h2", "second line"}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  // nghttpd speaks nothing but HTTP/2, so the echoes alone prove the protocol.
  EXPECT_TRUE(OutputMatches(run.out, Reply("over h2") + Reply("second line")));
  const std::vector<Record> connects = servers.Connects();
  EXPECT_FALSE(connects.empty());
  for (const Record& c : connects) EXPECT_EQ(Field(c, "target"), "httpbin.org:443");

  const auto logDeadline = Clock::now() + 10s;
  std::string log = ReadFile(frames);
  while (log.find("content-length: 11") == std::string::npos && Clock::now() < logDeadline) {
    std::this_thread::sleep_for(20ms);
    log = ReadFile(frames);
  }
  for (const char* seen : {":method: POST", ":path: /post", ":authority: httpbin.org", "content-type: text/plain",
                           "content-length: 7", "content-length: 11", "recv DATA frame"}) {
    EXPECT_NE(log.find(seen), std::string::npos) << seen << " missing from nghttpd's log:\n" << log;
  }
  EXPECT_EQ(log.find("expect:"), std::string::npos) << log;
}

// The one test that sits through the real pauses: 2 + 4 + 8 seconds.
TEST(RetryApiEndToEnd, TriesThreeTimesWithRealPausesThenGivesUp) {
  Servers servers;
  const std::string outPath = servers.dir().Path("out.txt");
  servers.Reset(Cat("mode=close\nwatch=", outPath, "\n"));
  const auto started = Clock::now();
  const RunResult run = RunOverLines(servers.dir(), "retryapi", {"x"}, servers.Env(), outPath);
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_EQ(run.status, 0) << run.err;

  const std::string out = ReadFile(outPath);
  EXPECT_TRUE(OutputMatches(out, AttemptFailure(1) + AttemptFailure(2) + AttemptFailure(3) +
                                     Pieces{{"Failed to send line after 3 attempts: x\n"}}));
  EXPECT_GE(elapsed, 13.5);

  const std::vector<Record> requests = servers.Requests();
  ASSERT_EQ(requests.size(), 3u);
  std::size_t printed = 0;
  for (const Record& r : requests) {
    EXPECT_EQ(Field(r, "body"), "x");
    // Each failed attempt is on standard output before the next one starts.
    EXPECT_EQ(Field(r, "watched_size"), std::to_string(printed));
    printed = out.find('\n', printed) + 1;
  }
}

// ---- RetryableAPICall and HttpClient in this process, against the local server ----

// Settings for a client in this process that posts to the servers' HTTPS
// server.
processor::HttpSettings LocalSettings(const Servers& servers) {
  processor::HttpSettings settings;
  settings.url = servers.LocalUrl();
  return settings;
}

// Runs RetryableAPICall over `lines` and returns what it printed.
std::string RetryLines(const std::vector<std::string>& lines, const processor::HttpSettings& settings,
                       const processor::WaitSeconds& wait) {
  utils::LineStream linesCh;
  utils::LineBatch batch;
  for (const std::string& line : lines) batch.AddCopy(line);
  linesCh.Send(batch);
  linesCh.Close();
  testing::internal::CaptureStdout();
  processor::RetryableAPICall(linesCh, settings, wait);
  utils::console::Flush();
  return testing::internal::GetCapturedStdout();
}

TEST(RetryApi, WaitsTwoFourEightAfterFailedAttemptsAndStartsEachLineAfresh) {
  // Requests 1-3 (all of the empty line's attempts) and 5 (the first for "b")
  // are closed unanswered; a fresh connection each time.
  Servers servers;
  servers.Reset("fail=1,2,3,5\nkeepalive=0\n");
  test_util::ScopedEnv env(servers.TrustEnv());
  const processor::HttpSettings settings = LocalSettings(servers);
  std::vector<int> waits;

  const std::string out = RetryLines({"", "a", "b"}, settings, [&](int seconds) { waits.push_back(seconds); });

  const std::string url = settings.url;
  EXPECT_TRUE(OutputMatches(out, AttemptFailure(1, url) + AttemptFailure(2, url) + AttemptFailure(3, url) +
                                     Pieces{{"Failed to send line after 3 attempts: \n"}} + Reply("a") +
                                     AttemptFailure(1, url) + Reply("b")));
  EXPECT_EQ(waits, (std::vector<int>{2, 4, 8, 2}));
  const std::vector<std::pair<std::string, std::string>> posts = {
      {"/post", ""}, {"/post", ""}, {"/post", ""}, {"/post", "a"}, {"/post", "b"}, {"/post", "b"}};
  EXPECT_EQ(Posts(servers.Requests()), posts);
}

// A refused redirect is a failed attempt like any other: the line is tried
// again, and never delivered.
TEST(RetryApi, RedirectAwayFromHttpsIsAFailedAttempt) {
  Servers servers;
  servers.Reset(Cat("mode=redirect-to:308:http://127.0.0.1:", std::to_string(servers.SilentPort()), "/post\n"));
  test_util::ScopedEnv env(servers.TrustEnv());
  const processor::HttpSettings settings = LocalSettings(servers);

  const std::string out = RetryLines({"y"}, settings, [](int) {});

  const std::string failed = Cat("API Request Failed: Post \"", settings.url,
                                 "\": redirect to http:// refused: only https:// redirects are followed\n");
  EXPECT_EQ(out, Cat("Attempt 1: ", failed, "Attempt 2: ", failed, "Attempt 3: ", failed,
                     "Failed to send line after 3 attempts: y\n"));
  EXPECT_EQ(Posts(servers.Requests()),
            (std::vector<std::pair<std::string, std::string>>{{"/post", "y"}, {"/post", "y"}, {"/post", "y"}}));
  EXPECT_TRUE(servers.SilentConnections().empty()) << "reached the refused target";
}

// A reply is printed as it streams in, as one message: a message another
// thread prints meanwhile (a reader's "Error opening file:") comes before or
// after it, never inside.
TEST(ApiCallStreaming, OtherMessagesNeverLandInsideAStreamedReply) {
  Servers servers;
  servers.Reset("mode=trickle:5:60\n");
  test_util::ScopedEnv env(servers.TrustEnv());
  const processor::HttpSettings settings = LocalSettings(servers);
  utils::LineStream linesCh;
  utils::LineBatch batch;
  for (const char* line : {"1", "2", "3"}) batch.AddCopy(line);
  linesCh.Send(batch);
  linesCh.Close();

  const std::string error = "Error opening file: input/locked.txt permission denied";
  std::atomic<bool> done{false};
  testing::internal::CaptureStdout();
  std::thread reader([&] {
    while (!done) {
      utils::console::Println({error});
      std::this_thread::sleep_for(2ms);
    }
  });
  processor::APICall(linesCh, settings);
  done = true;
  reader.join();
  utils::console::Flush();
  const std::string out = testing::internal::GetCapturedStdout();

  std::istringstream lines(out);
  std::string line;
  int replies = 0, errors = 0;
  while (std::getline(lines, line)) {
    if (line == "API Response: abcde") {
      ++replies;
    } else if (line == error) {
      ++errors;
    } else {
      ADD_FAILURE() << "torn line: \"" << line << "\"";
    }
  }
  EXPECT_EQ(replies, 3);
  EXPECT_GT(errors, 0);
}

// ---- The TLS handshake limit ----

// The real limit, through a proxy: the CONNECT before the handshake counts
// as no part of it.
TEST(ApiCallEndToEnd, EndpointThatNeverAnswersTheHandshakeFailsAfterTenSeconds) {
  Servers servers(Servers::Start::kCertificatesOnly);
  const auto env = servers.Env(servers.AddProxy(servers.SilentPort()));

  const auto started = Clock::now();
  const RunResult run = RunOverLines(servers.dir(), "apicall", {"x"}, env);
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, Cat("API Request Failed: Post \"", kEndpoint, "\": TLS handshake timeout\n"));
  EXPECT_GE(elapsed, 9.5);
  EXPECT_LT(elapsed, 25.0);
  EXPECT_EQ(servers.Connects().size(), 1u);
}

}  // namespace

namespace {

// This machine's own name when it resolves to 127.0.0.1, else "": a name
// that must be looked up ("localhost" libcurl answers by itself).
std::string LoopbackHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return "";
  const bool loopback = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  freeaddrinfo(found);
  return loopback ? name : "";
}

// Descriptors and threads are limits the reading side shares with the
// posting modes: under them reading gets slower, and no line is lost.
TEST(ApiCallEndToEnd, EveryLineIsPostedUnderLimitsSharedWithTheReaders) {
  Servers servers;
  for (int i = 0; i < 300; ++i) {
    servers.dir().Write(Cat("many/f", std::to_string(i), ".txt"), Cat("line ", std::to_string(i), "\n"));
  }
  // Readable by the user id of its own that the thread limit needs.
  for (const char* dir : {"", "/many", "/certs"}) {
    ASSERT_EQ(chmod(Cat(servers.dir().path(), dir).c_str(), 0755), 0) << dir;
  }
  ASSERT_EQ(chmod(servers.CaFile().c_str(), 0644), 0);
  std::string inherited = "ulimit -n 64";
  for (int fd = 3; fd < 23; ++fd) inherited += Cat(" && exec ", std::to_string(fd), "</dev/null");
  const std::string loopbackName = LoopbackHostName();
  struct Case {
    std::string limits;
    bool privateUser;
    std::string proxy;
  };
  const Case cases[] = {
      // The readers' share of descriptors leaves room for the connection,
      // the certificates and libcurl's libraries beside those inherited.
      {inherited, false, servers.ProxyUrl()},
      // libcurl looks a host name up on a thread of its own.
      {"ulimit -u 3", true, Cat("http://", loopbackName, ":", std::to_string(servers.proxyPort()))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limits);
    if (c.privateUser && (geteuid() != 0 || test_util::kSanitized || loopbackName.empty())) {
      continue;  // see CliLimits; and a name to look up is needed
    }
    if (!c.privateUser && test_util::kAddressSanitizer) continue;  // runs out of descriptors itself
    servers.Reset("mode=echo\n");
    const RunResult run = test_util::RunLinefunnelLimited(
        c.limits, {"-dir", servers.dir().Path("many"), "-mode", "apicall"}, c.privateUser, servers.Env(c.proxy));
    EXPECT_EQ(run.status, 0) << run.err;
    std::size_t replies = 0;
    for (const std::string& line : test_util::SplitLines(run.out)) {
      if (line.starts_with("API Response: line ")) ++replies;
    }
    EXPECT_EQ(replies, 300u) << run.out.substr(0, 2000);
    EXPECT_EQ(servers.Requests().size(), 300u);
  }
}

}  // namespace

// libcurl is loaded only when a client is made; a system without it, or with
// something else under its name, must give a reason, not a crash.
TEST(CurlLibrary, LoadsTheSystemLibraryOnceAndExplainsAFailedLoad) {
  std::string error;
  const processor::CurlLibrary* curl = processor::LoadCurl(error);
  ASSERT_NE(curl, nullptr) << error;
  EXPECT_EQ(processor::LoadCurl(error), curl);
  EXPECT_STREQ(curl->easyStrerror(CURLE_OK), "No error");

  EXPECT_FALSE(processor::LoadCurlFrom("libcurl-missing.so.4", error));
  EXPECT_NE(error.find("libcurl-missing.so.4"), std::string::npos) << error;

  // A library that loads but is not libcurl.
  EXPECT_FALSE(processor::LoadCurlFrom("libm.so.6", error));
  EXPECT_EQ(error, "no curl_global_init in libcurl");
}
