#include "processor/http_common.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace processor {
namespace {

struct ResolveCase {
  std::string reference;
  std::string resolved;
};

// Against the base of RFC 3986's own examples (section 5.4), plus the forms
// servers send in Location.
TEST(ResolveReference, ResolvesLocationsAsRfc3986Does) {
  const std::string base = "https://a/b/c/d;p?q";
  const std::vector<ResolveCase> cases = {
      {"g", "https://a/b/c/g"},
      {"./g", "https://a/b/c/g"},
      {"g/", "https://a/b/c/g/"},
      {"/g", "https://a/g"},
      {"//g", "https://g"},
      {"?y", "https://a/b/c/d;p?y"},
      {"g?y", "https://a/b/c/g?y"},
      {"#s", "https://a/b/c/d;p?q"},
      {"", "https://a/b/c/d;p?q"},
      {".", "https://a/b/c/"},
      {"..", "https://a/b/"},
      {"../g", "https://a/b/g"},
      {"../../../g", "https://a/g"},
      {"/./g", "https://a/g"},
      {"g/../h?x/../y", "https://a/b/c/h?x/../y"},
      {"https://other:8443/x/../post", "https://other:8443/post"},
      {"HTTP://plain/post", "HTTP://plain/post"},
      {"ftp://files/x", "ftp://files/x"},
  };
  for (const ResolveCase& c : cases) {
    EXPECT_EQ(ResolveReference(base, c.reference), c.resolved) << "reference \"" << c.reference << "\"";
  }
  EXPECT_EQ(ResolveReference("https://localhost:4443", "post2"), "https://localhost:4443/post2");
  EXPECT_EQ(ResolveReference("https://localhost:4443/post", "/post2"), "https://localhost:4443/post2");
}

TEST(RedirectRefusal, FollowsOnlyHttpsAndAtMostTenInARow) {
  EXPECT_EQ(RedirectRefusal("https://host/post", 0), "");
  EXPECT_EQ(RedirectRefusal("HTTPS://host/post", kMaxRedirects - 1), "");
  EXPECT_EQ(RedirectRefusal("https://host/post", kMaxRedirects), "stopped after 10 redirects");
  EXPECT_EQ(RedirectRefusal("http://host/post", 0), "redirect to http:// refused: only https:// redirects are followed");
  EXPECT_EQ(RedirectRefusal("FTP://host/f", 0), "redirect to ftp:// refused: only https:// redirects are followed");
  EXPECT_EQ(RedirectRefusal("", 0), "redirect with a Location that is not a URL");
  EXPECT_EQ(RedirectRefusal("/relative", 0), "redirect with a Location that is not a URL");
}

struct ProxyCase {
  std::string proxy;
  std::string hostPort;  // "" when the proxy is refused
  std::string user, password;
};

TEST(ParseProxy, TakesHostPortAndCredentialsAsLibcurlDoes) {
  const std::vector<ProxyCase> cases = {
      {"http://127.0.0.1:3128", "127.0.0.1:3128", "", ""},
      {"proxy.example:8080", "proxy.example:8080", "", ""},
      {"http://proxy.example", "proxy.example:1080", "", ""},
      {"HTTP://proxy.example:80/", "proxy.example:80", "", ""},
      {"http://us%40er:p%3Aa:ss@proxy:3128", "proxy:3128", "us@er", "p:a:ss"},
      {"http://user:pa@ss@proxy:3128", "proxy:3128", "user", "pa@ss"},
      {"http://[::1]:3128", "[::1]:3128", "", ""},
      {"http://user:secret@[bad", "", "", ""},
      {"http://proxy:port", "", "", ""},
      {"http://proxy:70000", "", "", ""},
      {"https://proxy:443", "", "", ""},
      {"socks5://proxy:1080", "", "", ""},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.proxy);
    const ProxyAddress address = ParseProxy(c.proxy);
    if (c.hostPort.empty()) {
      EXPECT_NE(address.error, "");
      continue;
    }
    EXPECT_EQ(address.error, "");
    EXPECT_EQ(address.HostPort(), c.hostPort);
    EXPECT_EQ(address.user, c.user);
    EXPECT_EQ(address.password, c.password);
  }
}

TEST(PostFailure, MasksTheProxyPasswordAMalformedProxyQuotes) {
  const std::string error = PostFailure("https://h/post", ParseProxy("http://user:s3cret/x@proxy:1").error);
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  EXPECT_TRUE(error.starts_with("Post \"https://h/post\": ")) << error;
}

struct FailureCase {
  std::string cause;
  std::string shown;  // after "Post \"https://h/post\": "
};

// Every message is one line, and a password is masked whatever it holds.
TEST(PostFailure, ShowsControlCharactersEscapedAndPasswordsMasked) {
  using namespace std::string_literals;
  const std::vector<FailureCase> cases = {
      {"Unsupported proxy syntax in 'http://user:s3c\nret@127.0.0.1:1'",
       "Unsupported proxy syntax in 'http://user:xxxxx@127.0.0.1:1'"},
      {"in 'user:pa\r\nss@proxy:1'", "in 'user:xxxxx@proxy:1'"},
      {"in 'http://user:a\x1b]0;x\x07" "b/c@proxy:1'", "in 'http://user:xxxxx@proxy:1'"},
      {"line\none\r\ttab\x1b[31mred\x7f", "line\\none\\r\\ttab\\x1b[31mred\\x7f"},
      {"nul\0\x01\x1f end"s, "nul\\x00\\x01\\x1f end"},
      // Only control characters: UTF-8 and backslashes stay as they are.
      {"caf\xc3\xa9 \xff C:\\path", "caf\xc3\xa9 \xff C:\\path"},
      {"http://user@host:1\nnext", "http://user@host:1\\nnext"},
  };
  for (const FailureCase& c : cases) {
    EXPECT_EQ(PostFailure("https://h/post", c.cause), "Post \"https://h/post\": " + c.shown) << c.cause;
  }
  const std::string error = PostFailure("https://h/post", ParseProxy("http://user:s3c\nret@proxy:port").error);
  EXPECT_EQ(error, "Post \"https://h/post\": Unsupported proxy syntax in 'http://user:xxxxx@proxy:port'");
}

struct BypassCase {
  std::string noProxy;
  std::string host;
  bool bypassed;
};

TEST(BypassesProxy, MatchesNamesAndTheNamesBelowThem) {
  const std::vector<BypassCase> cases = {
      {"", "localhost", false},
      {"localhost", "localhost", true},
      {"LocalHost", "localhost.", true},
      {"example.com", "example.com", true},
      {"example.com", "a.b.example.com", true},
      {".example.com", "example.com", true},
      {".example.com", "a.example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {"a.com, b.com,c.com", "b.com", true},
      {"a.com b.com", "b.com", true},
      {"*", "anything", true},
      {"*.example.com", "a.example.com", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "[::1]", true},
      {"[::1]", "::1", true},
  };
  for (const BypassCase& c : cases) {
    EXPECT_EQ(BypassesProxy(c.noProxy, c.host), c.bypassed) << "NO_PROXY=\"" << c.noProxy << "\", host " << c.host;
  }
}

}  // namespace
}  // namespace processor
