// Writing code points as UTF-8.
#ifndef LINEFUNNEL_UTILS_UTF8_H_
#define LINEFUNNEL_UTILS_UTF8_H_

#include <string>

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

}  // namespace utils

#endif  // LINEFUNNEL_UTILS_UTF8_H_
