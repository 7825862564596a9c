// The redirects of a post. The first byte picks what is checked (its lowest
// bit):
//  0. ResolveReference(base, reference), the base an https:// URL without
//     dot segments, the reference any bytes:
//     - the result is absolute: its scheme is the reference's, or https;
//     - a reference without a scheme or "//" keeps the base's authority;
//     - no "." or ".." segment is left in the result's path;
//     - resolving the result against the base again gives the result;
//     - it holds a control character only where the reference does.
//  1. PostFollowingRedirects around an exchange that plays a script of
//     replies (200, 301, 302, 303, 307, 308, 404, or none, with a Location,
//     a body and perhaps cut short), against a plain walk through the
//     script:
//     - the first request is a POST of the body to the URL given; each one
//       after it goes to the Location resolved against the URL before, is
//       https://, the same request again after 307 and 308 and a GET
//       without a body after 301, 302 and 303; at most kMaxRedirects follow
//       the first;
//     - the reply not followed reaches the sink whole: started once, then
//       its body as sent; a failure reaches it not at all, and its message
//       is one line that quotes the URL given.
//
// Input after the first byte: the base (or URL) as host, port, path
// segments and query, then for 0 the reference, for 1 the body
// posted and the script, reply after reply.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "processor/redirects.h"

namespace {

void Check(bool ok, const char* what, std::string_view a, std::string_view b = {}) {
  fuzz::Check(ok, "redirects", what, {a, b});
}

std::string From(FuzzedDataProvider& in, std::size_t maxLength, std::string_view alphabet) {
  std::string s = in.ConsumeRandomLengthString(maxLength);
  for (char& c : s) c = alphabet[static_cast<unsigned char>(c) % alphabet.size()];
  return s;
}

// An https:// URL as a request has it: no fragment, no dot segment.
std::string HttpsUrl(FuzzedDataProvider& in) {
  std::string host = From(in, 12, "abcdefghijklmnopqrstuvwxyz0123456789.-");
  if (host.empty()) host = "h";
  std::string url = "https://" + host;
  if (in.ConsumeBool()) url += ":" + From(in, 5, "0123456789");
  const int segments = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < segments; ++i) {
    std::string segment = From(in, 6, "abcdghopqstxyz.-_~%;=");
    if (segment == "." || segment == "..") segment = "x" + segment;
    url += "/" + segment;
  }
  if (in.ConsumeBool()) url += "?" + From(in, 8, "abqxyz=&/.?");
  return url;
}

bool HasControl(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) return true;
  }
  return false;
}

// The authority ("//host:port", or "") and the path of an absolute URL.
struct Split {
  std::string_view authority, path;
};
Split SplitAbsolute(std::string_view url) {
  std::string_view rest = url.substr(url.find(':') + 1);
  Split split;
  if (rest.starts_with("//")) {
    split.authority = rest.substr(0, rest.find_first_of("/?", 2));
    rest.remove_prefix(split.authority.size());
  }
  split.path = rest.substr(0, rest.find('?'));
  return split;
}

void Resolve(const std::string& base, std::string_view reference) {
  const std::string result = processor::ResolveReference(base, reference);
  const std::string referenceScheme = processor::SchemeOf(reference);
  Check(processor::SchemeOf(result) == (referenceScheme.empty() ? "https" : referenceScheme),
        "the result is not absolute, or has another scheme", reference, result);
  if (referenceScheme.empty() && !reference.starts_with("//")) {
    Check(SplitAbsolute(result).authority == SplitAbsolute(base).authority, "a relative reference changed the host",
          reference, result);
  }
  const std::string_view path = SplitAbsolute(result).path;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    Check(segment != "." && segment != "..", "a dot segment is left in the path", reference, result);
    start = end + 1;
  }
  Check(processor::ResolveReference(base, result) == result, "resolving the result again changes it", reference,
        result);
  Check(!HasControl(result) || HasControl(reference), "a control character that the reference does not hold", reference,
        result);
}

constexpr long kStatuses[] = {200, 301, 302, 303, 307, 308, 404};
constexpr std::string_view kCause = "connection reset\r\nby peer";  // two lines, to be shown as one

struct Reply {
  long status = 0;  // 0: none at all
  std::string location, body;
  bool cutShort = false;
};

struct Sent {
  std::string url;
  bool post;
  std::string body;
};

void Post(FuzzedDataProvider& in, const std::string& url) {
  const std::string line = in.ConsumeRandomLengthString(16);
  std::vector<Reply> script;
  while (in.remaining_bytes() > 0 && script.size() < static_cast<std::size_t>(processor::kMaxRedirects) + 3) {
    Reply reply;
    const auto pick = in.ConsumeIntegralInRange<std::size_t>(0, std::size(kStatuses));
    if (pick < std::size(kStatuses)) reply.status = kStatuses[pick];
    reply.cutShort = in.ConsumeIntegralInRange(0, 7) == 0;
    reply.location = in.ConsumeRandomLengthString(40);
    reply.body = in.ConsumeRandomLengthString(12);
    script.push_back(reply);
  }

  std::vector<Sent> sent;
  const processor::Exchange exchange = [&](const processor::Request& request,
                                           const processor::ExchangeSink& sink) -> std::string {
    sent.push_back({request.url, request.post, std::string(request.body)});
    if (sent.size() > script.size() || script[sent.size() - 1].status == 0) return std::string(kCause);
    const Reply& reply = script[sent.size() - 1];
    sink.head(reply.status, {reply.location});
    const std::string_view body = reply.body;
    sink.body(body.substr(0, body.size() / 2));
    sink.body(body.substr(body.size() / 2));
    return reply.cutShort ? std::string(kCause) : "";
  };
  int starts = 0;
  std::string received;
  const processor::ReplySink sink = {[&] { ++starts; },
                                     [&](std::string_view piece) {
                                       Check(starts == 1, "a piece of the body before the start", url);
                                       received += piece;
                                     }};
  const processor::PostResult result = processor::PostFollowingRedirects(url, line, sink, exchange);

  // The script walked by the rules: the requests it should see, and where
  // it ends.
  std::vector<Sent> expected = {{url, true, line}};
  bool replied = false;
  long status = 0;
  std::string body;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const Reply& reply = script[i];
    if (reply.status == 0) break;
    const bool followed =
        reply.status != 200 && reply.status != 404 && reply.location.find_first_not_of(" \t") != std::string::npos;
    if (!followed) {
      replied = true;
      status = reply.status;
      body = reply.body;
      break;
    }
    if (reply.cutShort) break;
    const Sent& last = expected.back();
    const std::string target = processor::ResolveReference(last.url, reply.location);
    if (processor::SchemeOf(target) != "https" || expected.size() > static_cast<std::size_t>(processor::kMaxRedirects))
      break;
    const bool keeps = reply.status == 307 || reply.status == 308;
    expected.push_back({target, keeps && last.post, keeps ? last.body : ""});
  }

  Check(!sent.empty() && sent[0].url == url && sent[0].post && sent[0].body == line,
        "the first request is not a POST of the line to the URL given", url);
  Check(sent.size() <= static_cast<std::size_t>(processor::kMaxRedirects) + 1, "more redirects followed than allowed",
        url);
  for (std::size_t i = 1; i < sent.size(); ++i) {
    Check(processor::SchemeOf(sent[i].url) == "https", "a redirect followed to something other than https://",
          sent[i].url);
    Check(sent[i].post || sent[i].body.empty(), "a GET with a body", sent[i].url);
  }
  Check(sent.size() == expected.size(), "another number of requests than the redirects allow", url);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    Check(sent[i].url == expected[i].url, "a request to another URL than the Location's", sent[i].url, expected[i].url);
    Check(sent[i].post == expected[i].post && sent[i].body == expected[i].body,
          "a request with another method or body than the redirect asks for", sent[i].url, sent[i].body);
  }
  Check(result.replied == replied, "replied when it should have failed, or failed when it should have replied", url,
        result.error);
  if (replied) {
    Check(result.status == status && result.error.empty(), "the reply has another status, or an error", url);
    Check(starts == 1 && received == body, "the reply did not reach the sink whole", body, received);
  } else {
    Check(starts == 0 && received.empty(), "a failure reached the sink", url, received);
    Check(result.error.starts_with("Post \"" + url + "\": ") && result.error.size() > url.size() + 9,
          "the failure does not quote the URL given, or gives no cause", result.error);
    Check(result.error.find_first_of("\r\n") == std::string::npos, "the failure is more than one line", result.error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  const std::string url = HttpsUrl(in);
  if (data[0] % 2 == 0) {
    Resolve(url, in.ConsumeRemainingBytesAsString());
  } else {
    Post(in, url);
  }
  return 0;
}
