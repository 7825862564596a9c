// What the posting modes (apicall, retryapi) share: posting one line and
// printing the reply as it arrives.
#ifndef LINEFUNNEL_PROCESSOR_POSTING_H_
#define LINEFUNNEL_PROCESSOR_POSTING_H_

#include <string_view>

#include "processor/http_client.h"

namespace processor {

// Posts `line` and prints "API Response: <body>" as the reply streams in, as
// one console message; prints nothing for a request without a reply.
PostResult PostAndPrintReply(HttpClient& client, std::string_view line);

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_POSTING_H_
