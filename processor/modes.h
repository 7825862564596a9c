// The processing modes by name: the one list that the command-line reader's
// usage text, the dispatcher and its invalid-mode message all draw on. It
// depends on nothing, so the command-line reader learns the names without
// the consumers (and their HTTP client).
#ifndef LINEFUNNEL_PROCESSOR_MODES_H_
#define LINEFUNNEL_PROCESSOR_MODES_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace processor {

enum class Mode { kFilter, kWordCount, kApiCall, kRetryApi };

struct ModeName {
  std::string_view name;
  Mode mode;
};

// Every mode with the name that chooses it, in the order the texts list them.
inline constexpr std::array<ModeName, 4> kModeNames = {{
    {"filter", Mode::kFilter},
    {"wordcount", Mode::kWordCount},
    {"apicall", Mode::kApiCall},
    {"retryapi", Mode::kRetryApi},
}};

// The mode `name` chooses, matched byte for byte; none for any other name.
constexpr std::optional<Mode> FindMode(std::string_view name) {
  for (const ModeName& row : kModeNames) {
    if (row.name == name) return row.mode;
  }
  return std::nullopt;
}

// Whether `mode` posts each line (apicall, retryapi).
constexpr bool PostsLines(Mode mode) { return mode == Mode::kApiCall || mode == Mode::kRetryApi; }

inline constexpr std::string_view kModeSeparator = " | ";

constexpr std::size_t ModeListSize() {
  std::size_t size = kModeSeparator.size() * (kModeNames.size() - 1);
  for (const ModeName& row : kModeNames) size += row.name.size();
  return size;
}

// A text fixed at compile time, held by value so that it can be a constant.
template <std::size_t Size>
struct FixedText {
  std::array<char, Size> bytes{};
  constexpr std::string_view view() const { return std::string_view(bytes.data(), Size); }
};

// `prefix` followed by every mode name, joined by " | ": the texts that name
// the modes are built with it, so none can list them differently.
template <std::size_t PrefixSize>
constexpr FixedText<PrefixSize - 1 + ModeListSize()> WithModeList(const char (&prefix)[PrefixSize]) {
  FixedText<PrefixSize - 1 + ModeListSize()> text;
  std::size_t at = 0;
  auto append = [&](std::string_view part) {
    for (char c : part) text.bytes[at++] = c;
  };
  append(std::string_view(prefix, PrefixSize - 1));
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    if (i > 0) append(kModeSeparator);
    append(kModeNames[i].name);
  }
  return text;
}

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_MODES_H_
