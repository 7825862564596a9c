#include "processor/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "processor/password_mask.h"

namespace processor {
namespace {

// The first of `names` that is set to a non-empty value, or "".
std::string FirstSetVariable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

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

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct HttpClient::State {
  HttpSettings settings;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // Per request.
  std::string_view upload;
  std::size_t uploaded = 0;
  std::string body;
  long headerStatus = 0;        // status of the header block being read
  bool headerHasLocation = false;
  bool finalHeadersSeen = false;  // a reply that is not a redirect to follow
  bool requestSent = false;       // headers went out since the last rewind
  bool mayRewind = false;         // a redirect asks for the body again
  bool rewindRefused = false;
  bool handshakeTimedOut = false;
  // libcurl may send this request again because the server promised it was
  // not processed (HTTP/2 REFUSED_STREAM); cleared when it goes out again.
  bool resendAllowed = false;
  bool silenceTimedOut = false;
  std::chrono::steady_clock::time_point started;
  // When the first TLS record of the handshake in progress went out.
  std::optional<std::chrono::steady_clock::time_point> handshakeStarted;
  std::chrono::steady_clock::time_point lastActivity;
  curl_off_t lastDownloaded = 0, lastUploaded = 0;

  void NoteActivity() { lastActivity = std::chrono::steady_clock::now(); }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* state = static_cast<State*>(self);
    state->body.append(data, size * count);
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

  // libcurl sends a request again by itself when a reused connection dies
  // just after the request went out, which would post a line twice. It
  // must rewind the body first: allow that before the request is out, for a
  // redirect, or for a request the server refused unprocessed; never to
  // resend one the server may have received.
  static int OnSeek(void* self, curl_off_t offset, int origin) {
    auto* state = static_cast<State*>(self);
    if ((state->requestSent && !state->mayRewind && !state->resendAllowed) || origin != SEEK_SET || offset != 0) {
      state->rewindRefused = true;
      return CURL_SEEKFUNC_CANTSEEK;
    }
    state->requestSent = state->mayRewind = false;
    state->uploaded = 0;
    return CURL_SEEKFUNC_OK;
  }

  // The only way libcurl tells when request headers go out, when a TLS
  // handshake starts (its first record out) and that a stream was refused.
  static int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* self) {
    auto* state = static_cast<State*>(self);
    if (type == CURLINFO_HEADER_OUT) {
      state->requestSent = true;
      // After a CONNECT to the proxy come the handshake with the endpoint
      // and, on a new connection, the rewind of a refused request.
      state->handshakeStarted.reset();
      if (!std::string_view(data, size).starts_with("CONNECT ")) state->resendAllowed = false;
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
    if (line.starts_with("HTTP/")) {
      std::size_t space = line.find(' ');
      state->headerStatus = space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
      state->headerHasLocation = false;
    } else if (StartsWithIgnoringCase(line, "location:")) {
      state->headerHasLocation = true;
    } else if (line == "\r\n" || line == "\n") {
      const bool interim = state->headerStatus < 200;
      const bool redirect = IsFollowedRedirect(state->headerStatus) && state->headerHasLocation;
      if (!interim && !redirect) state->finalHeadersSeen = true;
      if (redirect) state->mayRewind = true;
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
    curl_easy_getinfo(state->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (!state->handshakeStarted || pretransfer != 0) return 0;
    if (now - *state->handshakeStarted < std::chrono::seconds(state->settings.tlsHandshakeTimeoutSeconds)) return 0;
    state->handshakeTimedOut = true;
    return 1;
  }
};

HttpClient::HttpClient(HttpSettings settings) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.settings = std::move(settings);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  s.curl = curl_easy_init();
  CURL* curl = s.curl;

  s.headers = curl_slist_append(s.headers, "Content-Type: text/plain");
  // Without this libcurl asks large bodies to wait for "100 Continue",
  // which costs a second with servers that never send it.
  s.headers = curl_slist_append(s.headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, s.settings.url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, s.headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, s.errorBuffer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &State::OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &State::OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &s);
  // A proxy's answer to CONNECT is no reply from the endpoint; OnHeader
  // would otherwise take its "200 Connection established" for one.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &State::OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &s);

  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, s.settings.connectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &State::OnRead);
  curl_easy_setopt(curl, CURLOPT_READDATA, &s);
  curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &State::OnSeek);
  curl_easy_setopt(curl, CURLOPT_SEEKDATA, &s);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &State::OnDebug);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &s);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);  // feeds OnDebug; prints nothing
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 100L);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");

  // Read the proxy variables ourselves: libcurl alone would prefer
  // https_proxy to HTTPS_PROXY and would also honour ALL_PROXY. An empty
  // value keeps libcurl from consulting the environment.
  const std::string proxy = FirstSetVariable({"HTTPS_PROXY", "https_proxy"});
  const std::string noProxy = FirstSetVariable({"NO_PROXY", "no_proxy"});
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());

  // As OpenSSL-based tools do; lets users behind an inspecting proxy add
  // their authority. Verification itself always stays on.
  const std::string caFile = FirstSetVariable({"SSL_CERT_FILE"});
  const std::string caDir = FirstSetVariable({"SSL_CERT_DIR"});
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, caDir.c_str());
}

HttpClient::~HttpClient() {
  curl_easy_cleanup(state_->curl);
  curl_slist_free_all(state_->headers);
  curl_global_cleanup();
}

PostResult HttpClient::Post(std::string_view body) {
  State& s = *state_;
  s.upload = body;
  s.uploaded = 0;
  s.body.clear();
  s.headerStatus = 0;
  s.headerHasLocation = false;
  s.finalHeadersSeen = false;
  s.requestSent = false;
  s.mayRewind = false;
  s.rewindRefused = false;
  s.handshakeTimedOut = false;
  s.resendAllowed = false;
  s.handshakeStarted.reset();
  s.silenceTimedOut = false;
  s.errorBuffer[0] = '\0';
  s.started = s.lastActivity = std::chrono::steady_clock::now();
  s.lastDownloaded = s.lastUploaded = 0;

  // The body goes through OnRead so that a resend can be refused (OnSeek).
  curl_easy_setopt(s.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  const CURLcode code = curl_easy_perform(s.curl);

  PostResult result;
  // A failure after the reply's headers only cut the body short; what
  // arrived is still the reply.
  if (code == CURLE_OK || (s.finalHeadersSeen && code != CURLE_TOO_MANY_REDIRECTS)) {
    result.replied = true;
    curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &result.status);
    result.body = std::move(s.body);
    return result;
  }
  std::string cause;
  if (s.silenceTimedOut) {
    cause = "timed out: nothing received for " + std::to_string(s.settings.silenceTimeoutSeconds) + " seconds";
  } else if (s.handshakeTimedOut) {
    cause = "TLS handshake timeout";
  } else if (s.rewindRefused) {
    cause = "connection closed after the request was sent, before any reply (not sent again)";
  } else if (s.errorBuffer[0] != '\0') {
    cause = s.errorBuffer;
  } else {
    cause = curl_easy_strerror(code);
  }
  result.error = MaskPasswords("Post \"" + s.settings.url + "\": " + cause);
  return result;
}

}  // namespace processor
