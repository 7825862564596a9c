#include "processor/http_client.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "processor/curl_library.h"
#include "processor/post_failure.h"
#include "processor/proxy_settings.h"
#include "processor/redirects.h"

namespace processor {
namespace {

// Whether `line` starts with `prefix`, ignoring ASCII case.
bool StartsWithIgnoringCase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// A header's value without the white space around it and the line's end.
std::string Trimmed(std::string_view value) {
  const std::size_t start = value.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return "";
  return std::string(value.substr(start, value.find_last_not_of(" \t\r\n") - start + 1));
}

// What one request (a Post, or a redirect it follows) learns as it goes;
// assigned afresh before each, so nothing carries over to the next.
struct RequestState {
  const ExchangeSink* sink = nullptr;
  long headerStatus = 0;       // status of the header block being read
  std::vector<std::string> headerLocations;  // the values of its Location headers
  bool atBlockStart = true;    // the next header line opens a block: its status line
  bool headPassed = false;     // the final reply's headers are in: its body goes to the sink
  bool requestSent = false;    // the request's headers went out
  // libcurl may send this request again because the server promised it was
  // not processed (HTTP/2 REFUSED_STREAM); cleared when it goes out again.
  // Otherwise a second sending is refused.
  bool resendAllowed = false;
  bool resendRefused = false;
  bool handshakeTimedOut = false;
  bool silenceTimedOut = false;
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  // When the first TLS record of the handshake in progress went out.
  std::optional<std::chrono::steady_clock::time_point> handshakeStarted;
  curl_off_t lastDownloaded = 0, lastUploaded = 0;
};

}  // namespace

struct HttpClient::State : RequestState {
  HttpSettings settings;
  const CurlLibrary* lib = nullptr;
  std::string loadError;  // why lib is nullptr
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  void StartRequest(const ExchangeSink& reply) {
    static_cast<RequestState&>(*this) = RequestState{};
    sink = &reply;
    errorBuffer[0] = '\0';
  }

  void NoteActivity() { lastActivity = std::chrono::steady_clock::now(); }

  // Loads libcurl and sets up the handle; false, with loadError, when the
  // library cannot be loaded (then a later Post tries again).
  bool Start();

  // One request and its reply, as Exchange (redirects.h) describes them.
  std::string Send(const Request& request, const ExchangeSink& reply);

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* state = static_cast<State*>(self);
    if (state->headPassed && state->sink->body) state->sink->body(std::string_view(data, size * count));
    state->NoteActivity();
    return size * count;
  }

  // libcurl sends a request again by itself when a reused connection dies
  // just after the request went out, which would post a line twice. It calls
  // this each time the request is about to go out on a connection, new or
  // reused, whatever the body, so this one guard keeps every request from
  // going out twice.
  static int OnPrerequest(void* self, char*, char*, int, int) {
    auto* state = static_cast<State*>(self);
    if (state->requestSent && !state->resendAllowed) {
      state->resendRefused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  // The only way libcurl tells when request headers go out, when a TLS
  // handshake starts (its first record out) and that a stream was refused.
  static int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* self) {
    auto* state = static_cast<State*>(self);
    if (type == CURLINFO_HEADER_OUT) {
      // After a CONNECT to the proxy come the handshake with the endpoint
      // and, on a new connection, the resend of a refused request; the
      // CONNECT itself is no request to the endpoint.
      state->handshakeStarted.reset();
      if (!std::string_view(data, size).starts_with("CONNECT ")) {
        state->requestSent = true;
        state->resendAllowed = false;
      }
    } else if (type == CURLINFO_SSL_DATA_OUT && !state->handshakeStarted) {
      state->handshakeStarted = std::chrono::steady_clock::now();
    } else if (type == CURLINFO_TEXT && std::string_view(data, size).starts_with("REFUSED_STREAM")) {
      // libcurl 7.88 logs "REFUSED_STREAM, retrying a fresh connect" and
      // nothing else tells it; its own texts start with fixed words.
      state->resendAllowed = true;
    }
    return 0;
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* state = static_cast<State*>(self);
    std::string_view line(data, size * count);
    if (state->headPassed) {
      // the trailer of a chunked body
    } else if (state->atBlockStart) {
      // Only a block's first line is its status line: a header line that
      // happens to start with "HTTP/" is a header like any other.
      state->atBlockStart = false;
      const std::size_t space = line.find(' ');
      state->headerStatus = line.starts_with("HTTP/") && space != std::string_view::npos
                                ? std::strtol(line.data() + space + 1, nullptr, 10)
                                : 0;
      state->headerLocations.clear();
    } else if (StartsWithIgnoringCase(line, "location:")) {
      state->headerLocations.push_back(Trimmed(line.substr(9)));
    } else if (line == "\r\n" || line == "\n") {
      if (state->headerStatus < 200) {
        state->atBlockStart = true;  // an interim reply; the next block follows
      } else {
        state->headPassed = true;
        if (state->sink->head) state->sink->head(state->headerStatus, state->headerLocations);
      }
    }
    state->NoteActivity();
    return size * count;
  }

  // Called at least once a second. Ends a request that has gone silent, and
  // one whose TLS handshake takes too long (libcurl has no such limit; its
  // connect time reads 0 until the handshake is done, so the start comes
  // from OnDebug).
  static int OnProgress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* state = static_cast<State*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (downloaded != state->lastDownloaded || uploaded != state->lastUploaded) {
      state->lastDownloaded = downloaded;
      state->lastUploaded = uploaded;
      state->lastActivity = now;
    } else if (now - state->lastActivity >= std::chrono::seconds(state->settings.silenceTimeoutSeconds)) {
      state->silenceTimedOut = true;
      return 1;
    }

    curl_off_t pretransfer = 0;
    state->lib->Get(state->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (!state->handshakeStarted || pretransfer != 0) return 0;
    if (now - *state->handshakeStarted < std::chrono::seconds(state->settings.tlsHandshakeTimeoutSeconds)) return 0;
    state->handshakeTimedOut = true;
    return 1;
  }
};

HttpClient::HttpClient(HttpSettings settings) : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
  state_->Start();  // else each Post tries again, or reports why not
}

bool HttpClient::State::Start() {
  State& s = *this;
  s.lib = LoadCurl(s.loadError);
  if (s.lib == nullptr) return false;
  const CurlLibrary& lib = *s.lib;
  lib.globalInit(CURL_GLOBAL_DEFAULT);
  s.curl = lib.easyInit();
  CURL* curl = s.curl;

  s.headers = lib.slistAppend(s.headers, "Content-Type: text/plain");
  // Without this libcurl asks large bodies to wait for "100 Continue",
  // which costs a second with servers that never send it.
  s.headers = lib.slistAppend(s.headers, "Expect:");

  lib.Set(curl, CURLOPT_URL, s.settings.url.c_str());
  lib.Set(curl, CURLOPT_POST, 1L);
  lib.Set(curl, CURLOPT_HTTPHEADER, s.headers);
  lib.Set(curl, CURLOPT_NOSIGNAL, 1L);
  lib.Set(curl, CURLOPT_ERRORBUFFER, s.errorBuffer);
  lib.Set(curl, CURLOPT_WRITEFUNCTION, &State::OnBody);
  lib.Set(curl, CURLOPT_WRITEDATA, &s);
  lib.Set(curl, CURLOPT_HEADERFUNCTION, &State::OnHeader);
  lib.Set(curl, CURLOPT_HEADERDATA, &s);
  // A proxy's answer to CONNECT is no reply from the endpoint; OnHeader
  // would otherwise take its "200 Connection established" for one.
  lib.Set(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib.Set(curl, CURLOPT_NOPROGRESS, 0L);
  lib.Set(curl, CURLOPT_XFERINFOFUNCTION, &State::OnProgress);
  lib.Set(curl, CURLOPT_XFERINFODATA, &s);

  lib.Set(curl, CURLOPT_CONNECTTIMEOUT, s.settings.connectTimeoutSeconds);
  lib.Set(curl, CURLOPT_PREREQFUNCTION, &State::OnPrerequest);
  lib.Set(curl, CURLOPT_PREREQDATA, &s);
  lib.Set(curl, CURLOPT_DEBUGFUNCTION, &State::OnDebug);
  lib.Set(curl, CURLOPT_DEBUGDATA, &s);
  lib.Set(curl, CURLOPT_VERBOSE, 1L);  // feeds OnDebug; prints nothing
  lib.Set(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  lib.Set(curl, CURLOPT_TCP_KEEPIDLE, 30L);
  lib.Set(curl, CURLOPT_TCP_KEEPINTVL, 30L);
  lib.Set(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  lib.Set(curl, CURLOPT_MAXCONNECTS, 100L);
  lib.Set(curl, CURLOPT_MAXAGE_CONN, 90L);
  // PostFollowingRedirects follows redirects, only to https:// URLs;
  // libcurl would follow any scheme it knows. Nothing but HTTPS is spoken in
  // any case.
  lib.Set(curl, CURLOPT_FOLLOWLOCATION, 0L);
  lib.Set(curl, CURLOPT_PROTOCOLS_STR, "https");
  lib.Set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  lib.Set(curl, CURLOPT_ACCEPT_ENCODING, "");

  // Read the proxy variables ourselves: libcurl alone would prefer
  // https_proxy to HTTPS_PROXY and would also honour ALL_PROXY. An empty
  // value keeps libcurl from consulting the environment.
  const ProxyEnvironment proxy = ReadProxyEnvironment();
  lib.Set(curl, CURLOPT_PROXY, proxy.proxy.c_str());
  lib.Set(curl, CURLOPT_NOPROXY, proxy.noProxy.c_str());

  // As OpenSSL-based tools do; lets users behind an inspecting proxy add
  // their authority. Verification itself always stays on.
  const std::string caFile = FirstSetVariable({"SSL_CERT_FILE"});
  const std::string caDir = FirstSetVariable({"SSL_CERT_DIR"});
  if (!caFile.empty()) lib.Set(curl, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) lib.Set(curl, CURLOPT_CAPATH, caDir.c_str());
  return true;
}

HttpClient::~HttpClient() {
  const CurlLibrary* lib = state_->lib;
  if (lib == nullptr) return;
  lib->easyCleanup(state_->curl);
  lib->slistFreeAll(state_->headers);
  lib->globalCleanup();
}

std::string HttpClient::State::Send(const Request& request, const ExchangeSink& reply) {
  StartRequest(reply);
  lib->Set(curl, CURLOPT_URL, request.url.c_str());
  if (request.post) {
    // From memory, so that libcurl sends a small body with the headers, in
    // one write, rather than call for it after them. A resend is refused
    // before it goes out (OnPrerequest).
    lib->Set(curl, CURLOPT_HTTPHEADER, headers);
    lib->Set(curl, CURLOPT_POST, 1L);
    lib->SetLarge(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Never null, even for an empty body: without it libcurl would take the
    // body from its read function, by default standard input.
    lib->Set(curl, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
  } else {
    // A GET has no body, so no Content-Type either.
    lib->Set(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    lib->Set(curl, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode code = lib->easyPerform(curl);
  if (code == CURLE_OK) {
    if (!headPassed && reply.head) {
      // A reply whose header block never closed: its status is all there is.
      long status = 0;
      lib->Get(curl, CURLINFO_RESPONSE_CODE, &status);
      reply.head(status, {});
    }
    return "";
  }
  if (silenceTimedOut) return SilenceTimeout(settings.silenceTimeoutSeconds);
  if (handshakeTimedOut) return std::string(kHandshakeTimeout);
  if (resendRefused) return std::string(kNotSentAgain);
  if (errorBuffer[0] != '\0') return errorBuffer;
  return lib->easyStrerror(code);
}

PostResult HttpClient::Post(std::string_view body, const ReplySink& sink) {
  State& s = *state_;
  if (s.lib == nullptr && !s.Start()) {
    PostResult result;
    result.error = PostFailure(s.settings.url, s.loadError);
    return result;
  }
  return PostFollowingRedirects(s.settings.url, body, sink, [&s](const Request& request, const ExchangeSink& reply) {
    return s.Send(request, reply);
  });
}

}  // namespace processor
