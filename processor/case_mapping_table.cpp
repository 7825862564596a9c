// The lower-case mapping looked up in the table generated from libutf8proc at
// build time, for the build that has no libutf8proc (Windows).
#include <algorithm>
#include <iterator>

#include "processor/case_mapping.h"

namespace processor {
namespace {

struct LowerCasePair {
  char32_t from;
  char32_t to;
};

// Every code point whose mapping differs from itself, in ascending order.
constexpr LowerCasePair kLowerCase[] = {
#include "lower_case_table.inc"
};

}  // namespace

char32_t SimpleLowerCase(char32_t c) {
  const auto* it = std::lower_bound(std::begin(kLowerCase), std::end(kLowerCase), c,
                                    [](const LowerCasePair& pair, char32_t key) { return pair.from < key; });
  return it != std::end(kLowerCase) && it->from == c ? it->to : c;
}

}  // namespace processor
