#include "processor/http_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "processor/curl_library.h"
#include "processor/http_common.h"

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

// What one request (a Post, or a redirect it follows) learns as it goes;
// assigned afresh before each, so nothing carries over to the next.
struct RequestState {
  std::string_view upload;
  std::size_t uploaded = 0;
  long headerStatus = 0;  // status of the header block being read
  bool headerHasLocation = false;
  bool atBlockStart = true;   // the next header line opens a block: its status line
  bool redirect = false;      // the reply is a redirect, to follow or to refuse
  bool replyStarted = false;  // the reply's headers are in: its body goes to the sink
  bool requestSent = false;   // the request's headers went out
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
  const ReplySink* sink = nullptr;  // of the Post under way

  void StartRequest(std::string_view body) {
    static_cast<RequestState&>(*this) = RequestState{};
    upload = body;
    errorBuffer[0] = '\0';
  }

  void NoteActivity() { lastActivity = std::chrono::steady_clock::now(); }

  // Loads libcurl and sets up the handle; false, with loadError, when the
  // library cannot be loaded (then a later Post tries again).
  bool Start();

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* state = static_cast<State*>(self);
    if (state->replyStarted && state->sink->body) state->sink->body(std::string_view(data, size * count));
    state->NoteActivity();
    return size * count;
  }

  static std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto* state = static_cast<State*>(self);
    const std::size_t n = std::min(size * count, state->upload.size() - state->uploaded);
    std::memcpy(buffer, state->upload.data() + state->uploaded, n);
    state->uploaded += n;
    return n;
  }

  // Rewinds the body for a resend; whether a resend may happen at all is
  // OnPrerequest's decision, taken before libcurl gets here.
  static int OnSeek(void* self, curl_off_t offset, int origin) {
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    static_cast<State*>(self)->uploaded = 0;
    return CURL_SEEKFUNC_OK;
  }

  // libcurl sends a request again by itself when a reused connection dies
  // just after the request went out, which would post a line twice. It calls
  // this each time the request is about to go out on a connection, new or
  // reused, whatever the body (an empty one is never rewound), so this one
  // guard keeps every request from going out twice.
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
    if (state->atBlockStart) {
      // Only a block's first line is its status line: a header line that
      // happens to start with "HTTP/" is a header like any other.
      state->atBlockStart = false;
      const std::size_t space = line.find(' ');
      state->headerStatus = line.starts_with("HTTP/") && space != std::string_view::npos
                                ? std::strtol(line.data() + space + 1, nullptr, 10)
                                : 0;
      state->headerHasLocation = false;
    } else if (StartsWithIgnoringCase(line, "location:")) {
      // libcurl ignores an empty Location, and so does the redirect check.
      state->headerHasLocation = line.find_first_not_of(" \t\r\n", 9) != std::string_view::npos;
    } else if (line == "\r\n" || line == "\n") {
      if (state->replyStarted) {
        // the trailer of a chunked body
      } else if (state->headerStatus < 200) {
        state->atBlockStart = true;  // an interim reply; the next block follows
      } else if (IsFollowedRedirect(state->headerStatus) && state->headerHasLocation) {
        state->redirect = true;
      } else {
        state->replyStarted = true;
        if (state->sink->start) state->sink->start();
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
  lib.Set(curl, CURLOPT_READFUNCTION, &State::OnRead);
  lib.Set(curl, CURLOPT_READDATA, &s);
  lib.Set(curl, CURLOPT_SEEKFUNCTION, &State::OnSeek);
  lib.Set(curl, CURLOPT_SEEKDATA, &s);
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
  // Post follows redirects itself, only to https:// URLs; libcurl would
  // follow any scheme it knows. Nothing but HTTPS is spoken in any case.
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

PostResult HttpClient::Post(std::string_view body, const ReplySink& sink) {
  State& s = *state_;
  PostResult result;
  if (s.lib == nullptr && !s.Start()) {
    result.error = PostFailure(s.settings.url, s.loadError);
    return result;
  }
  const CurlLibrary& lib = *s.lib;
  s.sink = &sink;
  std::string url = s.settings.url;
  bool posting = true;
  std::string redirectRefused;
  CURLcode code = CURLE_OK;
  for (int redirects = 0;; ++redirects) {
    s.StartRequest(posting ? body : std::string_view());
    lib.Set(s.curl, CURLOPT_URL, url.c_str());
    if (posting) {
      // The body goes through OnRead so that a resend can be refused (OnSeek).
      lib.Set(s.curl, CURLOPT_POST, 1L);
      lib.SetLarge(s.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      lib.Set(s.curl, CURLOPT_HTTPGET, 1L);
    }
    code = lib.easyPerform(s.curl);

    // A failure after the reply's headers only cut the body short; what
    // arrived is still the reply.
    if (s.replyStarted || (code == CURLE_OK && !s.redirect)) {
      if (!s.replyStarted && sink.start) sink.start();
      result.replied = true;
      lib.Get(s.curl, CURLINFO_RESPONSE_CODE, &result.status);
      return result;
    }
    if (code != CURLE_OK) break;

    long status = 0;
    char* target = nullptr;
    lib.Get(s.curl, CURLINFO_RESPONSE_CODE, &status);
    lib.Get(s.curl, CURLINFO_REDIRECT_URL, &target);
    redirectRefused = RedirectRefusal(target == nullptr ? "" : target, redirects);
    if (!redirectRefused.empty()) break;
    url = target;
    posting = posting && RedirectKeepsPost(status);
  }

  std::string cause;
  if (!redirectRefused.empty()) {
    cause = redirectRefused;
  } else if (s.silenceTimedOut) {
    cause = SilenceTimeout(s.settings.silenceTimeoutSeconds);
  } else if (s.handshakeTimedOut) {
    cause = kHandshakeTimeout;
  } else if (s.resendRefused) {
    cause = kNotSentAgain;
  } else if (s.errorBuffer[0] != '\0') {
    cause = s.errorBuffer;
  } else {
    cause = lib.easyStrerror(code);
  }
  result.error = PostFailure(s.settings.url, cause);
  return result;
}

}  // namespace processor
