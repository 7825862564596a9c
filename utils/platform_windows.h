// The Windows platform layer's own helpers, for the code built for Windows
// alone (the WinHTTP backend, the Windows test helpers).
#ifndef LINEFUNNEL_UTILS_PLATFORM_WINDOWS_H_
#define LINEFUNNEL_UTILS_PLATFORM_WINDOWS_H_

#include <string>
#include <string_view>

#include "utils/platform.h"

namespace utils::platform {

// UTF-8 to UTF-16 for the wide-character Windows calls; a lone surrogate
// encoded as WTF-8 passes (unless `strict`), so every name found can be
// named again. Other ill-formed bytes become U+FFFD.
std::wstring ToWide(std::string_view text, bool strict = false);
// UTF-16 to UTF-8; a lone surrogate keeps its three-byte form (WTF-8).
std::string ToUtf8(std::wstring_view text);
// The system's text for the error `code`, looked up in `module` (an HMODULE)
// first when given, without the line break it ends with; "" when it has none.
std::string SystemMessage(unsigned long code, void* module = nullptr);

}  // namespace utils::platform

#endif  // LINEFUNNEL_UTILS_PLATFORM_WINDOWS_H_
