#include "processor/proxy_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace processor {
namespace {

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
      {"http://pro\r\nxy:3128", "", "", ""},
      {"http://[::1\x1b]:3128", "", "", ""},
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
      {"*,**", "anything", false},
      {"*,*", "anything", false},
      {" *", "anything", false},
      {"..example.com", "a.example.com", false},
      {"example.com.", "a.example.com", true},
      {"example.com", "example.com..", false},
      {"0.0.1", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1.", true},
      {"0.1", "a.0.1", true},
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
