#include "processor/redirects.h"

#include <algorithm>
#include <cctype>

#include "processor/post_failure.h"

namespace processor {
namespace {

// The statuses whose Location is followed.
bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// As libcurl does by default: 307 and 308 post the body again, 301, 302 and
// 303 turn the request into a GET without it.
bool RedirectKeepsPost(long status) { return status == 307 || status == 308; }

// RFC 3986, 5.2.4: "." and ".." segments of a path taken out.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const std::size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      const std::size_t end = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

// The parts of an absolute URL without its fragment: "scheme:", "//authority"
// (may be empty), the path and "?query" (may be empty).
struct UrlParts {
  std::string_view scheme, authority, path, query;
};

UrlParts SplitUrl(std::string_view url) {
  url = url.substr(0, url.find('#'));
  UrlParts parts;
  const std::size_t colon = url.find(':');
  parts.scheme = url.substr(0, colon + 1);
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    const std::size_t end = rest.find_first_of("/?", 2);
    parts.authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const std::size_t question = rest.find('?');
  parts.path = rest.substr(0, question);
  if (question != std::string_view::npos) parts.query = rest.substr(question);
  return parts;
}

// An absolute URL put back together, dot segments taken out.
std::string Recomposed(const UrlParts& parts) {
  return std::string(parts.scheme) + std::string(parts.authority) + RemoveDotSegments(parts.path) +
         std::string(parts.query);
}

}  // namespace

std::string SchemeOf(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

std::string ResolveReference(std::string_view base, std::string_view reference) {
  reference = reference.substr(0, reference.find('#'));
  if (!SchemeOf(reference).empty()) return Recomposed(SplitUrl(reference));
  const UrlParts b = SplitUrl(base);
  std::string out(b.scheme);
  // A network-path reference ("//host/path") takes only the base's scheme;
  // its path loses its dot segments like any other.
  if (reference.starts_with("//")) return Recomposed(SplitUrl(out + std::string(reference)));
  out += b.authority;
  const std::size_t question = reference.find('?');
  const std::string_view path = reference.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : reference.substr(question);
  if (path.empty()) {
    return out + std::string(b.path) + std::string(question == std::string_view::npos ? b.query : query);
  }
  if (path.starts_with("/")) return out + RemoveDotSegments(path) + std::string(query);
  std::string merged(!b.authority.empty() && b.path.empty() ? "/" : b.path.substr(0, b.path.rfind('/') + 1));
  merged += path;
  return out + RemoveDotSegments(merged) + std::string(query);
}

std::string RedirectRefusal(std::string_view target, int followed) {
  const std::string scheme = SchemeOf(target);
  if (scheme.empty()) return "redirect with a Location that is not a URL";
  // Never on to a plain-text or other protocol, where the line would travel
  // in clear or go to something that is no endpoint at all.
  if (scheme != "https") return "redirect to " + scheme + ":// refused: only https:// redirects are followed";
  if (followed == kMaxRedirects) return "stopped after " + std::to_string(kMaxRedirects) + " redirects";
  return "";
}

PostResult PostFollowingRedirects(std::string_view url, std::string_view body, const ReplySink& sink,
                                  const Exchange& exchange) {
  PostResult result;
  Request request{std::string(url), true, body};
  for (int followed = 0;; ++followed) {
    bool headIn = false;
    bool redirect = false;  // to follow: its body goes nowhere
    long status = 0;
    std::string location;
    const ExchangeSink reply = {
        [&](long replyStatus, const std::vector<std::string>& locations) {
          headIn = true;
          status = replyStatus;
          // libcurl takes the first Location that is not blank, and ignores
          // the others; so does this loop.
          const auto given = std::find_if(locations.begin(), locations.end(), [](const std::string& value) {
            return value.find_first_not_of(" \t") != std::string::npos;
          });
          redirect = IsFollowedRedirect(status) && given != locations.end();
          if (redirect) {
            location = *given;
          } else if (sink.start) {
            sink.start();
          }
        },
        [&](std::string_view piece) {
          if (!redirect && sink.body) sink.body(piece);
        },
    };
    const std::string cause = exchange(request, reply);

    // A failure after the head only cut the body short; what arrived is
    // still the reply.
    if (headIn && !redirect) {
      result.replied = true;
      result.status = status;
      return result;
    }
    // A redirect whose body was cut short is not followed, as with libcurl.
    if (!headIn || !cause.empty()) {
      result.error = PostFailure(url, cause);
      return result;
    }
    const std::string target = ResolveReference(request.url, location);
    const std::string refusal = RedirectRefusal(target, followed);
    if (!refusal.empty()) {
      result.error = PostFailure(url, refusal);
      return result;
    }
    request.url = target;
    if (!RedirectKeepsPost(status)) {
      request.post = false;
      request.body = {};
    }
  }
}

}  // namespace processor
