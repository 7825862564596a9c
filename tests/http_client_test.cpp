// What HttpClient promises, whichever backend it has (libcurl on POSIX,
// WinHTTP on Windows): one suite, run against the local servers on both.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "processor/http_client.h"
#include "tests/https_servers.h"
#include "tests/test_util.h"

namespace {

using test_util::Cat;
using test_util::CannotRun;
using test_util::Field;
using test_util::ScopedEnv;
using test_util::ServerRecord;
using test_util::Servers;
using Clock = std::chrono::steady_clock;

// A reply as HttpClient::Post passes it on, gathered.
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

// A request as the server logged it: method, path and body.
using Call = std::vector<std::string>;

std::vector<Call> Calls(const std::vector<ServerRecord>& requests) {
  std::vector<Call> calls;
  for (const ServerRecord& r : requests) {
    std::string path = Field(r, "path");
    // Inside a proxy tunnel wine sends the absolute URL as the target: only its path counts.
    if (path.starts_with("https://")) path = path.substr(path.find('/', 8));
    calls.push_back({Field(r, "method"), path, Field(r, "body")});
  }
  return calls;
}

// Each test has servers of its own and a client environment that trusts
// them and names no proxy, unless the test sets its own.
class HttpClientContract : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WHERE(kWindowsItself, "the test servers run only beside wine");
    servers_.emplace();
    env_.emplace(servers_->TrustEnv());
  }

  Servers& servers() { return *servers_; }

  // Client settings for the local server at `path`.
  processor::HttpSettings Local(const std::string& path = "/post") {
    processor::HttpSettings settings;
    settings.url = servers_->LocalUrl(path);
    return settings;
  }

  static std::string FailurePrefix(const processor::HttpSettings& settings) {
    return Cat("Post \"", settings.url, "\": ");
  }

  // Sets the client environment to the trust settings and `values`.
  void SetEnv(const std::map<std::string, std::string>& values) {
    std::map<std::string, std::string> all = servers_->TrustEnv();
    for (const auto& [name, value] : values) all[name] = value;
    env_.reset();
    env_.emplace(all);
  }

  // Wine pools connections across clients: one an earlier case left open
  // would carry the next case's first post past a new certificate or proxy.
  // The server closes each after its reply here, so none is left.
  void DropPooledConnections() {
    servers_->Reset("mode=echo\nkeepalive=0\n");
    processor::HttpClient client(Local());
    for (int i = 0; i < 2; ++i) client.Post("", {});
  }

 private:
  std::optional<Servers> servers_;
  std::optional<ScopedEnv> env_;
};

// ---- Lines and replies ----

TEST_F(HttpClientContract, PostsEachLineOnceAsTextPlainOnOneConnection) {
  servers().Reset("mode=echo\n");
  processor::HttpClient client(Local());
  // The empty line too; a line of UTF-8, or with a NUL byte, goes as its bytes.
  const std::vector<std::string> lines = {"first line", "", "gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93",
                                          std::string("nul\0byte", 8), std::string(70000, 'x')};
  for (const std::string& line : lines) {
    const Gathered reply = PostGathering(client, line);
    EXPECT_TRUE(reply.result.replied) << reply.result.error;
    EXPECT_EQ(reply.result.status, 200);
    EXPECT_EQ(reply.starts, 1);
    EXPECT_TRUE(reply.body == line) << "a reply of " << reply.body.size() << " bytes";
  }
  const std::vector<ServerRecord> requests = servers().Requests();
  ASSERT_EQ(requests.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(Cat("line ", std::to_string(i)));
    EXPECT_EQ(Field(requests[i], "method"), "POST");
    EXPECT_TRUE(Field(requests[i], "body") == lines[i]);
    EXPECT_EQ(Field(requests[i], "h.content-type"), "text/plain");
    EXPECT_EQ(Field(requests[i], "h.content-length"), std::to_string(lines[i].size()));
    EXPECT_EQ(Field(requests[i], "h.transfer-encoding"), "<absent>");
    EXPECT_EQ(Field(requests[i], "h.expect"), "<absent>");
    EXPECT_EQ(Field(requests[i], "conn"), Field(requests[0], "conn")) << "a new connection";
  }
}

TEST_F(HttpClientContract, RepliesOfEveryKindReachTheSinkWhole) {
  struct ReplyCase {
    std::string name;
    std::string control;
    std::string line;
    long status;
    std::string body;
    std::size_t largestPiece;  // the most a piece of the body may hold
    CannotRun cannot = {};
  };
  const std::vector<ReplyCase> cases = {
      {"a large reply, in bounded pieces", "mode=echo", std::string(3 << 20, 'q'), 200, std::string(3 << 20, 'q'),
       64 * 1024},
      {"an error status, with its body", "mode=status:500", "boom", 500, "status 500\nline was: boom", 64 * 1024},
      {"an empty body", "mode=empty", "c", 200, "", 0},
      {"a gzip-compressed body", "mode=gzip", "z", 200, "gzipped: z", 64 * 1024,
       {CannotRun::kWine, "wine's WinHTTP refuses WINHTTP_OPTION_DECOMPRESSION: replies come compressed"}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (test_util::Holds(c.cannot)) continue;
    servers().Reset(c.control + "\n");
    processor::HttpClient client(Local());
    const Gathered reply = PostGathering(client, c.line);
    EXPECT_TRUE(reply.result.replied) << reply.result.error;
    EXPECT_EQ(reply.result.status, c.status);
    EXPECT_EQ(reply.starts, 1);
    EXPECT_TRUE(reply.body == c.body) << "a reply of " << reply.body.size() << " bytes: " << reply.body.substr(0, 80);
    EXPECT_LE(reply.largestPiece, c.largestPiece);
  }
}

// ---- Certificates ----

TEST_F(HttpClientContract, RefusesUntrustedAndWrongNameCertificatesBeforeSending) {
  for (const char* cert : {"self", "wrongname"}) {
    SCOPED_TRACE(cert);
    DropPooledConnections();
    servers().Reset(Cat("mode=echo\nkeepalive=0\ncert=", cert, "\n"));
    const processor::HttpSettings settings = Local();
    processor::HttpClient client(settings);
    const Gathered reply = PostGathering(client, "secret line");
    EXPECT_FALSE(reply.result.replied);
    EXPECT_EQ(reply.starts, 0);
    EXPECT_TRUE(reply.result.error.starts_with(FailurePrefix(settings))) << reply.result.error;
    EXPECT_GT(reply.result.error.size(), FailurePrefix(settings).size());
    EXPECT_TRUE(servers().Requests().empty());
  }
}

// ---- Proxies ----

// A proxy where nothing listens: port 1 refuses at once. (The silent port, a
// proxy that never answers CONNECT, would take the handshake limit.)
const std::string kDeadProxy = "http://127.0.0.1:1";

TEST_F(HttpClientContract, TakesProxyAndExclusionsFromTheEnvironment) {
  struct EnvCase {
    std::string name;
    std::map<std::string, std::string> env;  // "{proxy}" and "{dead}" stand for a proxy and a dead one
    bool replied;
    bool viaProxy;
    CannotRun cannot = {};
  };
  const CannotRun oneName = {CannotRun::kWindows,
                             "Windows names variables without regard to case: HTTPS_PROXY and https_proxy are one "
                             "variable, so neither can come before the other"};
  const std::vector<EnvCase> cases = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "{proxy}"}}, true, true},
      {"https_proxy", {{"https_proxy", "{proxy}"}}, true, true},
      {"a proxy without a scheme", {{"HTTPS_PROXY", "127.0.0.1:{port}"}}, true, true},
      {"HTTPS_PROXY before https_proxy", {{"HTTPS_PROXY", "{proxy}"}, {"https_proxy", "{dead}"}}, true, true,
       oneName},
      {"a dead proxy fails", {{"HTTPS_PROXY", "{dead}"}}, false, false},
      {"NO_PROXY", {{"HTTPS_PROXY", "{dead}"}, {"NO_PROXY", "localhost"}}, true, false},
      {"no_proxy", {{"HTTPS_PROXY", "{dead}"}, {"no_proxy", ".localhost"}}, true, false},
      {"NO_PROXY before no_proxy", {{"HTTPS_PROXY", "{dead}"}, {"NO_PROXY", "example.com"}, {"no_proxy", "localhost"}},
       false, false, oneName},
      {"ALL_PROXY is no proxy setting", {{"ALL_PROXY", "{dead}"}, {"all_proxy", "{dead}"}}, true, false},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (test_util::Holds(c.cannot)) continue;
    DropPooledConnections();
    servers().Reset("mode=echo\nkeepalive=0\n");
    std::map<std::string, std::string> values;
    for (const auto& [name, value] : c.env) {
      std::string v = value == "{proxy}" ? servers().ProxyUrl() : value == "{dead}" ? kDeadProxy : value;
      if (v.ends_with("{port}")) v.replace(v.size() - 6, 6, std::to_string(servers().proxyPort()));
      values[name] = v;
    }
    SetEnv(values);
    processor::HttpClient client(Local());
    const Gathered reply = PostGathering(client, c.name);
    EXPECT_EQ(reply.result.replied, c.replied) << reply.result.error;
    EXPECT_EQ(reply.starts, c.replied ? 1 : 0);
    if (c.replied) {
      EXPECT_EQ(reply.body, c.name);
    }
    const std::vector<ServerRecord> connects = servers().Connects();
    EXPECT_EQ(connects.size(), c.viaProxy ? 1u : 0u);
    for (const ServerRecord& r : connects) {
      EXPECT_EQ(Field(r, "method"), "CONNECT");
      EXPECT_EQ(Field(r, "target"), Cat("localhost:", std::to_string(servers().serverPort())));
    }
  }
}

TEST_F(HttpClientContract, ProxyPasswordNeverShowsInAnyMessage) {
  const std::string password = "s3cr3t-pw";
  const std::string proxyHostPort = Cat("127.0.0.1:", std::to_string(servers().proxyPort()));
  struct ProxyCase {
    std::string name;
    std::string proxy;
    std::string control;
  };
  const std::vector<ProxyCase> cases = {
      {"malformed", Cat("http://user:", password, "@[bad"), "mode=echo"},
      {"malformed, without a scheme", Cat("user:", password, "@[bad"), "mode=echo"},
      {"nothing listening", Cat("http://user:", password, "@127.0.0.1:1"), "mode=echo"},
      {"tunnel refused", Cat("http://user:", password, "@", proxyHostPort), "proxy=deny"},
      // Characters a URL must encode, written plainly.
      {"a '/' in the password", Cat("http://user:", password, "/x@127.0.0.1:1"), "mode=echo"},
      {"a space in the password", Cat("http://user:", password, " x@127.0.0.1:1"), "mode=echo"},
      {"a space in the password, without a scheme", Cat("user:", password, " x@127.0.0.1:1"), "mode=echo"},
      {"a ':' and then a '/' in the password", Cat("http://user:x:1/", password, "@127.0.0.1:1"), "mode=echo"},
      // A control character: the message stays one line, masked all the same.
      {"a line feed in the password", Cat("http://user:", password, "\n", password, "@127.0.0.1:1"), "mode=echo"},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    DropPooledConnections();
    servers().Reset(c.control + "\nkeepalive=0\n");
    SetEnv({{"HTTPS_PROXY", c.proxy}});
    const processor::HttpSettings settings = Local();
    processor::HttpClient client(settings);
    const Gathered reply = PostGathering(client, "a");
    EXPECT_FALSE(reply.result.replied);
    const std::string& error = reply.result.error;
    EXPECT_TRUE(error.starts_with(FailurePrefix(settings))) << error;
    EXPECT_GT(error.size(), FailurePrefix(settings).size()) << "no cause";
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(error.find(password), std::string::npos) << error;
  }
}

// ---- Redirects ----

// The calls of `redirects` 307s in a row from /post, each posting `body`
// again, and the request they end at.
std::vector<Call> Redirected(const std::string& body, int redirects) {
  std::vector<Call> calls = {{"POST", "/post", body}};
  for (int hop = 2; hop <= redirects + 1; ++hop) calls.push_back({"POST", Cat("/post", std::to_string(hop)), body});
  return calls;
}

// Redirects are followed as libcurl follows them by default, and only to
// https:// URLs: a line never goes out in clear text nor to another
// protocol. The silent port stands for whatever listens at a refused target:
// nothing may reach it.
TEST_F(HttpClientContract, FollowsRedirectsOnlyToHttpsAndAtMostTenInARow) {
  struct RedirectCase {
    std::string name;
    std::string mode;
    std::optional<std::string> reply;  // the body of the final reply, or none when the post fails
    std::string cause;                 // of the failure
    std::vector<Call> calls;
  };
  const std::string http = Cat("http://127.0.0.1:", std::to_string(servers().SilentPort()), "/post");
  const std::string ftp = Cat("ftp://127.0.0.1:", std::to_string(servers().SilentPort()), "/file.txt");
  const std::string ftpInCapitals = Cat("FTP://127.0.0.1:", std::to_string(servers().SilentPort()), "/file.txt");
  const auto refused = [](const std::string& scheme) {
    return Cat("redirect to ", scheme, ":// refused: only https:// redirects are followed");
  };
  const std::vector<Call> postedOnce = {{"POST", "/post", "x"}};
  std::vector<RedirectCase> cases;
  for (const char* status : {"301", "302", "303", "307", "308"}) {
    cases.push_back({Cat(status, " to http://"), Cat("redirect-to:", status, ":", http), {}, refused("http"),
                     postedOnce});
  }
  cases.push_back({"307 to ftp://", Cat("redirect-to:307:", ftp), {}, refused("ftp"), postedOnce});
  cases.push_back({"302 to FTP:// in capitals", Cat("redirect-to:302:", ftpInCapitals), {}, refused("ftp"),
                   postedOnce});
  cases.push_back({"https:// first, then http://", Cat("redirect:1:", http), {}, refused("http"),
                   {{"POST", "/post", "x"}, {"POST", "/post2", "x"}}});
  // 307 and 308 post the body again; the others fetch the target.
  for (const char* status : {"307", "308"}) {
    cases.push_back({Cat(status, " to /post2"), Cat("redirect-to:", status, ":/post2"), "x", "",
                     {{"POST", "/post", "x"}, {"POST", "/post2", "x"}}});
  }
  for (const char* status : {"301", "302", "303"}) {
    cases.push_back({Cat(status, " to /post2"), Cat("redirect-to:", status, ":/post2"), "", "",
                     {{"POST", "/post", "x"}, {"GET", "/post2", ""}}});
  }
  cases.push_back({"303 to an absolute https:// URL", Cat("redirect-to:303:", servers().LocalUrl("/elsewhere")), "",
                   "", {{"POST", "/post", "x"}, {"GET", "/elsewhere", ""}}});
  // libcurl takes the first Location that is not empty.
  cases.push_back({"307 with an empty Location before another",
                   Servers::RawMode("HTTP/1.1 307 Temporary Redirect\r\nLocation: \r\nLocation: /post2\r\n"
                                    "Content-Length: 0\r\n\r\n"),
                   "x", "", {{"POST", "/post", "x"}, {"POST", "/post2", "x"}}});
  cases.push_back({"ten redirects in a row", "redirect:10", "x", "", Redirected("x", 10)});
  cases.push_back({"eleven redirects in a row", "redirect:11", {}, "stopped after 10 redirects", Redirected("x", 10)});

  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    servers().Reset(Cat("mode=", c.mode, "\n"));
    const processor::HttpSettings settings = Local();
    processor::HttpClient client(settings);
    const Gathered reply = PostGathering(client, "x");
    if (c.reply) {
      EXPECT_TRUE(reply.result.replied) << reply.result.error;
      EXPECT_EQ(reply.result.status, 200);
      EXPECT_EQ(reply.starts, 1);
      EXPECT_EQ(reply.body, *c.reply);
    } else {
      EXPECT_FALSE(reply.result.replied);
      EXPECT_EQ(reply.starts, 0);
      EXPECT_EQ(reply.result.error, FailurePrefix(settings) + c.cause);
    }
    const std::vector<ServerRecord> requests = servers().Requests();
    EXPECT_EQ(Calls(requests), c.calls);
    for (const ServerRecord& r : requests) {
      // A GET has no body, so no Content-Type either.
      EXPECT_EQ(Field(r, "h.content-type"), Field(r, "method") == "POST" ? "text/plain" : "<absent>");
    }
    EXPECT_TRUE(servers().SilentConnections().empty()) << "reached a refused target";
  }
}

// ---- Time limits ----

TEST_F(HttpClientContract, SilentServerFailsTheRequestAfterTheSilenceLimit) {
  servers().Reset("mode=silent\n");
  processor::HttpSettings settings = Local();
  settings.silenceTimeoutSeconds = 2;
  processor::HttpClient client(settings);
  const auto started = Clock::now();
  const Gathered reply = PostGathering(client, "?");
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_FALSE(reply.result.replied);
  EXPECT_EQ(reply.result.error, FailurePrefix(settings) + "timed out: nothing received for 2 seconds");
  EXPECT_GE(elapsed, 1.5) << "failed before the server had been silent for 2 s";
  EXPECT_EQ(Calls(servers().Requests()), (std::vector<Call>{{"POST", "/post", "?"}}));
}

// Never silent for 2 s, yet well under a byte a second on average, and for
// longer than libcurl's speed window (5 s) plus the limit: an average-speed
// limit standing in for the silence limit would cut it.
TEST_F(HttpClientContract, ReplyTricklingSlowlyButSteadilyIsNotCut) {
  servers().Reset("mode=trickle:7:1500\n");
  processor::HttpSettings settings = Local();
  settings.silenceTimeoutSeconds = 2;
  processor::HttpClient client(settings);
  const Gathered reply = PostGathering(client, "slowly");
  EXPECT_TRUE(reply.result.replied) << reply.result.error;
  EXPECT_EQ(reply.result.status, 200);
  EXPECT_EQ(reply.body, "abcdefg");
}

TEST_F(HttpClientContract, ServerThatNeverAnswersTheHandshakeFailsAtTheHandshakeLimit) {
  // Measured: wine 8 waits in the handshake with no timeout at all (still
  // waiting after minutes), whatever the timeouts set.
  SKIP_WHERE(kWine, "wine's WinHTTP applies no timeout to the TLS handshake");
  processor::HttpSettings settings;
  settings.url = Cat("https://127.0.0.1:", std::to_string(servers().SilentPort()), "/post");
  settings.tlsHandshakeTimeoutSeconds = 2;
  processor::HttpClient client(settings);
  const auto started = Clock::now();
  const Gathered reply = PostGathering(client, "never sent");
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_FALSE(reply.result.replied);
  EXPECT_EQ(reply.result.error, FailurePrefix(settings) + "TLS handshake timeout");
  EXPECT_GE(elapsed, 1.5) << "gave up before the handshake had taken 2 s";
  // The connection limit (30 s) also covers the handshake; it must not be the one that ends it.
  EXPECT_LT(elapsed, 20.0);
}

// ---- No line twice ----

// The server answers a connection's first request and drops the connection
// at the second: that line fails, and is not posted a second time behind the
// user's back, also when it is empty (no body to rewind). The next line goes
// out on a new connection.
TEST_F(HttpClientContract, RequestOnADroppedReusedConnectionIsReportedNotSentAgain) {
  for (const std::string& middle : {std::string("l"), std::string()}) {
    SCOPED_TRACE(Cat("a middle line of ", std::to_string(middle.size()), " bytes"));
    DropPooledConnections();
    servers().Reset("mode=close-reused\n");
    const processor::HttpSettings settings = Local();
    processor::HttpClient client(settings);
    const Gathered first = PostGathering(client, "k");
    EXPECT_TRUE(first.result.replied) << first.result.error;
    const Gathered dropped = PostGathering(client, middle);
    EXPECT_FALSE(dropped.result.replied);
    EXPECT_EQ(dropped.result.error, FailurePrefix(settings) +
                                        "connection closed after the request was sent, before any reply "
                                        "(not sent again)");
    const Gathered last = PostGathering(client, "m");
    EXPECT_TRUE(last.result.replied) << last.result.error;
    EXPECT_EQ(last.body, "m");
    EXPECT_EQ(Calls(servers().Requests()),
              (std::vector<Call>{{"POST", "/post", "k"}, {"POST", "/post", middle}, {"POST", "/post", "m"}}));
  }
}

// ---- HTTP/2 streams the server refused ----

// REFUSED_STREAM promises that the server did not process the request, so
// sending it again on a new connection cannot post the line twice.
TEST_F(HttpClientContract, RequestTheServerRefusedIsSentAgainAndProcessedOnce) {
  SKIP_WHERE(kWine, "wine's WinHTTP speaks HTTP/1.1 only");
  // python3-h2 is a Debian package, installed for the system's interpreter,
  // which a python3 found first in PATH may not be.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string script = test_util::MachinePath(std::string(LINEFUNNEL_SOURCE_DIR) + "/tests/servers/h2_server.py");
  // The large body is still being sent when the refusal comes.
  for (const std::string& line : {std::string("refused once"), std::string(), std::string(300000, 'r')}) {
    // Through a proxy, the new connection starts with a CONNECT before the request goes out again.
    for (const bool viaProxy : {false, true}) {
      SCOPED_TRACE(Cat("a line of ", std::to_string(line.size()), " bytes", viaProxy ? ", through a proxy" : ""));
      const std::string log = servers().dir().Path("h2.log");
      servers().dir().Write("h2.log", "");
      test_util::MachineProgram h2(
          {python, script, "--certs", servers().certs().machineDir, "--log", test_util::MachinePath(log)});
      const int port = std::stoi(h2.FirstLine());
      SetEnv(viaProxy ? std::map<std::string, std::string>{{"HTTPS_PROXY", servers().AddProxy(port)}}
                      : std::map<std::string, std::string>{});
      processor::HttpSettings settings;
      settings.url = Cat("https://localhost:", std::to_string(port), "/post");
      processor::HttpClient client(settings);

      const Gathered refused = PostGathering(client, line);
      EXPECT_TRUE(refused.result.replied) << refused.result.error;
      EXPECT_EQ(refused.result.status, 200);
      EXPECT_TRUE(refused.body == line) << "a reply of " << refused.body.size() << " bytes";
      // The next line goes out once, on the connection the retry opened.
      const Gathered next = PostGathering(client, "next");
      EXPECT_TRUE(next.result.replied) << next.result.error;
      EXPECT_EQ(next.body, "next");

      const std::vector<ServerRecord> requests = test_util::ReadServerLog(log);
      ASSERT_EQ(requests.size(), 3u) << test_util::ReadFile(log);
      EXPECT_EQ(Field(requests[0], "event"), "refused");
      EXPECT_EQ(Field(requests[0], "conn"), "1");
      EXPECT_EQ(Field(requests[1], "event"), "answered");
      EXPECT_EQ(Field(requests[1], "conn"), "2");
      EXPECT_TRUE(Field(requests[1], "body") == line) << "got a body of " << Field(requests[1], "body").size();
      EXPECT_EQ(Field(requests[2], "event"), "answered");
      EXPECT_EQ(Field(requests[2], "conn"), "2");
      EXPECT_EQ(Field(requests[2], "body"), "next");
    }
  }
}

}  // namespace
