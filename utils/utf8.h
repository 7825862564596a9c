// Reading and writing code points as UTF-8.
#ifndef LINEFUNNEL_UTILS_UTF8_H_
#define LINEFUNNEL_UTILS_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

// What DecodeUtf8 gives for a byte that starts no well-formed sequence.
inline constexpr char32_t kNotUtf8 = 0xFFFFFFFF;

// Decodes the code point at the start of `s` (n > 0) and returns its width.
// A byte that does not start well-formed UTF-8 (overlong, above U+10FFFF,
// cut short, a stray continuation byte; a surrogate unless
// `allowSurrogates`, as WTF-8 does) comes out alone as kNotUtf8.
inline std::size_t DecodeUtf8(const char* s, std::size_t n, char32_t& c, bool allowSurrogates = false) {
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  c = kNotUtf8;
  if (u[0] < 0x80) {
    c = u[0];
    return 1;
  }
  std::size_t length;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (u[0] >= 0xC2 && u[0] <= 0xDF) {
    length = 2;
    value = u[0] & 0x1Fu;
  } else if (u[0] >= 0xE0 && u[0] <= 0xEF) {
    length = 3;
    value = u[0] & 0x0Fu;
    if (u[0] == 0xE0) low = 0xA0;                     // overlong
    if (u[0] == 0xED && !allowSurrogates) high = 0x9F;  // surrogates
  } else if (u[0] >= 0xF0 && u[0] <= 0xF4) {
    length = 4;
    value = u[0] & 0x07u;
    if (u[0] == 0xF0) low = 0x90;   // overlong
    if (u[0] == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 1;
  }
  if (n < length) return 1;
  for (std::size_t k = 1; k < length; ++k) {
    if (u[k] < (k == 1 ? low : 0x80) || u[k] > (k == 1 ? high : 0xBF)) return 1;
    value = (value << 6) | (u[k] & 0x3Fu);
  }
  c = value;
  return length;
}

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
