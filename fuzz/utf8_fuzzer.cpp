// UTF-8 and WTF-8 as utils/utf8.h reads and writes them. The first byte
// picks how the rest is read:
//  - as bytes: at each offset, DecodeUtf8 (strict, and allowing surrogates)
//    reads only within the n bytes it is given (an exact heap copy, for
//    ASan), returns a width of 1 to min(n, 4), and decodes exactly the sequences a
//    plain reading of the encoding forms accepts: a code point written in
//    its shortest form, at most U+10FFFF, a surrogate only when allowed;
//    anything else is kNotUtf8 with width 1. A text split anywhere and fed
//    in pieces, with CutSequenceBytes holding back the end of each piece,
//    decodes to what the whole text decodes to;
//  - as code points (three bytes each, taken below U+110000): decoding what
//    AppendUtf8 wrote gives them back, each with its own width, strictly for
//    scalar values and with surrogates allowed for any;
//  - as UTF-16 code units (two bytes each), lone surrogates included:
//    AppendUtf8 of its code points (pairs joined) writes the WTF-8 that a
//    reference encoder here writes, decoding that with surrogates allowed
//    gives back the same units, and decoding it strictly gives the same code
//    points with each lone surrogate as three kNotUtf8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utf8.h"

namespace {

using utils::AppendUtf8;
using utils::CutSequenceBytes;
using utils::DecodeUtf8;
using utils::kNotUtf8;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "utf8: %s\n", what);
  std::abort();
}

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The sequence of `length` bytes at `s` read as the encoding form of that
// length, or kNotUtf8 when its bytes have not that form's bit patterns, or
// when a shorter form would do, the value is past U+10FFFF, or it is a
// surrogate that is not allowed.
char32_t ReadForm(const unsigned char* s, std::size_t length, bool allowSurrogates) {
  static constexpr unsigned char kLeadMask[] = {0, 0x80, 0xE0, 0xF0, 0xF8};
  static constexpr unsigned char kLeadBits[] = {0, 0x00, 0xC0, 0xE0, 0xF0};
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if ((s[0] & kLeadMask[length]) != kLeadBits[length]) return kNotUtf8;
  char32_t value = s[0] & static_cast<unsigned char>(~kLeadMask[length]);
  for (std::size_t k = 1; k < length; ++k) {
    if ((s[k] & 0xC0) != 0x80) return kNotUtf8;
    value = value << 6 | (s[k] & 0x3F);
  }
  if (value < kSmallest[length] || value > 0x10FFFF) return kNotUtf8;
  if (IsSurrogate(value) && !allowSurrogates) return kNotUtf8;
  return value;
}

std::vector<char32_t> DecodeAll(std::string_view text, bool allowSurrogates) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    i += DecodeUtf8(text.data() + i, text.size() - i, c, allowSurrogates);
    out.push_back(c);
  }
  return out;
}

void CheckBytes(std::string_view text, std::size_t split) {
  for (const bool allowSurrogates : {false, true}) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // No sequence is longer than four bytes: given at most four, in an
      // allocation of their own, a read past them is caught.
      const std::size_t n = std::min<std::size_t>(text.size() - i, 4);
      const auto copy = std::make_unique<unsigned char[]>(n);
      std::copy_n(text.data() + i, n, copy.get());
      char32_t c;
      const std::size_t width = DecodeUtf8(reinterpret_cast<const char*>(copy.get()), n, c, allowSurrogates);
      Check(width >= 1 && width <= 4 && width <= n, "width out of range");
      char32_t inText;
      Check(DecodeUtf8(text.data() + i, text.size() - i, inText, allowSurrogates) == width && inText == c,
            "decodes differently with more bytes after the sequence");
      std::size_t wantWidth = 1;
      char32_t want = kNotUtf8;
      for (std::size_t length = 1; length <= 4 && length <= n; ++length) {
        const char32_t read = ReadForm(copy.get(), length, allowSurrogates);
        if (read != kNotUtf8) {
          want = read;
          wantWidth = length;
        }
      }
      Check(c == want && width == wantWidth, "decodes what the encoding forms do not say");
      if (c != kNotUtf8) {
        std::string again;
        AppendUtf8(c, again);
        Check(again == text.substr(i, width), "decoded code point is written back differently");
      }
    }
    // Fed in two pieces, as a stream writes it: the held bytes go with the
    // second piece.
    const std::string_view first = text.substr(0, split);
    const std::size_t held = CutSequenceBytes(first);
    Check(held <= first.size() && held <= 3, "holds back more than a sequence's start");
    std::vector<char32_t> pieces = DecodeAll(first.substr(0, first.size() - held), allowSurrogates);
    const std::vector<char32_t> second = DecodeAll(text.substr(first.size() - held), allowSurrogates);
    pieces.insert(pieces.end(), second.begin(), second.end());
    Check(pieces == DecodeAll(text, allowSurrogates), "a text decodes differently when cut where it was held back");
  }
}

std::size_t Width(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

void CheckCodePoints(const std::uint8_t* data, std::size_t size) {
  std::vector<char32_t> all, scalars;
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    const char32_t c = static_cast<char32_t>(data[i] << 16 | data[i + 1] << 8 | data[i + 2]) % 0x110000;
    all.push_back(c);
    if (!IsSurrogate(c)) scalars.push_back(c);
  }
  for (const bool allowSurrogates : {false, true}) {
    const std::vector<char32_t>& points = allowSurrogates ? all : scalars;
    std::string text;
    for (const char32_t c : points) AppendUtf8(c, text);
    std::size_t at = 0;
    for (const char32_t c : points) {
      Check(at < text.size(), "fewer code points decoded than written");
      char32_t got;
      const std::size_t width = DecodeUtf8(text.data() + at, text.size() - at, got, allowSurrogates);
      Check(got == c && width == Width(c), "decode of AppendUtf8 is not the identity");
      at += width;
    }
    Check(at == text.size(), "more written than the code points");
  }
}

// UTF-16 to WTF-8 as that encoding is defined: a surrogate pair is one code
// point of four bytes, a lone surrogate three bytes of its own value.
std::string ReferenceWtf8(const std::vector<char16_t>& units) {
  std::string out;
  auto put = [&](std::uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += {static_cast<char>(0xC0 + (c >> 6)), static_cast<char>(0x80 + (c & 63))};
    } else if (c < 0x10000) {
      out += {static_cast<char>(0xE0 + (c >> 12)), static_cast<char>(0x80 + ((c >> 6) & 63)),
              static_cast<char>(0x80 + (c & 63))};
    } else {
      out += {static_cast<char>(0xF0 + (c >> 18)), static_cast<char>(0x80 + ((c >> 12) & 63)),
              static_cast<char>(0x80 + ((c >> 6) & 63)), static_cast<char>(0x80 + (c & 63))};
    }
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint32_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      put(0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00u));
    } else {
      put(u);
    }
  }
  return out;
}

void CheckUtf16(const std::uint8_t* data, std::size_t size) {
  std::vector<char16_t> units;
  for (std::size_t i = 0; i + 2 <= size; i += 2) units.push_back(static_cast<char16_t>(data[i] << 8 | data[i + 1]));
  const std::string want = ReferenceWtf8(units);

  // The code points, pairs joined, as the Windows conversion reads them.
  std::vector<char32_t> points;
  std::vector<bool> lone;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    points.push_back(c);
    lone.push_back(IsSurrogate(c));
  }
  std::string text;
  for (const char32_t c : points) AppendUtf8(c, text);
  Check(text == want, "AppendUtf8 writes other WTF-8 than the encoding's definition");

  std::vector<char16_t> back;
  for (const char32_t c : DecodeAll(text, true)) {
    Check(c != kNotUtf8, "WTF-8 not read back with surrogates allowed");
    if (c >= 0x10000) {
      back.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      back.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      back.push_back(static_cast<char16_t>(c));
    }
  }
  Check(back == units, "WTF-8 does not round-trip the UTF-16 units");

  std::vector<char32_t> strict;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (lone[i]) {
      strict.insert(strict.end(), 3, kNotUtf8);
    } else {
      strict.push_back(points[i]);
    }
  }
  Check(DecodeAll(text, false) == strict, "strict decoding of WTF-8 is not the scalars with lone surrogates refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0] % 3;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (mode) {
    case 0: CheckBytes(rest, rest.size() * data[1] / 255); break;
    case 1: CheckCodePoints(data + 1, size - 1); break;
    default: CheckUtf16(data + 1, size - 1);
  }
  return 0;
}
