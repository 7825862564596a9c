#include "processor/post_failure.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "processor/proxy_settings.h"

namespace processor {
namespace {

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

// Proxies whose password holds what else would end or start a part of the
// URL: the message ParseProxy's refusal makes shows none of the password.
TEST(PostFailure, HidesEveryPasswordOfAProxyParseProxyRefuses) {
  const struct {
    std::string proxy;
    std::string password;
  } cases[] = {
      // No scheme: the "://" is the password's (a refused scheme is shown
      // lower-cased, hence the checks in lower case too).
      {"u:pa://ss@proxy:1", "pa://ss"},
      {"u:Se://cret@proxy", "Se://cret"},
      {"u:two words@proxy:port", "two words"},
      {"http://u:a:12/b@proxy:port", "a:12/b"},
      {"http://u:a]/b@proxy", "a]/b"},
  };
  for (const auto& c : cases) {
    const std::string error = PostFailure("https://h/post", ParseProxy(c.proxy).error);
    EXPECT_NE(error, "Post \"https://h/post\": ") << c.proxy;  // refused, with a cause
    for (const std::string& part : {c.password.substr(0, 2), c.password.substr(c.password.size() - 2)}) {
      std::string lower(part);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(error.find(part), std::string::npos) << c.proxy << " shows " << part << ": " << error;
      EXPECT_EQ(error.find(lower), std::string::npos) << c.proxy << " shows " << lower << ": " << error;
    }
  }
}

}  // namespace
}  // namespace processor
