// The Unicode simple lower-case mapping of the text rules: utf8proc 2.8's
// (Unicode 15.0) on every build. Builds with libutf8proc ask it; the Windows
// build, which has none, looks the mapping up in a table generated at build
// time from the host's libutf8proc (scripts/gen_lower_case_table.cpp).
#ifndef LINEFUNNEL_PROCESSOR_CASE_MAPPING_H_
#define LINEFUNNEL_PROCESSOR_CASE_MAPPING_H_

namespace processor {

// The simple lower-case mapping of the code point `c`; `c` itself when it
// has none. REQUIRES: c <= 0x10FFFF.
char32_t SimpleLowerCase(char32_t c);

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_CASE_MAPPING_H_
