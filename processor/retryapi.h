// The retryapi mode: the apicall mode with retries for a line whose request
// got no reply.
#ifndef LINEFUNNEL_PROCESSOR_RETRYAPI_H_
#define LINEFUNNEL_PROCESSOR_RETRYAPI_H_

#include <functional>

#include "processor/http_client.h"
#include "utils/line_stream.h"

namespace processor {

// Pauses between attempts; a parameter so tests need not sleep.
using WaitSeconds = std::function<void(int seconds)>;
void SleepSeconds(int seconds);

// Gives each line up to three attempts, waiting 2, 4 and 8 seconds after the
// failed ones, and reports a line that never got through.
void RetryableAPICall(utils::LineStream& linesCh, const HttpSettings& settings = {},
                      const WaitSeconds& wait = SleepSeconds);

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_RETRYAPI_H_
