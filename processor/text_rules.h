// The text rules of the filter and the word count: Unicode simple lower-case
// mapping per code point, words as maximal runs of characters outside the
// Unicode White_Space set. Bytes that are not valid UTF-8 are kept as they are
// and count as characters of a word.
#ifndef LINEFUNNEL_PROCESSOR_TEXT_RULES_H_
#define LINEFUNNEL_PROCESSOR_TEXT_RULES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace processor {

bool IsWhiteSpace(char32_t c);

// `text` with every code point replaced by its simple lower-case mapping.
std::string LowerCase(std::string_view text);

// The number of words in `text`. Line feeds count as white space, so the text
// of several lines gives the sum of their counts.
std::int64_t CountWords(std::string_view text);

// Whether the lower-cased `line` has a word equal to `loweredKeyword`. The
// plain definition; KeywordMatcher answers the same question faster.
bool HasWord(std::string_view line, std::string_view loweredKeyword);

// Finds lines that hold a keyword as a whole word, ignoring case. ASCII lines
// take a fast path that never lower-cases or splits them; a line with any
// byte of 0x80 or above takes the plain definition, since characters such as
// U+212A KELVIN SIGN lower-case into ASCII and U+00A0 separates words.
class KeywordMatcher {
 public:
  explicit KeywordMatcher(std::string_view keyword);

  bool Matches(std::string_view line) const;

  // Appends every matching line of `text` (whole lines, as utils::LineRun holds
  // them), without its line ending.
  void FindMatches(std::string_view text, std::vector<std::string_view>& matches) const;

 private:
  enum class Kind {
    kNever,        // empty, or holds white space: no word can equal it
    kAscii,        // found by the fast path in ASCII text
    kUnicodeOnly,  // can only occur in lines with non-ASCII bytes
  };

  // The next position at or after `pos` holding a non-ASCII byte or, in
  // ASCII text, the keyword's first and last bytes in either case with white
  // space or an end of `text` on both sides; text.size() if none.
  std::size_t NextCandidate(std::string_view text, std::size_t pos) const;
  bool CandidateAt(std::string_view text, std::size_t pos) const;
  // Whether the keyword stands at `offset` as a whole word of ASCII text.
  bool AsciiMatchAt(std::string_view text, std::size_t offset) const;

  std::string keyword_;  // lower-cased
  Kind kind_;
  bool avx2_;  // whether NextCandidate takes its AVX2 loop
  char firstLower_ = 0, firstUpper_ = 0, lastLower_ = 0, lastUpper_ = 0;
};

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_TEXT_RULES_H_
