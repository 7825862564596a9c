#include "processor/post_failure.h"

#include "processor/password_mask.h"

namespace processor {
namespace {

// `text` with its control characters written as C escapes (\n, \r, \t,
// else \xHH), so that a message is one line and sends the terminal nothing
// but text.
std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= ' ' && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

}  // namespace

std::string SilenceTimeout(long seconds) {
  return "timed out: nothing received for " + std::to_string(seconds) + " seconds";
}

std::string PostFailure(std::string_view url, std::string_view cause) {
  // Masked before escaping, so the mask sees the password as it was typed.
  return EscapeControls(MaskPasswords("Post \"" + std::string(url) + "\": " + std::string(cause)));
}

}  // namespace processor
