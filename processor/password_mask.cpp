#include "processor/password_mask.h"

namespace processor {
namespace {

bool IsControl(char c) { return static_cast<unsigned char>(c) < ' ' || c == '\x7f'; }

// Characters no URL holds unencoded that quote or follow one. Control
// characters are none: in a message they can only come from a URL as typed
// (a password with a line feed, say), so they stay inside the word.
bool EndsWord(char c) { return c == '"' || c == '<' || c == '>' || c == ' '; }

// Characters after which a word, and so possibly a URL without a scheme,
// starts. A single quote is legal inside a password, but libcurl quotes URLs
// with it; a start inside an authority already masked changes nothing.
bool StartsWordAfter(char c) { return c == '\'' || c == '(' || EndsWord(c) || IsControl(c); }

// Whether `authority`, holding no '@', reads as a host with an optional
// port. When it does not ("user:pass" in "user:pass/word@host"), a password
// with an unencoded '/', '?' or '#' cut it short. A host holds a ':' only
// inside the brackets of an IPv6 address, so "user:a:80" and "user:a]" are
// no host and port.
bool IsHostAndPort(std::string_view authority) {
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return true;  // a host cut short, not a user
    port = authority.substr(close + 1);
    if (port.empty()) return true;
    if (port[0] != ':') return false;
  } else {
    const std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos) return true;
    port = authority.substr(colon);
  }
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string MaskPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const bool afterScheme = i >= 2 && text[i - 1] == '/' && text[i - 2] == '/';
    // A quote opens the word after it rather than one of its own, so that a
    // quoted URL is read as quoted.
    if ((afterScheme || i == 0 || StartsWordAfter(text[i - 1])) && text[i] != '\'') {
      std::size_t end = i;
      while (end < text.size() && !EndsWord(text[end])) ++end;
      const std::string_view word = text.substr(i, end - i);
      const std::string_view authority = word.substr(0, word.find_first_of("/?#"));
      // A user information that is cut short holds characters a URL must
      // encode; after "//", or after the quote libcurl and ParseProxy put
      // before a proxy they cannot read, it may even hold spaces, so it
      // runs to the last '@' of the text.
      std::string_view scope = authority;
      if (authority.find('@') == std::string_view::npos && !IsHostAndPort(authority)) {
        scope = afterScheme || (i > 0 && text[i - 1] == '\'') ? text.substr(i) : word;
      }
      const std::size_t at = scope.rfind('@');
      const std::size_t colon = scope.find(':');
      if (at != std::string_view::npos && colon < at) {
        out.append(scope.substr(0, colon + 1));
        out.append("xxxxx");
        i += at;  // the '@' and the host follow as they are
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

}  // namespace processor
