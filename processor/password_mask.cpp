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
// with an unencoded '/', '?' or '#' cut it short.
bool IsHostAndPort(std::string_view authority) {
  if (authority.ends_with(']')) return true;  // an IPv6 address
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return true;
  for (char c : authority.substr(colon + 1)) {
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
    if (afterScheme || i == 0 || StartsWordAfter(text[i - 1])) {
      std::size_t end = i;
      while (end < text.size() && !EndsWord(text[end])) ++end;
      const std::string_view word = text.substr(i, end - i);
      const std::string_view authority = word.substr(0, word.find_first_of("/?#"));
      // A user information that is cut short holds characters a URL must
      // encode; after "//" it may even hold spaces, so it runs to the last
      // '@' of the text.
      std::string_view scope = authority;
      if (authority.find('@') == std::string_view::npos && !IsHostAndPort(authority)) {
        scope = afterScheme ? text.substr(i) : word;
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
