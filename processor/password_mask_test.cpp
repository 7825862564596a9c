#include "processor/password_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace processor {
namespace {

struct MaskCase {
  std::string text;
  std::string masked;
};

TEST(MaskPasswords, MasksThePasswordOfEveryUrlAndNothingElse) {
  using namespace std::string_literals;
  const std::vector<MaskCase> cases = {
      {"", ""},
      {"no URL at all: Could not resolve host", "no URL at all: Could not resolve host"},
      {"http://user:secret@proxy:8080", "http://user:xxxxx@proxy:8080"},
      {"http://user@proxy:8080", "http://user@proxy:8080"},
      {"http://user:@proxy", "http://user:xxxxx@proxy"},
      {"http://:secret@proxy", "http://:xxxxx@proxy"},
      {"http://proxy:8080", "http://proxy:8080"},
      // libcurl's message for a malformed proxy URL, with and without a scheme.
      {"Unsupported proxy syntax in 'http://user:secret@[bad'", "Unsupported proxy syntax in 'http://user:xxxxx@[bad'"},
      {"Unsupported proxy syntax in 'user:secret@[bad'", "Unsupported proxy syntax in 'user:xxxxx@[bad'"},
      {"user:secret@proxy:3128", "user:xxxxx@proxy:3128"},
      // Percent-encoded characters, and characters legal in a password unencoded.
      {"http://us%3Aer:se%40cr%2Fet@host/", "http://us%3Aer:xxxxx@host/"},
      {"http://user:p@ss:w'o(r),d@host/x", "http://user:xxxxx@host/x"},
      {"socks5h://user:se:cret@host", "socks5h://user:xxxxx@host"},
      // Characters that end an authority, unencoded in a password: the URL is
      // malformed, and libcurl quotes it whole.
      {"Unsupported proxy syntax in 'http://user:ab/c?d#e@proxy:3128'",
       "Unsupported proxy syntax in 'http://user:xxxxx@proxy:3128'"},
      {"user:ab/cd@proxy", "user:xxxxx@proxy"},
      {"in 'http://user:two words@proxy:1': bad", "in 'http://user:xxxxx@proxy:1': bad"},
      // Control characters, which no URL holds, in a password as typed.
      {"http://user:ab cd\nline two@x", "http://user:xxxxx@x"},
      {"in 'http://user:s3c\nret@127.0.0.1:1'", "in 'http://user:xxxxx@127.0.0.1:1'"},
      {"in 'http://user:a b\nc d@proxy:1': bad", "in 'http://user:xxxxx@proxy:1': bad"},
      {"in 'user:s3c\nret@proxy:1'", "in 'user:xxxxx@proxy:1'"},
      {"user:a\tb\x1b[0m\x7f@proxy", "user:xxxxx@proxy"},
      {"http://user:a\0b@proxy"s, "http://user:xxxxx@proxy"},
      {"http://user:a\r\n/b@proxy", "http://user:xxxxx@proxy"},
      // A proxy without a scheme that libcurl or ParseProxy could not read,
      // quoted whole: its password may hold a space or a quote too.
      {"Unsupported proxy syntax in 'user:two words@proxy:1': Malformed input",
       "Unsupported proxy syntax in 'user:xxxxx@proxy:1': Malformed input"},
      {"in 'user:a\"b<c>d@proxy'", "in 'user:xxxxx@proxy'"},
      {"in ':\0 \\@'"s, "in ':xxxxx@'"},
      {"in 'user:a/b@c d@proxy'", "in 'user:xxxxx@proxy'"},
      // A password that, cut short, leaves no host and port: a host holds a
      // ':' or a ']' only as an IPv6 address in brackets.
      {"in 'W:~:] \x1b@'", "in 'W:xxxxx@'"},
      {"in 'http://user:a]/b@proxy'", "in 'http://user:xxxxx@proxy'"},
      {"in 'http://user:a:12/b@proxy:1'", "in 'http://user:xxxxx@proxy:1'"},
      // A URL right after a control character is a word of its own.
      {"x/y\nuser:secret@proxy", "x/y\nuser:xxxxx@proxy"},
      // Several URLs in one text.
      {"'http://a:one@h1' then \"https://b:two@h2/p\" and (c:three@h3)",
       "'http://a:xxxxx@h1' then \"https://b:xxxxx@h2/p\" and (c:xxxxx@h3)"},
      // '@' after the authority: paths, queries and fragments are no user information.
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"https://host:443/path@x?q=a:b@c#f:g@h", "https://host:443/path@x?q=a:b@c#f:g@h"},
      {"Post \"https://httpbin.org/post\": mail me at ann@example.com",
       "Post \"https://httpbin.org/post\": mail me at ann@example.com"},
      {"http://user:secret@host/a:b@c", "http://user:xxxxx@host/a:b@c"},
      {"https://host:/a:b@c https://host:8080?a:b@c", "https://host:/a:b@c https://host:8080?a:b@c"},
      // IPv6 hosts hold colons, user information or not.
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://u:p@[::1]:8080/", "http://u:xxxxx@[::1]:8080/"},
      {"http://[::1]/a:b@c http://[::1]:80/a@b", "http://[::1]/a:b@c http://[::1]:80/a@b"},
  };
  for (const MaskCase& c : cases) {
    EXPECT_EQ(MaskPasswords(c.text), c.masked) << c.text;
  }
}

}  // namespace
}  // namespace processor
