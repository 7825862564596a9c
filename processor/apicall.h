// The posting modes: every line is posted to the submission endpoint and the
// reply printed, one line at a time.
#ifndef LINEFUNNEL_PROCESSOR_APICALL_H_
#define LINEFUNNEL_PROCESSOR_APICALL_H_

#include <functional>
#include <string_view>

#include "processor/http_client.h"
#include "utils/line_stream.h"

namespace processor {

// Posts `line` and prints "API Response: <body>" as the reply streams in, as
// one console message; prints nothing for a request without a reply.
PostResult PostAndPrintReply(HttpClient& client, std::string_view line);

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
