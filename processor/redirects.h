// Redirects of a post: where a Location leads, which targets are refused,
// and the one loop that follows them for both HTTPS backends around the
// backend's single exchange (one request and its reply). No network of its
// own, so it is tested on every platform.
#ifndef LINEFUNNEL_PROCESSOR_REDIRECTS_H_
#define LINEFUNNEL_PROCESSOR_REDIRECTS_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "processor/http_client.h"

namespace processor {

// The scheme of an absolute URL, in lower case; "" when it has none.
std::string SchemeOf(std::string_view url);

// `reference` (a Location value) resolved against the absolute URL `base`:
// as RFC 3986 resolves a reference, dot segments included.
std::string ResolveReference(std::string_view base, std::string_view reference);

// Redirects followed in a row before a request fails.
inline constexpr int kMaxRedirects = 10;

// Why the redirect to `target` (absolute) after `followed` redirects must not
// be followed, or "" when it may: only https:// URLs, at most kMaxRedirects.
std::string RedirectRefusal(std::string_view target, int followed);

// One request of a post as a backend sends it.
struct Request {
  std::string url;
  bool post = true;       // a POST of `body`, else a GET without a body
  std::string_view body;  // empty for a GET
};

// Where a backend's exchange passes the reply as it arrives: `head` once the
// final reply's status line and headers are in (an interim 1xx reply is
// none), with the values of its Location headers in order (none without
// one); then `body` with each piece of its body, as received and decoded
// when compressed.
struct ExchangeSink {
  std::function<void(long status, const std::vector<std::string>& locations)> head;
  std::function<void(std::string_view piece)> body;
};

// A backend's single exchange: sends `request` once (never again by itself)
// and passes its reply to `sink`. Returns "" once the reply has all come,
// else the cause of the failure: before `head`, the request got no reply;
// after it, the body was cut short.
using Exchange = std::function<std::string(const Request& request, const ExchangeSink& sink)>;

// Posts `body` to `url` through `exchange` and follows the redirects among
// the replies: 301, 302, 303, 307 and 308 with a Location (the first that is
// not blank, as libcurl takes it), resolved against the URL just requested.
// As libcurl does by default, 307 and 308 post the body again, the others
// fetch the target with a GET. Only https:// targets are followed, at most
// kMaxRedirects in a row. The bodies of followed redirects go nowhere; the
// reply that is not followed goes to `sink`, as HttpClient::Post promises. A
// failure's message quotes `url`, whichever request failed.
PostResult PostFollowingRedirects(std::string_view url, std::string_view body, const ReplySink& sink,
                                  const Exchange& exchange);

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_REDIRECTS_H_
