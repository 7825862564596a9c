// Any bytes: the filter's decision for every line and the word count must
// equal the plain per-code-point model's, with the AVX2 search (where the
// processor has it) and with the baseline one.
//
// Input: the first byte's low five bits give the keyword's length; the
// keyword follows, and the rest is the text, as many lines as it holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "processor/text_rules.h"
#include "tests/reference.h"
#include "utils/cpu.h"

namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "text rules: %s\n", what);
  std::abort();
}

std::vector<std::pair<std::size_t, std::size_t>> Places(std::string_view text,
                                                        const std::vector<std::string_view>& views) {
  std::vector<std::pair<std::size_t, std::size_t>> places;
  for (std::string_view v : views) places.emplace_back(static_cast<std::size_t>(v.data() - text.data()), v.size());
  return places;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view keyword = input.substr(0, data[0] & 31);
  const std::string_view text = input.substr(keyword.size());

  const std::int64_t words = static_cast<std::int64_t>(test_util::RefWords(text).size());
  Check(processor::LowerCase(text) == test_util::RefLowerCase(text), "LowerCase");
  const std::string loweredKeyword = processor::LowerCase(keyword);

  const std::vector<std::string_view> lines = test_util::ReferenceLines(text);
  std::vector<bool> lineMatches;
  std::vector<std::string_view> want;
  for (std::string_view line : lines) {
    lineMatches.push_back(test_util::RefKeywordMatches(line, keyword));
    if (lineMatches.back()) want.push_back(line);
  }
  for (const bool avx2 : {true, false}) {
    utils::cpu::AllowAvx2(avx2);
    Check(processor::CountWords(text) == words, "CountWords");
    const processor::KeywordMatcher matcher(keyword);
    std::vector<std::string_view> got;
    matcher.FindMatches(text, got);
    Check(Places(text, got) == Places(text, want), "FindMatches");
    for (std::size_t i = 0; i < lines.size(); ++i) {
      Check(matcher.Matches(lines[i]) == lineMatches[i], "Matches");
      Check(processor::HasWord(lines[i], loweredKeyword) == test_util::RefHasWord(lines[i], loweredKeyword),
            "HasWord");
    }
  }
  utils::cpu::AllowAvx2(true);
  return 0;
}
