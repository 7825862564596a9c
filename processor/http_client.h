// The HTTPS client of the posting modes, one for the whole run so that one
// connection serves line after line. Two backends behind this one interface:
// libcurl (http_client_curl.cpp, Linux) and WinHTTP (http_client_winhttp.cpp,
// Windows: the system's TLS and trust store). Each makes single exchanges;
// redirects.h follows redirects around them for both.
#ifndef LINEFUNNEL_PROCESSOR_HTTP_CLIENT_H_
#define LINEFUNNEL_PROCESSOR_HTTP_CLIENT_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace processor {

// Where every line is posted.
inline constexpr std::string_view kSubmissionEndpoint = "https://httpbin.org/post";

struct HttpSettings {
  std::string url = std::string(kSubmissionEndpoint);
  long connectTimeoutSeconds = 30;
  long tlsHandshakeTimeoutSeconds = 10;
  // A request during which nothing at all arrives for this long fails, so
  // an unattended run never hangs on a silent server; a slow reply that
  // keeps sending is never cut.
  long silenceTimeoutSeconds = 120;
};

struct PostResult {
  bool replied = false;  // a status line and headers came back
  long status = 0;
  std::string error;  // when !replied: Post "URL": cause
};

// Where the reply goes as it arrives, so that no body is ever held whole.
// `start` is called once the reply's status line and headers are in (exactly
// when the result is `replied`), then `body` with each piece of its body, as
// received and decoded when compressed; a body cut short ends early. Bodies
// of redirects that are followed go nowhere.
struct ReplySink {
  std::function<void()> start;
  std::function<void(std::string_view piece)> body;
};

class HttpClient {
 public:
  // Proxies come from HTTPS_PROXY / https_proxy and NO_PROXY / no_proxy;
  // the trust store is the platform's, or with libcurl SSL_CERT_FILE /
  // SSL_CERT_DIR (WinHTTP trusts the Windows store alone).
  explicit HttpClient(HttpSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Posts `body` as text/plain and passes the reply to `sink` as it arrives;
  // returns once it has all come. Redirects are followed only to https://
  // URLs, at most 10 in a row.
  PostResult Post(std::string_view body, const ReplySink& sink);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_HTTP_CLIENT_H_
