// The posting modes: every line is posted to the submission endpoint and the
// reply printed, one line at a time.
#ifndef LINEFUNNEL_PROCESSOR_APICALL_H_
#define LINEFUNNEL_PROCESSOR_APICALL_H_

#include <functional>

#include "processor/http_client.h"
#include "utils/line_stream.h"

namespace processor {

// Prints "API Response: <body>" for a line that got a reply.
void PrintReply(const PostResult& reply);

// Posts each line once: "API Response: <body>" or "API Request Failed: <error>".
void APICall(LineStream& linesCh, const HttpSettings& settings = {});

// Pauses between attempts; a parameter so tests need not sleep.
using WaitSeconds = std::function<void(int seconds)>;
void SleepSeconds(int seconds);

// Gives each line up to three attempts, waiting 2, 4 and 8 seconds after the
// failed ones, and reports a line that never got through.
void RetryableAPICall(LineStream& linesCh, const HttpSettings& settings = {},
                      const WaitSeconds& wait = SleepSeconds);

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_APICALL_H_
