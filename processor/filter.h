// The filter mode.
#ifndef LINEFUNNEL_PROCESSOR_FILTER_H_
#define LINEFUNNEL_PROCESSOR_FILTER_H_

#include <string_view>

#include "utils/line_stream.h"

namespace processor {

// Prints "Filtered: <line>" for every line holding `keyword` as a whole word,
// ignoring case.
void FilterLines(utils::LineStream& linesCh, std::string_view keyword);

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_FILTER_H_
