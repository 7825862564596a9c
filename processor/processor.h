// Line processing: the single consumer of the line stream, chosen by mode.
#ifndef LINEFUNNEL_PROCESSOR_PROCESSOR_H_
#define LINEFUNNEL_PROCESSOR_PROCESSOR_H_

#include <string_view>

#include "processor/modes.h"
#include "utils/line_stream.h"

namespace processor {

inline constexpr auto kInvalidModeText = WithModeList("Invalid mode selected. Choose from: ");
inline constexpr std::string_view kInvalidModeMessage = kInvalidModeText.view();

// Runs the consumer of the mode that `mode` names (see FindMode) until the
// stream is closed and drained. An unknown mode is reported at once and
// nothing is received.
void ProcessLines(utils::LineStream& linesCh, std::string_view mode, std::string_view keyword);

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_PROCESSOR_H_
