// The WinHTTP backend: the system's own HTTPS client, so TLS and the trust
// store are Windows's. Synchronous calls; WinHTTP keeps the connection alive
// between posts. UTF-8 inside, UTF-16 at every WinHTTP call.
#include "processor/http_client.h"

// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <string>
#include <vector>

#include "processor/post_failure.h"
#include "processor/proxy_settings.h"
#include "processor/redirects.h"
#include "utils/platform_windows.h"

namespace processor {

using utils::platform::ToUtf8;
using utils::platform::ToWide;

namespace {

// Newer than mingw-w64 10's winhttp.h; Windows 10 2004 and later take it on a
// session. Same layout as mstcpip.h's tcp_keepalive.
constexpr DWORD kOptionTcpKeepAlive = 152;
struct TcpKeepAlive {
  ULONG onOff;
  ULONG keepAliveTimeMs;
  ULONG keepAliveIntervalMs;
};

// A silent peer is noticed after 30 s idle plus a few probes, as with libcurl.
constexpr ULONG kKeepAliveMs = 30 * 1000;

// Reply bodies are passed on in pieces of at most this size.
constexpr DWORD kReadSize = 64 * 1024;

// The system's text for `code` (WinHTTP's own codes live in winhttp.dll),
// with the code, for the cause of a failed post.
std::string ErrorText(DWORD code) {
  const bool winHttpCode = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
  std::string text = utils::platform::SystemMessage(code, winHttpCode ? GetModuleHandleW(L"winhttp.dll") : nullptr);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  const std::string number = (winHttpCode ? "WinHTTP error " : "error ") + std::to_string(code);
  return text.empty() ? number : text + " (" + number + ")";
}

// What the status callback learns of the request under way.
struct Progress {
  bool connected = false;    // a TCP connection (to the server or the proxy) is up
  bool requestSent = false;  // the request went out, on whatever connection
  DWORD replyBytes = 0;      // of the reply's status line and headers, as read so far
  bool resendRefused = false;
  DWORD secureFailure = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused certificate
  HINTERNET request = nullptr;
  bool requestClosed = false;  // closed by the callback to stop a resend
};

// Called by WinHTTP on the thread making the call, synchronous calls included.
void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, void* info, DWORD infoLength) {
  auto* progress = reinterpret_cast<Progress*>(context);
  if (progress == nullptr || handle != progress->request) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      progress->connected = true;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      // WinHTTP sends a request again by itself when a reused connection
      // turns out dead, which would post a line twice: once the request has
      // gone out, closing its handle is the only way to stop that.
      if (progress->requestSent && !progress->requestClosed) {
        progress->resendRefused = true;
        progress->requestClosed = true;
        WinHttpCloseHandle(handle);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
      progress->requestSent = true;
      break;
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
      if (info != nullptr && infoLength >= sizeof(DWORD)) progress->replyBytes += *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && infoLength >= sizeof(DWORD)) progress->secureFailure = *static_cast<DWORD*>(info);
      break;
    default:
      break;
  }
}

// The certificate problems the callback reports, in words.
std::string SecureFailureText(DWORD flags) {
  std::string text;
  const auto add = [&](DWORD flag, const char* words) {
    if ((flags & flag) == 0) return;
    text += text.empty() ? "" : ", ";
    text += words;
  };
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "certificate not issued by a trusted authority");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate does not name the host");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate expired or not yet valid");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "certificate revocation could not be checked");
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid certificate");
  add(WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "TLS error");
  return text;
}

// A WinHTTP handle, closed when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void Reset(HINTERNET h = nullptr) {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
    h_ = h;
  }
  // Gives the handle up without closing it (the callback closed it).
  void Release() { h_ = nullptr; }
  HINTERNET get() const { return h_; }

 private:
  HINTERNET h_ = nullptr;
};

// An https:// URL taken apart for WinHttpConnect and WinHttpOpenRequest.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;
  std::string error;  // the cause, when the URL is none WinHTTP can post to
};

Target CrackUrl(const std::string& url) {
  Target target;
  const std::wstring wide = ToWide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    target.error = "malformed URL: " + ErrorText(GetLastError());
    return target;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) {
    target.error = "Protocol \"" + SchemeOf(url) + "\" not supported: only https:// URLs are posted to";
    return target;
  }
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The fragment is no part of a request.
  const std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  target.pathAndQuery += extra.substr(0, extra.find(L'#'));
  if (target.pathAndQuery.empty()) target.pathAndQuery = L"/";
  return target;
}

// The values of a header of the reply, in order: a header given more than
// once is read in turns, `at` moving on to the next.
std::vector<std::string> QueryHeaders(HINTERNET request, DWORD query) {
  std::vector<std::string> values;
  for (DWORD index = 0; index < 64;) {
    DWORD size = 0, at = index;
    if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, &at)) {
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;  // no more of them
      std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
      at = index;
      if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, &at)) break;
      value.resize(size / sizeof(wchar_t));
      values.push_back(ToUtf8(value));
    } else {
      values.emplace_back();  // given empty
    }
    if (at <= index) break;
    index = at;
  }
  return values;
}

bool SetDword(HINTERNET handle, DWORD option, DWORD value) {
  return WinHttpSetOption(handle, option, &value, sizeof value);
}

}  // namespace

struct HttpClient::State {
  HttpSettings settings;
  std::string setupError;  // a cause every post fails with
  ProxyEnvironment proxyEnvironment;
  ProxyAddress proxy;
  // One session straight to the servers and one through the proxy, each
  // opened when first needed: WinHTTP takes the proxy per session (wine
  // ignores it set on a request), and NO_PROXY is matched here, not by
  // WinHTTP's own bypass list.
  Handle direct, proxied;
  // The connection handle of the last host posted to; WinHTTP pools the
  // connections themselves by host and port within the session.
  Handle connection;
  std::wstring connectionHost;
  INTERNET_PORT connectionPort = 0;
  bool connectionViaProxy = false;
  Progress progress;

  HINTERNET Session(bool viaProxy) {
    Handle& session = viaProxy ? proxied : direct;
    if (session.get() != nullptr) return session.get();
    // WinHTTP wants a named proxy as host:port, without a scheme.
    const std::wstring name = ToWide(proxy.HostPort());
    session.Reset(viaProxy ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, name.c_str(),
                                         WINHTTP_NO_PROXY_BYPASS, 0)
                           : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.get() == nullptr) return nullptr;
    WinHttpSetStatusCallback(session.get(), &OnStatus,
                             WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                 WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                             0);
    // Each may be refused by an older system (and by wine); then it goes without.
    SetDword(session.get(), WINHTTP_OPTION_DECOMPRESSION, WINHTTP_DECOMPRESSION_FLAG_ALL);
    TcpKeepAlive keepAlive{1, kKeepAliveMs, kKeepAliveMs};
    WinHttpSetOption(session.get(), kOptionTcpKeepAlive, &keepAlive, sizeof keepAlive);
    return session.get();
  }

  // Where a request was when a WinHTTP call failed.
  enum class Phase {
    kSending,        // connecting, the TLS handshake, the request's head
    kAwaitingReply,  // the body going out, then the reply's head awaited
    kReading,        // the reply's body
  };

  // The cause of the failure of the last WinHTTP call, in `phase`.
  std::string FailureCause(DWORD code, Phase phase) const {
    if (progress.resendRefused || (code == ERROR_WINHTTP_RESEND_REQUEST && progress.requestSent)) {
      return std::string(kNotSentAgain);
    }
    // A connection closed before a byte of the reply reads as an invalid
    // reply (wine) or a connection error: the same end libcurl reports.
    const bool closed = code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE || code == ERROR_WINHTTP_CONNECTION_ERROR;
    if (closed && phase == Phase::kAwaitingReply && progress.requestSent && progress.replyBytes == 0) {
      return std::string(kNotSentAgain);
    }
    const bool sending = phase == Phase::kSending;
    // Wine passes the socket's own code on.
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) {
      if (sending && !progress.connected) {
        return "Connection timed out after " + std::to_string(settings.connectTimeoutSeconds) + " seconds";
      }
      if (sending && !progress.requestSent) return std::string(kHandshakeTimeout);
      return SilenceTimeout(settings.silenceTimeoutSeconds);
    }
    const std::string certificate = SecureFailureText(progress.secureFailure);
    return certificate.empty() ? ErrorText(code) : ErrorText(code) + ": " + certificate;
  }

  // One request and its reply, as Exchange (redirects.h) describes them.
  std::string Send(const Request& outgoing, const ExchangeSink& reply) {
    const Target target = CrackUrl(outgoing.url);
    if (!target.error.empty()) return target.error;
    // The proxy is chosen per host, as NO_PROXY says, so a redirect to
    // another host gets its own choice.
    const bool viaProxy = !proxy.host.empty() && !BypassesProxy(proxyEnvironment.noProxy, ToUtf8(target.host));
    HINTERNET session = Session(viaProxy);
    if (session == nullptr) return ErrorText(GetLastError());
    if (connection.get() == nullptr || target.host != connectionHost || target.port != connectionPort ||
        viaProxy != connectionViaProxy) {
      connection.Reset(WinHttpConnect(session, target.host.c_str(), target.port, 0));
      connectionViaProxy = viaProxy;
      connectionHost = target.host;
      connectionPort = target.port;
      if (connection.get() == nullptr) return ErrorText(GetLastError());
    }
    const bool posting = outgoing.post;
    const std::string_view body = outgoing.body;
    Handle request(WinHttpOpenRequest(connection.get(), posting ? L"POST" : L"GET", target.pathAndQuery.c_str(),
                                      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (request.get() == nullptr) return ErrorText(GetLastError());
    progress = Progress{};
    progress.request = request.get();
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&progress);
    WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);

    // Redirects are followed by PostFollowingRedirects, to https:// alone;
    // cookies are no part of posting.
    SetDword(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES);
    // Accepted on a request only (wine speaks HTTP/1.1 regardless); refusal is no failure.
    SetDword(request.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, WINHTTP_PROTOCOL_FLAG_HTTP2);

    if (viaProxy && !proxy.user.empty()) {
      const std::wstring user = ToWide(proxy.user), password = ToWide(proxy.password);
      WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(user.c_str()),
                       static_cast<DWORD>(user.size()));
      WinHttpSetOption(request.get(), WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(password.c_str()),
                       static_cast<DWORD>(password.size()));
    }

    // WinHTTP has no limit of its own for the TLS handshake; it reads the
    // handshake (and a proxy's answer to CONNECT) with the receive timeout,
    // so that is the handshake limit until the request is out, and the
    // silence limit after. Name resolution counts as part of connecting.
    const int connectMs = static_cast<int>(settings.connectTimeoutSeconds * 1000);
    const int silenceMs = static_cast<int>(settings.silenceTimeoutSeconds * 1000);
    WinHttpSetTimeouts(request.get(), connectMs, connectMs, silenceMs,
                       static_cast<int>(settings.tlsHandshakeTimeoutSeconds * 1000));

    // The body goes out through WinHttpWriteData, which WinHTTP does not keep:
    // it cannot post it a second time by itself.
    const wchar_t* headers = posting ? L"Content-Type: text/plain\r\n" : WINHTTP_NO_ADDITIONAL_HEADERS;
    const DWORD length = posting ? static_cast<DWORD>(body.size()) : 0;
    bool ok = WinHttpSendRequest(request.get(), headers, DWORD(-1), WINHTTP_NO_REQUEST_DATA, 0, length, 0);
    const auto failed = [&](Phase phase) {
      const std::string cause = FailureCause(GetLastError(), phase);
      if (progress.requestClosed) request.Release();
      return cause;
    };
    if (!ok) return failed(Phase::kSending);
    for (std::size_t sent = 0; posting && sent < body.size();) {
      const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(body.size() - sent, 1 << 20));
      DWORD written = 0;
      if (!WinHttpWriteData(request.get(), body.data() + sent, piece, &written)) return failed(Phase::kAwaitingReply);
      sent += written;
    }
    SetDword(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, static_cast<DWORD>(silenceMs));
    SetDword(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(silenceMs));
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return failed(Phase::kAwaitingReply);

    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    if (reply.head) reply.head(static_cast<long>(status), QueryHeaders(request.get(), WINHTTP_QUERY_LOCATION));

    // Read to the end, so that the connection can serve the next post.
    std::vector<char> buffer(kReadSize);
    for (DWORD read = 0;;) {
      if (!WinHttpReadData(request.get(), buffer.data(), kReadSize, &read)) return failed(Phase::kReading);
      if (read == 0) break;
      if (reply.body) reply.body(std::string_view(buffer.data(), read));
    }
    if (progress.requestClosed) request.Release();
    return "";
  }
};

HttpClient::HttpClient(HttpSettings settings) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.settings = std::move(settings);
  // The program reads the proxy settings itself; WinHTTP would read none of them.
  s.proxyEnvironment = ReadProxyEnvironment();
  if (!s.proxyEnvironment.proxy.empty()) {
    s.proxy = ParseProxy(s.proxyEnvironment.proxy);
    s.setupError = s.proxy.error;
  }
}

HttpClient::~HttpClient() = default;

PostResult HttpClient::Post(std::string_view body, const ReplySink& sink) {
  State& s = *state_;
  if (!s.setupError.empty()) {
    PostResult result;
    result.error = PostFailure(s.settings.url, s.setupError);
    return result;
  }
  return PostFollowingRedirects(s.settings.url, body, sink, [&s](const Request& request, const ExchangeSink& reply) {
    return s.Send(request, reply);
  });
}

}  // namespace processor
