// The apicall mode: every line is posted once to the submission endpoint and
// the reply printed, one line at a time.
#ifndef LINEFUNNEL_PROCESSOR_APICALL_H_
#define LINEFUNNEL_PROCESSOR_APICALL_H_

#include "processor/http_client.h"
#include "utils/line_stream.h"

namespace processor {

// Posts each line once: "API Response: <body>" or "API Request Failed: <error>".
void APICall(utils::LineStream& linesCh, const HttpSettings& settings = {});

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_APICALL_H_
