#include "processor/text_rules.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/reference.h"
#include "tests/test_util.h"
#include "utils/cpu.h"

namespace processor {
namespace {

// UTF-8 for one code point, so that cases read as code points rather than
// as hex escapes that run into the letters after them.
std::string U(char32_t c) {
  std::string s;
  test_util::RefEncode(c, s);
  return s;
}

using test_util::Escaped;

// The plain model of the rules, to compare the fast code with.
using test_util::RefHasWord;
using test_util::RefKeywordMatches;
using test_util::RefWhiteSpace;
using test_util::RefWords;

// --- IsWhiteSpace

TEST(TextRules, WhiteSpaceIsExactlyTheUnicodeSet) {
  // Sweeps every code point, so near misses such as U+200B, U+180E, U+FEFF,
  // U+001C..U+001F and U+00AD are covered as well.
  std::vector<char32_t> wrong;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (IsWhiteSpace(c) != RefWhiteSpace(c)) wrong.push_back(c);
  }
  for (char32_t c : wrong) ADD_FAILURE() << "IsWhiteSpace(U+" << std::hex << unsigned(c) << ")";
}

// --- LowerCase

TEST(LowerCase, SimpleMappingPerCodePoint) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABCXYZ abcxyz", "abcxyz abcxyz"},
      {"@[`{09", "@[`{09"},  // neighbours of the ASCII letter ranges
      {U(0xC0) + U(0xC9), U(0xE0) + U(0xE9)},
      {U(0x212A), "k"},                                       // KELVIN SIGN shrinks to ASCII
      {"x" + U(0x212A) + "y", "xky"},
      {U(0x0130), "i"},                                       // one code point, no dot
      {U(0x03A3), U(0x03C3)},
      {U(0x0391) + U(0x03A3), U(0x03B1) + U(0x03C3)},         // no final-sigma context
      {U(0xDF), U(0xDF)},                                     // no full mapping to "ss"
      {U(0x1E9E), U(0xDF)},
      {U(0x023A), U(0x2C65)},                                 // grows from 2 to 3 bytes
      {U(0x10400), U(0x10428)},                               // 4-byte sequences
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Escaped(LowerCase(in)), Escaped(want)) << "LowerCase(" << Escaped(in) << ")";
  }
}

TEST(LowerCase, InvalidBytesAreKeptByteForByte) {
  // Each invalid piece sits between capitals, so swallowing, replacing or
  // over-consuming bytes shows up in the neighbours too.
  const std::string invalid[] = {
      "\xFF", "\x80", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xC1\x8B" /* overlong 'K' */,
      "\xF4\x90\x80\x80" /* above U+10FFFF */, "\xC3", "\xF0\x9F\x98",
  };
  for (const std::string& bad : invalid) {
    SCOPED_TRACE(Escaped(bad));
    EXPECT_EQ(Escaped(LowerCase("A" + bad + "B")), Escaped("a" + bad + "b"));
    EXPECT_EQ(Escaped(LowerCase("A" + bad)), Escaped("a" + bad));  // truncated at the end
    EXPECT_EQ(Escaped(LowerCase(bad + U(0xC0))), Escaped(bad + U(0xE0)));
    EXPECT_EQ(Escaped(LowerCase(bad + U(0x212A))), Escaped(bad + "k"));
  }
}

// --- CountWords

TEST(CountWords, Cases) {
  const std::string x15(15, 'x');
  const std::pair<std::string, std::int64_t> cases[] = {
      {"", 0},
      {"   ", 0},
      {"\t\n\v\f\r ", 0},
      {"a  b\tc", 3},
      {"a b\nc", 3},
      {" a ", 1},
      {"a" + U(0xA0) + "b", 2},
      {"a" + U(0x3000) + "b", 2},
      {"a" + U(0x85) + "b", 2},
      {U(0x1680) + "a" + U(0x2000) + "b" + U(0x200A) + "c" + U(0x2028) + "d" + U(0x2029) + "e" +
           U(0x202F) + "f" + U(0x205F),
       6},
      {"a" + U(0x200B) + "b", 1},
      {"a" + U(0x180E) + "b", 1},
      {"a" + U(0xFEFF) + "b", 1},
      {"a" + U(0xAD) + "b", 1},
      {"a\x1C" "b\x1F" "c", 1},
      {"\xFF \x80 \xE2", 3},
      {"\xC2 b", 2},  // a lone lead byte before a space is a word of its own
      {std::string(16, ' ') + "x", 1},
      {std::string(33, 'x'), 1},
      {x15 + " " + std::string(16, 'y') + "z", 2},
      {x15 + U(0xA0) + "y", 2},        // white space straddling the block boundary
      {x15 + U(0xE9) + "y", 1},        // a letter straddling it
      {std::string(14, 'x') + " " + U(0x3000) + "y", 2},
      {x15 + "\xE2" + std::string(20, ' '), 1},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(CountWords(text), want) << "CountWords(" << Escaped(text) << ")";
  }
}

TEST(CountWords, OneSeparatorAtEveryPosition) {
  // A single character placed at every offset of a 40-letter text: around the
  // 16-byte blocks, at their edges and in the tail.
  const std::pair<std::string, bool> tokens[] = {
      {" ", true},        {"\t", true},       {"\n", true},         {"\r", true},
      {"\v", true},       {"\f", true},       {U(0xA0), true},      {U(0x85), true},
      {U(0x2003), true},  {U(0x3000), true},  {U(0xE9), false},     {U(0x212A), false},
      {U(0x200B), false}, {"\xFF", false},    {"\x80", false},      {"\xE2", false},
      {"\x1F", false},    {"!", false},           {"\x08", false},      {"\x0E", false},
  };
  constexpr std::size_t kLetters = 40;
  for (const auto& [token, white] : tokens) {
    for (std::size_t at = 0; at <= kLetters; ++at) {
      const std::string text = std::string(at, 'w') + token + std::string(kLetters - at, 'w');
      const std::int64_t want = white ? (at > 0) + (at < kLetters) : 1;
      EXPECT_EQ(CountWords(text), want) << "CountWords(" << Escaped(text) << ")";
    }
  }
}

// Pseudo-random texts drawn from `pieces`, cut to `length` bytes (which may
// split a multi-byte piece into invalid bytes, as intended).
std::string RandomText(std::mt19937& rng, const std::vector<std::string>& pieces,
                       std::size_t length) {
  std::string text;
  while (text.size() < length) text += pieces[rng() % pieces.size()];
  text.resize(length);
  return text;
}

TEST(CountWords, AgreesWithNaiveCount) {
  // Includes the control characters next to \t..\r, which are not white space.
  const std::vector<std::string> ascii = {"a", "b", "Z", "q", "word", " ", "  ", "\t", "\r",
                                          "\n", "\v", "\f", "\r\n", "\x08", "\x0E", "\x1F"};
  std::vector<std::string> mixed = ascii;
  for (const std::string& s : {U(0xA0), U(0x2003), U(0x3000), U(0x85), U(0xE9), U(0x212A),
                               U(0x200B), std::string("\xFF"), std::string("\x80"),
                               std::string("\xE2")}) {
    mixed.push_back(s);
  }
  // Mostly ASCII: long ASCII stretches that take the block path, broken up by
  // the odd non-ASCII character.
  std::vector<std::string> mostlyAscii = ascii;
  for (int i = 0; i < 3; ++i) mostlyAscii.insert(mostlyAscii.end(), ascii.begin(), ascii.end());
  mostlyAscii.insert(mostlyAscii.end(), mixed.begin() + static_cast<long>(ascii.size()),
                     mixed.end());

  std::mt19937 rng(20240611);
  const std::vector<std::string>* alphabets[] = {&ascii, &mixed, &mostlyAscii};
  for (int round = 0; round < 4000; ++round) {
    for (const auto* alphabet : alphabets) {
      const std::string text = RandomText(rng, *alphabet, rng() % 101);
      ASSERT_EQ(CountWords(text), static_cast<std::int64_t>(RefWords(text).size()))
          << "CountWords(" << Escaped(text) << ")";
    }
  }
}

TEST(CountWords, LongTexts) {
  // Thousands of 16-byte blocks in a row, where per-block tallies could
  // overflow, with and without the odd non-ASCII character between them.
  std::mt19937 rng(99);
  std::vector<std::string> texts;
  for (std::size_t pairs : {2039, 2040, 2041, 2047, 2048, 2049, 6000}) {
    std::string text;
    for (std::size_t i = 0; i < pairs; ++i) text += "a ";
    texts.push_back(text);
    texts.push_back(" " + text);
  }
  texts.push_back(std::string(9000, 'x'));
  texts.push_back(std::string(9000, ' ') + "x");
  for (int i = 0; i < 6; ++i) {
    std::string text;
    while (text.size() < 12000) {
      text += rng() % 2 ? "ab " : "\tc";
      if (i % 2 && rng() % 500 == 0) text += U(0x3000);
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    EXPECT_EQ(CountWords(text), static_cast<std::int64_t>(RefWords(text).size()))
        << "text of " << text.size() << " bytes starting " << Escaped(text.substr(0, 20));
  }
}

// --- HasWord and KeywordMatcher

TEST(KeywordMatcher, Cases) {
  const std::string kelvin = U(0x212A), dotI = U(0x0130), nbsp = U(0xA0);
  struct Case {
    std::string keyword, line;
    bool want;
  };
  const Case cases[] = {
      {"Error", "an error here", true},
      {"Error", "ERROR", true},
      {"Error", "Error at start", true},
      {"Error", "at end error", true},
      {"Error", "x\terror\ty", true},
      {"Error", "nbsp" + nbsp + "error", true},
      {"Error", "error and error", true},
      {"Error", "\terror\r", true},
      {"Error", "a" + U(0x3000) + "ERROR" + U(0x2029), true},
      {"Error", U(0xE9) + " error \xFF", true},
      {"Error", "error:", false},
      {"Error", "(error)", false},
      {"Error", "errors", false},
      {"Error", "terror", false},
      {"Error", "error-prone", false},
      {"Error", "", false},
      {"Error", "err or", false},
      {"Error", "error\x1C", false},
      {"Error", "error" + U(0x200B), false},
      {"Error", "error\xFF", false},
      {"k", kelvin, true},
      {"k", "a " + kelvin + " b", true},
      {"k", "K", true},
      {"k", kelvin + "x", false},
      {"k", "kk", false},
      {kelvin, "K", true},  // the keyword is lower-cased too
      {"i", dotI, true},
      {"i", "I", true},
      {dotI, "i", true},
      {U(0xE9), "x " + U(0xC9) + " y", true},
      {U(0xE9), "e", false},
      {U(0xC9) + "COLE", U(0xE9) + "cole", true},
      {U(0x03C3), U(0x03A3), true},
      {U(0xDF), U(0x1E9E), true},
      {U(0xDF), "ss", false},
      {"-x", "a -X b", true},
      {"-x", "--x", false},
      {"*", "a * b", true},
      {"*", "**", false},
      {"\xFF", "a \xFF b", true},
      {"\xFF", "a\xFF", false},
      // No word holds white space, so such keywords never match.
      {"ab cd", "ab cd", false},
      {"a" + nbsp + "b", "a" + nbsp + "b", false},
      {"\t", "\t", false},
      {"", "", false},
      {"", " ", false},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("keyword " + Escaped(c.keyword) + ", line " + Escaped(c.line));
    EXPECT_EQ(KeywordMatcher(c.keyword).Matches(c.line), c.want);
    if (!c.keyword.empty()) {
      EXPECT_EQ(HasWord(c.line, LowerCase(c.keyword)), c.want);
    }
  }
}

// Where each view lies in `text`, for comparing and printing.
std::vector<std::pair<std::ptrdiff_t, std::size_t>> Places(
    std::string_view text, const std::vector<std::string_view>& views) {
  std::vector<std::pair<std::ptrdiff_t, std::size_t>> places;
  for (std::string_view v : views) places.emplace_back(v.data() - text.data(), v.size());
  return places;
}

TEST(KeywordMatcher, FindMatchesAppendsMatchingLines) {
  // The keyword split across a line ending must not count; of "\r\r\n" one
  // CR stays with the line.
  const std::string text = "err\nor\r\n\nERROR\r\r\nx error\r\nerror" + U(0xA0) +
                           "\nterror\nerror\r";
  const std::vector<std::string_view> lines = test_util::ReferenceLines(text);
  ASSERT_EQ(lines.size(), 8u);
  std::vector<std::string_view> matches = {"earlier"};
  KeywordMatcher("error").FindMatches(text, matches);
  EXPECT_EQ(Places(text, std::vector<std::string_view>(matches.begin() + 1, matches.end())),
            Places(text, {lines[3], lines[4], lines[5], lines[7]}));
  ASSERT_FALSE(matches.empty());
  EXPECT_EQ(matches[0], "earlier");
}

TEST(KeywordMatcher, FindMatchesAgreesWithPlainDefinition) {
  const std::vector<std::string> keywords = {
      "error", "ERROR", "k", "K", "i", "-x", "a", "*", U(0xE9), U(0xC9), "x-", "-", "--", "a*",
      "ee", U(0x212A), U(0x0130), "\xFF", "ab cd", "e" + U(0xA0), "", "\r",
  };
  const std::vector<std::string> common = {
      " ", "  ", "\t", "\r", "\v", "\f", ",", ":", "-", "*", "(", ")", ".", "x", "e", "a", "b",
      "E", "\x1C", U(0xA0), U(0x3000), U(0x2003), U(0x85), U(0x200B), U(0x212A), U(0x0130),
      U(0xE9), U(0xC9), "\xFF", "\x80", "\xE2",
  };
  auto isAscii = [](std::string_view s) {
    for (char ch : s) {
      if (static_cast<unsigned char>(ch) >= 0x80) return false;
    }
    return true;
  };
  const char* endings[] = {"\n", "\r\n", "\r\r\n"};
  std::mt19937 rng(7);
  // Each keyword once with the AVX2 search, where the processor has it, and
  // once with the baseline one.
  for (const bool wide : {true, false}) {
    utils::cpu::AllowAvx2(wide);
    for (const std::string& keyword : keywords) {
      SCOPED_TRACE(std::string(wide ? "wide" : "baseline") + " search, keyword " + Escaped(keyword));
      // Whole keywords in mixed case, and near misses: cut at either end.
      std::vector<std::string> pieces = common;
      for (int i = 0; i < 4; ++i) {
        std::string variant = keyword;
        for (char& ch : variant) {
          if (rng() % 2 && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
          if (rng() % 2 && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        pieces.push_back(variant);
      }
      if (keyword.size() > 1) {
        pieces.push_back(keyword.substr(1));
        pieces.push_back(keyword.substr(0, keyword.size() - 1));
      }
      std::vector<std::string> asciiPieces;
      for (const std::string& p : pieces) {
        if (isAscii(p)) asciiPieces.push_back(p);
      }
      if (asciiPieces.empty()) asciiPieces = {" ", "x"};

      const KeywordMatcher matcher(keyword);
      const std::string lowered = LowerCase(keyword);
      bool sawMatch = false;
      for (int round = 0; round < 600; ++round) {
        // Every other run is pure ASCII, so whole runs take the fast path.
        const auto& alphabet = round % 2 ? pieces : asciiPieces;
        std::string text;
        const std::size_t lineCount = 1 + rng() % 6;
        for (std::size_t n = 0; n < lineCount; ++n) {
          // Some lines long enough for the wide search's steps, so that a
          // keyword and its bounds fall at every place within a step.
          const std::size_t count = rng() % (round % 3 == 0 ? 90 : 14);
          for (std::size_t i = 0; i < count; ++i) text += alphabet[rng() % alphabet.size()];
          // The last line may lack its line ending.
          if (n + 1 < lineCount || rng() % 2) text += endings[rng() % std::size(endings)];
        }

        std::vector<std::string_view> want;
        for (std::string_view line : test_util::ReferenceLines(text)) {
          const bool match = RefKeywordMatches(line, keyword);
          SCOPED_TRACE("line " + Escaped(line));
          EXPECT_EQ(matcher.Matches(line), match);
          EXPECT_EQ(HasWord(line, lowered), RefHasWord(line, lowered));
          if (match) want.push_back(line);
        }
        sawMatch = sawMatch || !want.empty();
        std::vector<std::string_view> got;
        matcher.FindMatches(text, got);
        ASSERT_EQ(Places(text, got), Places(text, want)) << "text " << Escaped(text);
      }
      // Guards the generator: a keyword that can match must have matched.
      if (!lowered.empty() && RefWords(lowered) == std::vector<std::string>{lowered}) {
        EXPECT_TRUE(sawMatch);
      }
    }
  }
  utils::cpu::AllowAvx2(true);
}

}  // namespace
}  // namespace processor
