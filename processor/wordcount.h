// The wordcount mode.
#ifndef LINEFUNNEL_PROCESSOR_WORDCOUNT_H_
#define LINEFUNNEL_PROCESSOR_WORDCOUNT_H_

#include "utils/line_stream.h"

namespace processor {

// Prints "Total Word Count: <n>" once the stream has ended.
void WordCount(utils::LineStream& linesCh);

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_WORDCOUNT_H_
