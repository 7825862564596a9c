// How a fuzz target reports a broken property: the target's name, what
// broke and the texts involved, every byte outside printable ASCII shown as
// \xHH; then it aborts, which libFuzzer keeps as a finding.
#ifndef LINEFUNNEL_FUZZ_CHECK_H_
#define LINEFUNNEL_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

namespace fuzz {

inline void Check(bool ok, const char* target, const char* what, std::initializer_list<std::string_view> texts) {
  if (ok) return;
  std::fprintf(stderr, "%s: %s\n", target, what);
  for (const std::string_view text : texts) {
    std::fprintf(stderr, "\"");
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= ' ' && byte < 0x7f && byte != '\\') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", byte);
      }
    }
    std::fprintf(stderr, "\"\n");
  }
  std::abort();
}

}  // namespace fuzz

#endif  // LINEFUNNEL_FUZZ_CHECK_H_
