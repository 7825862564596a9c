// Failure messages built from outside text: PostFailure over any cause, and
// over the causes a proxy URL with a password ends up in (ParseProxy's
// refusal, libcurl's "Unsupported proxy syntax in '...'").
//
// Every message is one line with no control character, and starts with the
// endpoint's part unchanged; text without an '@' holds no user information
// and is never masked. For a message about a proxy with a password:
//  - swapping each letter and digit of the password for the next one changes
//    nothing in the message, so none of them shows, even in a one-character
//    password;
//  - when the message quotes the proxy, the password holds no 'x' (the mask
//    is made of them) and occurs nowhere else in the message, the masked
//    text does not hold it. A short password that also stands elsewhere
//    ("a", and "syntax") is left to the swap.
// Proxies whose text cannot tell the password from something else are not
// generated; see Unambiguous.
//
// Input: the last byte picks the kind of message (any cause, or one about a
// proxy); a proxy is made of parts the rest gives (scheme, user, password,
// host, port, path).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "processor/password_mask.h"
#include "processor/post_failure.h"
#include "processor/proxy_settings.h"

namespace {

void Check(bool ok, const char* what, std::string_view message = {}) {
  fuzz::Check(ok, "password mask", what, {message});
}

constexpr std::string_view kUrls[] = {"https://httpbin.org/post", "https://127.0.0.1:4443/post",
                                      "https://[::1]:8443/a/b?x=1"};
constexpr std::string_view kSchemes[] = {"", "http://", "HTTP://", "socks5h://", "https://", "ftp://"};
// libcurl's reasons after a proxy it cannot parse.
constexpr std::string_view kReasons[] = {"Malformed input to a URL function",
                                         "Port number was not a decimal number between 0 and 65535", "Bad hostname",
                                         "Unsupported URL scheme"};

// Characters a user name may hold unencoded (and '%' for encoded ones); none
// of them ends or splits a user information.
constexpr std::string_view kUserChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=%";
constexpr std::string_view kHostChars = "abcdefghijklmnopqrstuvwxyz0123456789.-_[]: ";

std::string From(FuzzedDataProvider& in, std::size_t maxLength, std::string_view alphabet) {
  std::string s = in.ConsumeRandomLengthString(maxLength);
  for (char& c : s) c = alphabet[static_cast<unsigned char>(c) % alphabet.size()];
  return s;
}

constexpr std::string_view kCutters = "/?# \"<>";  // end an authority in a URL as written

// Whether the proxy's text tells the password at all. It does not when, in
// the password,
// - an '@' comes before a character that ends an authority: in
//   "http://user:a@b c@proxy" the URL may end at "b";
// - an '@' comes before a '/', '?' or '#', where URL parsers end the user
//   information: "user:a b@h:1/c@proxy" is password "a b", host "h", port 1;
// - all before a character that ends an authority is digits:
//   "http://user:80/x@proxy" is host "user", port 80 and a path.
bool Unambiguous(std::string_view password) {
  const std::string_view word = password.substr(0, password.find_first_of(kCutters));
  const std::string_view authority = password.substr(0, password.find_first_of("/?#"));
  if (word.size() == password.size()) return true;
  if (word.find('@') != std::string_view::npos) return false;
  if (authority.size() < password.size() && authority.find('@') != std::string_view::npos) return false;
  return word.find_first_not_of("0123456789") != std::string_view::npos;
}

// The password with each letter and digit turned into the next one, others
// kept: the same shape to any parser.
std::string Swapped(std::string_view password) {
  std::string out(password);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 1) % 26);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 1) % 26);
    if (c >= '0' && c <= '9') c = static_cast<char>('0' + (c - '0' + 1) % 10);
  }
  return out;
}

std::size_t Occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// One line, no control character, the endpoint's part as it was.
void CheckShown(std::string_view url, std::string_view shown) {
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    Check(byte >= ' ' && byte != 0x7f, "a control character (or line break) in the message", shown);
  }
  Check(shown.starts_with("Post \"" + std::string(url) + "\": "), "the endpoint's part changed", shown);
}

struct Proxy {
  std::string scheme, user, host, port, path;
  std::string Text(std::string_view password) const {
    return scheme + user + ":" + std::string(password) + "@" + host + port + path;
  }
};

// The cause a message about `proxy` gives, or "" when it gives none.
std::string Cause(std::uint8_t kind, const std::string& proxy, std::string_view reason) {
  if (kind % 2 == 0) return processor::ParseProxy(proxy).error;
  return "Unsupported proxy syntax in '" + proxy + "': " + std::string(reason);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto kind = in.ConsumeIntegral<std::uint8_t>();
  const std::string_view url = kUrls[kind % std::size(kUrls)];

  if (kind < 64) {
    // Any cause at all.
    const std::string cause = in.ConsumeRemainingBytesAsString();
    CheckShown(url, processor::PostFailure(url, cause));
    if (cause.find('@') == std::string::npos) {
      Check(processor::MaskPasswords(cause) == cause, "text without an '@' was masked", cause);
    }
    return 0;
  }

  Proxy proxy;
  proxy.scheme = kSchemes[in.ConsumeIntegral<std::uint8_t>() % std::size(kSchemes)];
  proxy.user = From(in, 12, kUserChars);
  const std::string password = in.ConsumeRandomLengthString(40);
  proxy.host = From(in, 16, kHostChars);
  if (in.ConsumeBool()) proxy.port = ":" + From(in, 6, "0123456789ab");
  if (in.ConsumeBool()) proxy.path = From(in, 8, "/?#ab");
  const std::string reason =
      in.ConsumeBool() ? std::string(kReasons[kind % std::size(kReasons)]) : in.ConsumeRemainingBytesAsString();
  if (password.empty() || proxy.host.find('@') != std::string::npos) return 0;

  const std::string text = proxy.Text(password);
  const std::string cause = Cause(kind, text, reason);
  if (cause.empty()) return 0;  // a proxy it takes: no message quotes it
  const std::string shown = processor::PostFailure(url, cause);
  CheckShown(url, shown);
  if (!Unambiguous(password)) return 0;

  const std::string other = Cause(kind, proxy.Text(Swapped(password)), reason);
  Check(processor::PostFailure(url, other) == shown, "a letter or digit of the password shows", shown);
  // The password has its place in the message when the message quotes the
  // proxy; occurring there alone, it must be gone.
  const std::string message = "Post \"" + std::string(url) + "\": " + cause;
  if (message.find(text) != std::string::npos && password.find('x') == std::string::npos &&
      Occurrences(message, password) == 1) {
    Check(processor::MaskPasswords(message).find(password) == std::string::npos, "the password shows", message);
  }
  return 0;
}
