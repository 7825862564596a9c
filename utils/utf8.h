// Writing code points as UTF-8.
#ifndef LINEFUNNEL_UTILS_UTF8_H_
#define LINEFUNNEL_UTILS_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

// Appends the UTF-8 form of the code point `c` (REQUIRES: c <= 0x10FFFF).
// A lone surrogate gets the three-byte form it would have if it were a code
// point, which is how WTF-8 carries names that are not valid UTF-16.
inline void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
}

// How many bytes at the end of `text` begin a UTF-8 sequence that the text
// cuts short: the rest of it may come with the next piece of a stream. Zero
// when the text ends on a whole sequence or on bytes that are no UTF-8 at all.
inline std::size_t CutSequenceBytes(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte >= 0xF0 && byte <= 0xF4 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 1;
    return length > back && byte < 0xF5 ? back : 0;
  }
  return 0;
}

}  // namespace utils

#endif  // LINEFUNNEL_UTILS_UTF8_H_
