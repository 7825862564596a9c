#include "processor/password_mask.h"

namespace processor {
namespace {

// Characters that end an authority: the start of a path, query or fragment,
// and characters no URL holds unencoded, such as those that quote one.
bool EndsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '<' || c == '>' ||
         static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
}

// Characters after which a word, and so possibly a URL without a scheme,
// starts. A single quote is legal inside a password, but libcurl quotes URLs
// with it; a start inside an authority already masked changes nothing.
bool StartsWordAfter(char c) {
  return c == '\'' || c == '(' || c == '"' || c == '<' || c == '>' || static_cast<unsigned char>(c) <= ' ';
}

}  // namespace

std::string MaskPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const bool authorityStart =
        i == 0 || StartsWordAfter(text[i - 1]) || (i >= 2 && text[i - 1] == '/' && text[i - 2] == '/');
    if (authorityStart) {
      std::size_t end = i;
      while (end < text.size() && !EndsAuthority(text[end])) ++end;
      const std::string_view authority = text.substr(i, end - i);
      const std::size_t at = authority.rfind('@');
      const std::size_t colon = authority.find(':');
      if (at != std::string_view::npos && colon < at) {
        out.append(authority.substr(0, colon + 1));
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
