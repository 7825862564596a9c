/*
 * Maps one code point to lower case, either by binary search in a sorted table or by asking
 * utf8proc, as LINEFUNNEL_LOWER_CASE_TABLE selects at compile time.
 */
#include "processor/case_mapping.h"

#if LINEFUNNEL_LOWER_CASE_TABLE
#include <algorithm>
#include <iterator>
#else
#include <utf8proc.h>
#endif

namespace processor {

#if LINEFUNNEL_LOWER_CASE_TABLE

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
  // A code point missing from the table lands on the next larger entry or the end; both mean it
  // maps to itself.
  return it != std::end(kLowerCase) && it->from == c ? it->to : c;
}

#else

char32_t SimpleLowerCase(char32_t c) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

#endif

}  // namespace processor
