/*
 * Checks redirect handling in three stages: how a Location resolves against a base URL, which
 * targets and counts are refused, and the loop that applies both to a post. The loop takes its
 * exchange as a parameter, so the last test passes in a lambda that records each request and plays
 * back scripted replies, without a network. The cases are table rows, and requests and outcomes
 * are flattened to strings, so one comparison covers method, URL and body, and another covers
 * either a reply or a failure.
 */
#include "processor/redirects.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace processor {
namespace {

// One row: a Location value and the absolute URL it must become against the test's base.
struct ResolveCase {
  std::string reference;
  std::string resolved;
};

// Against the base of RFC 3986's own examples (section 5.4), plus the forms
// servers send in Location.
TEST(ResolveReference, ResolvesLocationsAsRfc3986Does) {
  // The base has a path, a parameter and a query so that each row shows what is kept: "g" replaces
  // "d;p?q", "?y" keeps "d;p" and replaces only the query, and an empty reference keeps both.
  const std::string base = "https://a/b/c/d;p?q";
  // Dot segments are removed from the path but not from the query, as "g?y" style rows with "/../"
  // after the question mark show. "../../../g" climbs one level more than /b/c/ has and stops at
  // the root. A fragment is dropped, and the scheme keeps its case.
  const std::vector<ResolveCase> cases = {
      {"g", "https://a/b/c/g"},
      {"./g", "https://a/b/c/g"},
      {"g/", "https://a/b/c/g/"},
      {"/g", "https://a/g"},
      {"//g", "https://g"},
      {"//g/./x/../y?q/../z", "https://g/y?q/../z"},
      {"?y", "https://a/b/c/d;p?y"},
      {"g?y", "https://a/b/c/g?y"},
      {"#s", "https://a/b/c/d;p?q"},
      {"", "https://a/b/c/d;p?q"},
      {".", "https://a/b/c/"},
      {"..", "https://a/b/"},
      {"../g", "https://a/b/g"},
      {"../../../g", "https://a/g"},
      {"/./g", "https://a/g"},
      {"g/../h?x/../y", "https://a/b/c/h?x/../y"},
      {"https://other:8443/x/../post", "https://other:8443/post"},
      {"HTTP://plain/post", "HTTP://plain/post"},
      {"ftp://files/x", "ftp://files/x"},
  };
  for (const ResolveCase& c : cases) {
    EXPECT_EQ(ResolveReference(base, c.reference), c.resolved) << "reference \"" << c.reference << "\"";
  }
  // A base without a path still needs a slash between the port and the relative name.
  EXPECT_EQ(ResolveReference("https://localhost:4443", "post2"), "https://localhost:4443/post2");
  EXPECT_EQ(ResolveReference("https://localhost:4443/post", "/post2"), "https://localhost:4443/post2");
}

// An empty string means the redirect may be followed. The second argument is the number already
// followed, so 9 still permits the tenth and 10 refuses the eleventh.
TEST(RedirectRefusal, FollowsOnlyHttpsAndAtMostTenInARow) {
  EXPECT_EQ(RedirectRefusal("https://host/post", 0), "");
  EXPECT_EQ(RedirectRefusal("HTTPS://host/post", kMaxRedirects - 1), "");
  EXPECT_EQ(RedirectRefusal("https://host/post", kMaxRedirects), "stopped after 10 redirects");
  EXPECT_EQ(RedirectRefusal("http://host/post", 0),
            "redirect to http:// refused: only https:// redirects are followed");
  // The scheme is matched without regard to case and quoted in lower case.
  EXPECT_EQ(RedirectRefusal("FTP://host/f", 0), "redirect to ftp:// refused: only https:// redirects are followed");
  // Without a scheme there is nothing to quote, so these get a message of their own.
  EXPECT_EQ(RedirectRefusal("", 0), "redirect with a Location that is not a URL");
  EXPECT_EQ(RedirectRefusal("/relative", 0), "redirect with a Location that is not a URL");
}

// One reply of a scripted exchange.
struct Hop {
  // The default for `cause` lets a row with three values stand for a reply that arrives whole.
  Hop(long status, std::string location, std::string body, std::string cause = "")
      : status(status), location(std::move(location)), body(std::move(body)), cause(std::move(cause)) {}
  long status;  // 0: no reply at all
  std::string location;
  std::string body;   // passed on in two pieces
  std::string cause;  // "" when the reply comes whole
};

// A script may hold more hops than `requests` has entries: when the loop stops early, the surplus
// replies must stay unplayed.
struct LoopCase {
  std::string name;
  std::vector<Hop> hops;
  // A GET carries no body, so its entry ends in the space that follows the URL.
  std::vector<std::string> requests;  // "METHOD url body", in order
  std::string outcome;                // "reply STATUS: body" or the failure's message
};

// The directory /a/ tells the two kinds of Location apart: "b/c" lands below it, "/g" at the root
// of the host.
constexpr std::string_view kUrl = "https://h/a/post";

// `count` redirects of `status`, each to "/hopN" of the host, then `last`.
std::vector<Hop> Redirects(long status, int count, const Hop& last) {
  std::vector<Hop> hops;
  for (int n = 1; n <= count; ++n) hops.push_back({status, "/hop" + std::to_string(n), "moved"});
  hops.push_back(last);
  return hops;
}

// The requests that match Redirects(): the first post plus one for each hop, so a count of 10
// gives 11 entries.
std::vector<std::string> PostsAlong(int count, const std::string& line) {
  std::vector<std::string> requests = {"POST " + std::string(kUrl) + " " + line};
  for (int n = 1; n <= count; ++n) requests.push_back("POST https://h/hop" + std::to_string(n) + " " + line);
  return requests;
}

// The loop alone, around an exchange that plays `hops`: what it requests
// next, where each reply goes, and what the post comes to.
TEST(PostFollowingRedirects, FollowsTheRedirectsItMayAndHandsOnTheReplyItStopsAt) {
  const std::vector<LoopCase> cases = {
      {"a reply at once", {{200, "", "ok"}}, {"POST https://h/a/post line"}, "reply 200: ok"},
      {"307 and 308 post again, each Location resolved against the URL just requested",
       {{307, "b/c", "moved"}, {308, "../d?q#f", "moved"}, {201, "", "made"}},
       {"POST https://h/a/post line", "POST https://h/a/b/c line", "POST https://h/a/d?q line"}, "reply 201: made"},
      {"301 turns the POST into a GET, which a 307 then keeps",
       {{301, "https://other:8443/x/../y", "moved"}, {307, "/z", "moved"}, {200, "", "got"}},
       {"POST https://h/a/post line", "GET https://other:8443/y ", "GET https://other:8443/z "}, "reply 200: got"},
      {"302 to a GET", {{302, "/g", "moved"}, {200, "", "got"}}, {"POST https://h/a/post line", "GET https://h/g "},
       "reply 200: got"},
      {"303 to a GET", {{303, "/g", "moved"}, {200, "", "got"}}, {"POST https://h/a/post line", "GET https://h/g "},
       "reply 200: got"},
      {"a Location of white space is none", {{302, " \t", "here"}}, {"POST https://h/a/post line"},
       "reply 302: here"},
      {"300 is not followed", {{300, "/g", "choose"}}, {"POST https://h/a/post line"}, "reply 300: choose"},
      {"304 is not followed", {{304, "/g", ""}}, {"POST https://h/a/post line"}, "reply 304: "},
      {"ten in a row", Redirects(307, 10, {200, "", "tenth"}), PostsAlong(10, "line"), "reply 200: tenth"},
      {"an eleventh is refused", Redirects(307, 11, {200, "", "never"}), PostsAlong(10, "line"),
       "Post \"https://h/a/post\": stopped after 10 redirects"},
      {"to http:// is refused", {{308, "http://h/post", "moved"}}, {"POST https://h/a/post line"},
       "Post \"https://h/a/post\": redirect to http:// refused: only https:// redirects are followed"},
      {"to FTP:// is refused", {{301, "FTP://h/f", "moved"}}, {"POST https://h/a/post line"},
       "Post \"https://h/a/post\": redirect to ftp:// refused: only https:// redirects are followed"},
      {"a failure quotes the URL posted to, not the one that failed",
       {{307, "https://other/x", "moved"}, {0, "", "", "Could not resolve host: other"}},
       {"POST https://h/a/post line", "POST https://other/x line"},
       "Post \"https://h/a/post\": Could not resolve host: other"},
      {"a body cut short is still the reply", {{500, "", "half", "Connection reset"}}, {"POST https://h/a/post line"},
       "reply 500: half"},
      {"a redirect whose body is cut short is not followed", {{307, "/g", "mov", "Connection reset"}},
       {"POST https://h/a/post line"}, "Post \"https://h/a/post\": Connection reset"},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> requests;
    // The request is recorded before it is answered, so the length of `requests` also serves as
    // the position in the script: the first request finds length 1 and plays hop 0.
    const Exchange exchange = [&](const Request& request, const ExchangeSink& sink) -> std::string {
      requests.push_back((request.post ? "POST " : "GET ") + request.url + " " + std::string(request.body));
      // One request too many fails as an exchange would, instead of indexing past the hops, and
      // then shows up as a mismatch in the request list.
      if (requests.size() > c.hops.size()) return "no more replies scripted";
      const Hop& hop = c.hops[requests.size() - 1];
      // Returning before head() is called is what tells the loop that no reply came at all.
      if (hop.status == 0) return hop.cause;
      sink.head(hop.status, {hop.location});
      const std::string_view body = hop.body;
      // Two pieces, "mo" and "ved" for "moved", show that a body is joined from its parts. An
      // empty body gives two empty pieces.
      sink.body(body.substr(0, body.size() / 2));
      sink.body(body.substr(body.size() / 2));
      // A cause returned after head() means that the body was cut short. The table expects that to
      // fail a 307 but to leave a 500 standing as the reply.
      return hop.cause;
    };
    int starts = 0;
    std::string body;
    const ReplySink sink = {[&] { ++starts; },
                            [&](std::string_view piece) {
                              // Exactly one start must come before any piece, so this catches a
                              // missing start as well as a repeated one.
                              EXPECT_EQ(starts, 1) << "a piece before the start";
                              body += piece;
                            }};
    const PostResult result = PostFollowingRedirects(kUrl, "line", sink, exchange);
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(result.replied ? "reply " + std::to_string(result.status) + ": " + body : result.error, c.outcome);
    // A reply that is handed on starts the sink once; a failure must not start it at all.
    EXPECT_EQ(starts, result.replied ? 1 : 0);
    if (!result.replied) {
      // The "moved" text of a refused redirect must not reach the sink.
      EXPECT_EQ(body, "");
    }
  }
}

}  // namespace
}  // namespace processor
