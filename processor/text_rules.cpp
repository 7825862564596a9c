/*
 * Decides what a word is and which lines hold a given one, by a plain route and a fast one that
 * must agree. The plain route decodes UTF-8 character by character; the fast one compares raw
 * bytes, in SSE2 or AVX2 blocks where available. In a search, NextCandidate skips to the next
 * position that could matter, AsciiMatchAt confirms an ASCII candidate, and HasWord settles a line
 * once a non-ASCII byte turns up. The block loops stop before they would read past the text and
 * leave the rest to scalar code.
 */
#include "processor/text_rules.h"

#include <bit>

#include "processor/case_mapping.h"
#include "utils/cpu.h"
#include "utils/lines.h"
#include "utils/utf8.h"

#if LINEFUNNEL_AVX2_PATHS
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace processor {
namespace {

using utils::DecodeUtf8;
using utils::kNotUtf8;

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

bool HasNonAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Decodes instead of testing bytes, because white space such as U+00A0 takes more than one byte.
bool HasWhiteSpace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    i += DecodeUtf8(text.data() + i, text.size() - i, c);
    if (IsWhiteSpace(c)) return true;
  }
  return false;
}

#if defined(__SSE2__)
// 0xFF for each byte of `bytes` that is ASCII white space, 0 for the others.
inline __m128i AsciiSpaces(__m128i bytes) {
  const __m128i fromTab = _mm_sub_epi8(bytes, _mm_set1_epi8('\t'));  // '\t'..'\r' become 0..4
  // min(x, 4) == x stands in for an unsigned x <= 4. Bytes below '\t' wrap around and fail it: 8 -
  // 9 becomes 255.
  return _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                      _mm_cmpeq_epi8(_mm_min_epu8(fromTab, _mm_set1_epi8(4)), fromTab));
}
#endif

#if LINEFUNNEL_AVX2_PATHS
LINEFUNNEL_TARGET_AVX2 inline __m256i Load32(const char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The same, thirty-two bytes at a time.
LINEFUNNEL_TARGET_AVX2 inline __m256i AsciiSpaces(__m256i bytes) {
  const __m256i fromTab = _mm256_sub_epi8(bytes, _mm256_set1_epi8('\t'));
  return _mm256_or_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(' ')),
                         _mm256_cmpeq_epi8(_mm256_min_epu8(fromTab, _mm256_set1_epi8(4)), fromTab));
}

// NextCandidate's search thirty-two positions a step, from `pos` >= 1: sets
// `pos` to the first hit and returns true, or to where the next step would
// read past `n`. With `width` 0 only non-ASCII bytes are hits.
LINEFUNNEL_TARGET_AVX2 bool NextCandidateAvx2(const char* s, std::size_t n, std::size_t& pos, std::size_t width,
                                              const char (&ends)[4]) {
  // `ends` holds the first byte in lower and upper case, then the last byte in the same order.
  const __m256i first1 = _mm256_set1_epi8(ends[0]), first2 = _mm256_set1_epi8(ends[1]);
  const __m256i last1 = _mm256_set1_epi8(ends[2]), last2 = _mm256_set1_epi8(ends[3]);
  // The furthest load starts at pos + width and covers 32 bytes, hence the bound. A keyword flush
  // with the end of the text has no byte after it to load and is left to the scalar loop.
  for (; pos + width + 32 <= n; pos += 32) {
    const __m256i head = Load32(s + pos);
    __m256i hits = head;  // the sign bit marks non-ASCII bytes
    if (width > 0) {
      const __m256i tail = Load32(s + pos + width - 1);
      const __m256i firstOk = _mm256_or_si256(_mm256_cmpeq_epi8(head, first1), _mm256_cmpeq_epi8(head, first2));
      const __m256i lastOk = _mm256_or_si256(_mm256_cmpeq_epi8(tail, last1), _mm256_cmpeq_epi8(tail, last2));
      const __m256i bounded = _mm256_and_si256(AsciiSpaces(Load32(s + pos - 1)), AsciiSpaces(Load32(s + pos + width)));
      // Only sign bits reach the mask below, and a matching lane is 0xFF, so both kinds of hit can
      // share one vector.
      hits = _mm256_or_si256(hits, _mm256_and_si256(_mm256_and_si256(firstOk, lastOk), bounded));
    }
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hits));
    if (mask != 0) {
      // The lowest set bit is the earliest position: a mask of binary 10100 gives pos + 2.
      pos += static_cast<std::size_t>(std::countr_zero(mask));
      return true;
    }
  }
  return false;
}
#endif

}  // namespace

bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends before U+200B, which therefore does not separate words.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string LowerCase(std::string_view text) {
  std::string out;
  // Only an estimate, as a mapping can change the length: U+212A shrinks from three bytes to one,
  // U+023A grows from two to three.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t width = DecodeUtf8(text.data() + i, text.size() - i, c);
    if (c < 0x80) {
      out += AsciiLower(static_cast<char>(c));
    } else if (c == kNotUtf8) {
      // Copies a single byte while `i` advances by `width`, so this relies on DecodeUtf8 giving
      // width 1 for an invalid byte.
      out += text[i];
    } else {
      utils::AppendUtf8(SimpleLowerCase(c), out);
    }
    i += width;
  }
  return out;
}

// Counts word starts, not whole words. `afterSpace` carries the state between the block loop and
// the scalar loop, and begins true so that a word at the very first byte counts.
std::int64_t CountWords(std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::int64_t count = 0;
  bool afterSpace = true;
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Sixteen ASCII bytes at a time: a word starts at each non-space byte
    // whose predecessor is a space. Starts are summed per byte lane and the
    // lanes added up before any can overflow.
    const __m128i zero = _mm_setzero_si128();
    __m128i previousSpaces = afterSpace ? _mm_set1_epi8(-1) : zero;
    __m128i lanes = zero;
    int blocksInLanes = 0;
    while (i + 16 <= n) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      // The block is left uncounted and the state untouched, so the scalar loop below can take
      // over at the same `i`.
      if (_mm_movemask_epi8(bytes) != 0) break;
      const __m128i spaces = AsciiSpaces(bytes);
      // Gives each lane the space flag of the byte before it; lane 0 takes it from byte 15 of the
      // previous block. For "a b" at the start of the text, the flags before are 1, 0, 1 and the
      // starts fall on lanes 0 and 2.
      __m128i before = _mm_or_si128(_mm_slli_si128(spaces, 1), _mm_srli_si128(previousSpaces, 15));
      lanes = _mm_sub_epi8(lanes, _mm_andnot_si128(spaces, before));  // each start adds 1
      previousSpaces = spaces;
      i += 16;
      // A block adds at most 1 to a lane, so 255 blocks are the most a byte can tally.
      if (++blocksInLanes == 255) {
        // Sums each half of eight lanes separately, at most 8 * 255 = 2040, so the low 32 bits of
        // each half hold the whole sum.
        __m128i sums = _mm_sad_epu8(lanes, zero);
        count += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
        lanes = zero;
        blocksInLanes = 0;
      }
    }
    __m128i sums = _mm_sad_epu8(lanes, zero);
    count += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
    // Bit 15 is the last byte consumed. If no block was taken, this gives back the earlier
    // `afterSpace`.
    afterSpace = (_mm_movemask_epi8(previousSpaces) & 0x8000) != 0;
#endif
    // One character at a time through at least the next sixteen bytes; this
    // also covers the tail and every non-ASCII stretch.
    const std::size_t stop = i + 16 < n ? i + 16 : n;
    while (i < stop) {
      char32_t c;
      // A character that begins before `stop` may end beyond it, so `i` always rests between
      // characters when the block loop resumes.
      i += DecodeUtf8(s + i, n - i, c);
      bool space = IsWhiteSpace(c);
      if (!space && afterSpace) ++count;
      afterSpace = space;
    }
  }
  return count;
}

bool HasWord(std::string_view line, std::string_view loweredKeyword) {
  const std::string lowered = LowerCase(line);
  std::size_t wordStart = 0;
  bool inWord = false;
  // Runs one step past the end, where `c` stays a space, so that a word ending the line is closed
  // and compared too.
  for (std::size_t i = 0; i <= lowered.size();) {
    char32_t c = ' ';
    std::size_t width = 1;
    if (i < lowered.size()) width = DecodeUtf8(lowered.data() + i, lowered.size() - i, c);
    if (IsWhiteSpace(c)) {
      if (inWord && std::string_view(lowered).substr(wordStart, i - wordStart) == loweredKeyword) {
        return true;
      }
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      wordStart = i;
    }
    i += width;
  }
  return false;
}

// Classifies the keyword after lower-casing it, so U+212A, which becomes "k", takes the ASCII
// path. front() and back() are reached only for a keyword that is not empty.
KeywordMatcher::KeywordMatcher(std::string_view keyword)
    : keyword_(LowerCase(keyword)), avx2_(utils::cpu::UseAvx2()) {
  if (keyword_.empty() || HasWhiteSpace(keyword_)) {
    kind_ = Kind::kNever;
  } else if (HasNonAscii(keyword_)) {
    kind_ = Kind::kUnicodeOnly;
  } else {
    kind_ = Kind::kAscii;
    firstLower_ = keyword_.front();
    firstUpper_ = AsciiUpper(firstLower_);
    lastLower_ = keyword_.back();
    lastUpper_ = AsciiUpper(lastLower_);
  }
}

bool KeywordMatcher::Matches(std::string_view line) const {
  std::vector<std::string_view> matches;
  FindMatches(line, matches);
  return !matches.empty();
}

// The scalar form of the test in the block loops; both must accept the same positions. Besides the
// bounds it checks only the first and last bytes, so for "error" the word "elder" is a candidate
// as well.
bool KeywordMatcher::CandidateAt(std::string_view text, std::size_t pos) const {
  const char c = text[pos];
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (kind_ != Kind::kAscii || (c != firstLower_ && c != firstUpper_)) return false;
  const std::size_t end = pos + keyword_.size();
  return end <= text.size() && (text[end - 1] == lastLower_ || text[end - 1] == lastUpper_) &&
         (pos == 0 || IsAsciiSpace(text[pos - 1])) && (end == text.size() || IsAsciiSpace(text[end]));
}

std::size_t KeywordMatcher::NextCandidate(std::string_view text, std::size_t pos) const {
  const char* s = text.data();
  const std::size_t n = text.size();
  // The wide loops look at the byte before each position.
  if (pos == 0) {
    // For an empty text 0 is also text.size(), the value that means none.
    if (n == 0 || CandidateAt(text, 0)) return 0;
    pos = 1;
  }
  // Width 0 switches off the keyword comparison, leaving non-ASCII bytes as the only hits.
  const std::size_t width = kind_ == Kind::kAscii ? keyword_.size() : 0;
#if LINEFUNNEL_AVX2_PATHS
  if (avx2_) {
    const char ends[4] = {firstLower_, firstUpper_, lastLower_, lastUpper_};
    // On false, `pos` has already moved past the blocks searched, and the narrower loops continue
    // from there.
    if (NextCandidateAvx2(s, n, pos, width, ends)) return pos;
  }
#endif
#if defined(__SSE2__)
  const __m128i first1 = _mm_set1_epi8(firstLower_), first2 = _mm_set1_epi8(firstUpper_);
  const __m128i last1 = _mm_set1_epi8(lastLower_), last2 = _mm_set1_epi8(lastUpper_);
  auto at = [s](std::size_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)); };
  for (; pos + width + 16 <= n; pos += 16) {
    const __m128i head = at(pos);
    auto hits = static_cast<unsigned>(_mm_movemask_epi8(head));  // non-ASCII bytes
    if (width > 0) {
      const __m128i tail = at(pos + width - 1);
      const __m128i firstOk = _mm_or_si128(_mm_cmpeq_epi8(head, first1), _mm_cmpeq_epi8(head, first2));
      const __m128i lastOk = _mm_or_si128(_mm_cmpeq_epi8(tail, last1), _mm_cmpeq_epi8(tail, last2));
      const __m128i bounded = _mm_and_si128(AsciiSpaces(at(pos - 1)), AsciiSpaces(at(pos + width)));
      hits |= static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(firstOk, lastOk), bounded)));
    }
    if (hits != 0) return pos + static_cast<std::size_t>(std::countr_zero(hits));
  }
#endif
  // Covers the tail, including a keyword that ends exactly where the text does.
  for (; pos < n; ++pos) {
    if (CandidateAt(text, pos)) return pos;
  }
  return n;
}

// Compares every byte, which turns "elder" down for "error" at its second letter.
bool KeywordMatcher::AsciiMatchAt(std::string_view text, std::size_t offset) const {
  const std::size_t end = offset + keyword_.size();
  if (end > text.size()) return false;
  if (offset > 0 && !IsAsciiSpace(text[offset - 1])) return false;
  if (end < text.size() && !IsAsciiSpace(text[end])) return false;
  for (std::size_t i = 0; i < keyword_.size(); ++i) {
    if (AsciiLower(text[offset + i]) != keyword_[i]) return false;
  }
  return true;
}

// The views appended point into `text`, so they are valid only as long as its bytes are.
void KeywordMatcher::FindMatches(std::string_view text, std::vector<std::string_view>& matches) const {
  if (kind_ == Kind::kNever) return;
  std::size_t pos = 0;
  while ((pos = NextCandidate(text, pos)) < text.size()) {
    // Line endings are white space to AsciiMatchAt, so a candidate needs
    // the bounds of its line only once it decides the line.
    const bool nonAscii = static_cast<unsigned char>(text[pos]) >= 0x80;
    if (!nonAscii && !AsciiMatchAt(text, pos)) {
      ++pos;
      continue;
    }
    const std::size_t lineStart = text.rfind('\n', pos) + 1;  // npos + 1 == 0
    std::string_view line;
    const std::size_t lineBytes = utils::FirstLine(text.substr(lineStart), line);
    // The plain definition settles a line with non-ASCII bytes.
    if (!nonAscii || HasWord(line, keyword_)) matches.push_back(line);
    // Skips the rest of the line once it is decided, so "error and error" is appended once. A
    // rejected ASCII candidate, by contrast, moves the search on by one byte only, as the same
    // line may still match later.
    pos = lineStart + lineBytes;
  }
}

}  // namespace processor
