// Plain models of the line splitting and the text rules, written for clarity
// rather than speed, for the unit tests and the fuzz targets to compare the
// program's fast code with. They use nothing of the program's own code.
#ifndef LINEFUNNEL_TESTS_REFERENCE_H_
#define LINEFUNNEL_TESTS_REFERENCE_H_

#if LINEFUNNEL_LOWER_CASE_TABLE
#include <algorithm>
#include <iterator>
#else
#include <utf8proc.h>
#endif

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace test_util {

// The lines of `text`: split at LF, one CR before each LF dropped, a last
// line without LF kept, nothing after a final LF. Views into `text`.
inline std::vector<std::string_view> ReferenceLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = feed;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = feed + 1;
  }
  return lines;
}

inline constexpr char32_t kRefBad = 0xFFFFFFFF;

// Strict UTF-8: a byte that does not start a well-formed sequence (overlong,
// surrogate, above U+10FFFF, truncated, stray continuation) stands alone as
// kRefBad. Returns the width of what was decoded at `i`.
inline std::size_t RefDecode(std::string_view s, std::size_t i, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  c = kRefBad;
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (i + len > s.size()) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 1;
    cp = (cp << 6) | (b & 0x3F);
  }
  c = cp;
  return len;
}

// The Unicode White_Space property.
inline bool RefWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The words of `text` as they stand (no case mapping): maximal runs of code
// points outside White_Space, bad bytes counting as word characters.
inline std::vector<std::string> RefWords(std::string_view text) {
  std::vector<std::string> words;
  bool inWord = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t width = RefDecode(text, i, c);
    if (RefWhiteSpace(c)) {
      inWord = false;
    } else {
      if (!inWord) words.emplace_back();
      words.back().append(text.substr(i, width));
      inWord = true;
    }
    i += width;
  }
  return words;
}

// The simple lower-case mapping of `c`: libutf8proc's, or on a build without
// it (Windows) the table generated from the host's libutf8proc.
inline char32_t RefSimpleLower(char32_t c) {
#if LINEFUNNEL_LOWER_CASE_TABLE
  static constexpr char32_t kTable[][2] = {
#include "lower_case_table.inc"
  };
  const auto* it =
      std::find_if(std::begin(kTable), std::end(kTable), [c](const char32_t(&pair)[2]) { return pair[0] == c; });
  return it == std::end(kTable) ? c : (*it)[1];
#else
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
#endif
}

// Appends the UTF-8 form of the code point `c`.
inline void RefEncode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
  const int continuations = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
  out += static_cast<char>(kLead[continuations] | (c >> (6 * continuations)));
  for (int k = continuations - 1; k >= 0; --k) out += static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F));
}

// `text` with each code point replaced by its simple lower-case mapping; bad
// bytes are kept as they are.
inline std::string RefLowerCase(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t width = RefDecode(text, i, c);
    if (c == kRefBad) {
      out += text[i];
    } else {
      RefEncode(RefSimpleLower(c), out);
    }
    i += width;
  }
  return out;
}

// Whether a word of `line`, lower-cased, equals `loweredKeyword`.
inline bool RefHasWord(std::string_view line, std::string_view loweredKeyword) {
  for (const std::string& word : RefWords(RefLowerCase(line))) {
    if (word == loweredKeyword) return true;
  }
  return false;
}

// The filter's decision: `keyword` stands in `line` as a whole word, case
// ignored. An empty keyword, or one holding white space, matches nothing.
inline bool RefKeywordMatches(std::string_view line, std::string_view keyword) {
  const std::string lowered = RefLowerCase(keyword);
  if (lowered.empty() || RefWords(lowered) != std::vector<std::string>{lowered}) return false;
  return RefHasWord(line, lowered);
}

}  // namespace test_util

#endif  // LINEFUNNEL_TESTS_REFERENCE_H_
