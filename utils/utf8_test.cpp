#include "utils/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/test_util.h"

namespace utils {
namespace {

TEST(Utf8, AppendsEveryLengthAndLoneSurrogates) {
  const struct {
    char32_t c;
    std::string want;
  } cases[] = {
      {U'a', "a"},          {0x7F, "\x7F"},         {0x80, "\xC2\x80"},         {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"}, {0x20AC, "\xE2\x82\xAC"}, {0xD800, "\xED\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendUtf8(c.c, out);
    EXPECT_EQ(out, "x" + c.want) << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(Utf8, CutSequenceBytesHoldsOnlyACharacterCutShort) {
  const struct {
    std::string text;
    std::size_t want;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xE2\x82\xAC", 0},           // whole
      {"a\xE2", 1},                   // a three-byte character cut after one
      {"a\xE2\x82", 2},               // and after two
      {"a\xF0\x9F\x98", 3},           // a four-byte one after three
      {"a\xC3", 1},                   // a two-byte one after one
      {"\xC3\xA9", 0},                // whole
      {"a\x82", 0},                   // a stray continuation byte
      {"\x80\x80\x80\x80", 0},        // only continuation bytes
      {"a\xC0", 0},                   // never a lead byte
      {"a\xF8\x80", 0},               // nor this
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutSequenceBytes(c.text), c.want) << test_util::Escaped(c.text);
  }
}

}  // namespace
}  // namespace utils
