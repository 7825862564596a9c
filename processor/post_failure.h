// How a post that got no reply is reported: the causes both HTTPS backends
// give for the same failures, and the message (`PostResult::error`) that
// carries a cause. Pure text work, tested on every platform.
#ifndef LINEFUNNEL_PROCESSOR_POST_FAILURE_H_
#define LINEFUNNEL_PROCESSOR_POST_FAILURE_H_

#include <string>
#include <string_view>

namespace processor {

// A request whose connection dropped after it went out (never sent again,
// which could post the line twice), a TLS handshake over its limit, and a
// request during which nothing arrived for `seconds`.
inline constexpr std::string_view kNotSentAgain =
    "connection closed after the request was sent, before any reply (not sent again)";
inline constexpr std::string_view kHandshakeTimeout = "TLS handshake timeout";
std::string SilenceTimeout(long seconds);

// The message of a failed post, `Post "URL": cause`, with every password it
// quotes masked and its control characters escaped (\n, \r, \t, else \xHH),
// so that it is one line whatever outside text the cause quotes.
std::string PostFailure(std::string_view url, std::string_view cause);

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_POST_FAILURE_H_
