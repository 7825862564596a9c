// What the HTTPS backends (libcurl, WinHTTP) share: the proxy settings and
// how the program reads them, the redirect rules, and the failure message.
// Pure text work, so it is tested on every platform.
#ifndef LINEFUNNEL_PROCESSOR_HTTP_COMMON_H_
#define LINEFUNNEL_PROCESSOR_HTTP_COMMON_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace processor {

// The first of `names` that is set to a non-empty value, or "".
std::string FirstSetVariable(std::initializer_list<const char*> names);

// The proxy settings of the environment: HTTPS_PROXY before https_proxy,
// NO_PROXY before no_proxy. ALL_PROXY is no proxy setting here.
struct ProxyEnvironment {
  std::string proxy;    // "" for none
  std::string noProxy;  // "" for none
};
ProxyEnvironment ReadProxyEnvironment();

// A proxy given as libcurl takes it: [scheme://][user[:password]@]host[:port],
// where only an http:// proxy (or no scheme) is spoken to; the port defaults
// to 1080 as libcurl's does. User and password are percent-decoded.
struct ProxyAddress {
  std::string host;  // without brackets for an IPv6 address
  int port = 1080;
  std::string user, password;
  std::string error;  // when the text is no such proxy; may quote it, password and all
  // "host:port" (brackets kept for IPv6), as WinHTTP wants a named proxy.
  std::string HostPort() const;
};
ProxyAddress ParseProxy(std::string_view proxy);

// Whether `host` is excluded from the proxy by `noProxy` as libcurl reads it:
// names separated by commas (or spaces), each matching itself and the names
// below it ("example.com" and ".example.com" both match "a.example.com"), and
// "*" alone matching all. Case is ignored; a trailing dot is no part of a name.
bool BypassesProxy(std::string_view noProxy, std::string_view host);

// The scheme of an absolute URL, in lower case; "" when it has none.
std::string SchemeOf(std::string_view url);

// Redirects followed in a row before a request fails.
inline constexpr int kMaxRedirects = 10;

// The statuses whose Location is followed.
bool IsFollowedRedirect(long status);

// As libcurl does by default: 307 and 308 post the body again, 301, 302 and
// 303 turn the request into a GET without it.
inline bool RedirectKeepsPost(long status) { return status == 307 || status == 308; }

// Why the redirect to `target` (absolute) after `followed` redirects must not
// be followed, or "" when it may: only https:// URLs, at most kMaxRedirects.
std::string RedirectRefusal(std::string_view target, int followed);

// `reference` (a Location value) resolved against the absolute URL `base`:
// as RFC 3986 resolves a reference, dot segments included.
std::string ResolveReference(std::string_view base, std::string_view reference);

// Causes both backends give for the same failures: a request whose
// connection dropped after it went out (never sent again, which could post
// the line twice), a TLS handshake over its limit, and a request during
// which nothing arrived for `seconds`.
inline constexpr std::string_view kNotSentAgain =
    "connection closed after the request was sent, before any reply (not sent again)";
inline constexpr std::string_view kHandshakeTimeout = "TLS handshake timeout";
std::string SilenceTimeout(long seconds);

// The message of a failed post, `Post "URL": cause`, with every password it
// quotes masked and its control characters escaped (\n, \r, \t, else \xHH),
// so that it is one line whatever outside text the cause quotes.
std::string PostFailure(std::string_view url, std::string_view cause);

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_HTTP_COMMON_H_
