// Line processing: the single consumer of the line stream, chosen by mode.
#ifndef LINEFUNNEL_PROCESSOR_PROCESSOR_H_
#define LINEFUNNEL_PROCESSOR_PROCESSOR_H_

#include <string_view>

#include "utils/line_stream.h"

namespace processor {

inline constexpr std::string_view kInvalidModeMessage =
    "Invalid mode selected. Choose from: filter | wordcount | apicall | retryapi";

// Runs the consumer that `mode` names (matched byte for byte) until the
// stream is closed and drained. An unknown mode is reported at once and
// nothing is received.
void ProcessLines(LineStream& linesCh, std::string_view mode, std::string_view keyword);

// Prints "Filtered: <line>" for every line holding `keyword` as a whole word,
// ignoring case.
void FilterLines(LineStream& linesCh, std::string_view keyword);

// Prints "Total Word Count: <n>" once the stream has ended.
void WordCount(LineStream& linesCh);

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_PROCESSOR_H_
