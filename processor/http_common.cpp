/*
 * Text rules shared around posting: where the proxy setting comes from and how it is taken apart,
 * which hosts go round it, how a redirect's Location becomes an absolute URL and whether it may be
 * followed, and how a failure is worded. The functions hold no state and open no connection;
 * trouble comes back as text, with an empty string for none. The WinHTTP client reads and parses
 * the proxy once, when constructed, and asks BypassesProxy for every request. RedirectRefusal
 * needs an absolute URL, so a relative Location has to pass through ResolveReference first.
 */
#include "processor/http_common.h"

#include <cctype>
#include <cstdlib>

#include "processor/password_mask.h"

namespace processor {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// An escape that is cut short or not hex stays as it is: "a%40b" gives "a@b" (4 * 16 + 0 = 64),
// while "a%4" is unchanged.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// RFC 3986, 5.2.4: "." and ".." segments of a path taken out.
std::string RemoveDotSegments(std::string_view in) {
  // "/a/b/../c" moves "/a" and "/b" to `out`; "/../c" then becomes "/c" and cuts `out` back to
  // "/a", which ends as "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Two of the three characters go: the second slash stays to begin the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // The last segment goes together with its slash. With nothing left to cut `out` stays empty,
      // so "/../x" gives "/x".
      const std::size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A leading slash belongs to the segment, so the search starts behind it; found at 0, it
      // would move nothing and the loop would never end.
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
  // Views into the string given to SplitUrl, valid only as long as it is. The delimiters stay in
  // the parts, so joining the four gives the URL back.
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

// `text` with its control characters written as C escapes (\n, \r, \t,
// else \xHH), so that a message is one line and sends the terminal nothing
// but text.
std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so that the bytes of UTF-8 text, 0x80 and up, pass unchanged instead of comparing
    // as negative, below the space.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= ' ' && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

}  // namespace

// A variable set to nothing counts as unset, and the next name is tried.
std::string FirstSetVariable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

ProxyEnvironment ReadProxyEnvironment() {
  return {FirstSetVariable({"HTTPS_PROXY", "https_proxy"}), FirstSetVariable({"NO_PROXY", "no_proxy"})};
}

std::string ProxyAddress::HostPort() const {
  // An IPv6 address is kept without brackets and gets them back here, to set its colons apart from
  // the port's: "[::1]:8080".
  const std::string shownHost = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return shownHost + ":" + std::to_string(port);
}

ProxyAddress ParseProxy(std::string_view proxy) {
  ProxyAddress address;
  const auto malformed = [&] {
    // Clears what was parsed so far, so a malformed setting leaves no half-filled address behind,
    // only the cause.
    address = {};
    address.error = "Unsupported proxy syntax in '" + std::string(proxy) + "'";
    return address;
  };
  std::string_view rest = proxy;
  const std::size_t schemeEnd = rest.find("://");
  if (schemeEnd != std::string_view::npos) {
    const std::string scheme = Lower(rest.substr(0, schemeEnd));
    if (scheme != "http") {
      address.error = "proxy scheme " + scheme + ":// not supported: only http:// proxies are";
      return address;
    }
    rest.remove_prefix(schemeEnd + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the credentials, so one typed unescaped in the password still belongs to it.
  // Splitting at the colon comes before decoding, so an escaped colon can be part of the user
  // name.
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userInfo = rest.substr(0, at);
    const std::size_t colon = userInfo.find(':');
    address.user = PercentDecode(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) address.password = PercentDecode(userInfo.substr(colon + 1));
    rest.remove_prefix(at + 1);
  }
  std::string_view port;
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return malformed();
    address.host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return malformed();
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const std::size_t colon = rest.find(':');
    address.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  // Also catches an IPv6 address without brackets that starts with a colon: "::1" leaves the host
  // empty. "fe80::1" fails below, on the port ":1".
  if (address.host.empty() || address.host.find_first_of(" \t[]") != std::string::npos) return malformed();
  if (!port.empty()) {
    // Five digits at most keep atoi well within an int; the range is checked after it.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return malformed();
    address.port = std::atoi(std::string(port).c_str());
    if (address.port < 1 || address.port > 65535) return malformed();
  }
  return address;
}

bool BypassesProxy(std::string_view noProxy, std::string_view host) {
  std::string name = Lower(host);
  if (name.starts_with("[") && name.ends_with("]")) name = name.substr(1, name.size() - 2);
  while (name.ends_with(".")) name.pop_back();
  std::size_t pos = 0;
  while (pos < noProxy.size()) {
    // At the last entry npos becomes the list's size, and `pos` then lands past the end, which
    // stops the loop.
    const std::size_t end = std::min(noProxy.find_first_of(", \t", pos), noProxy.size());
    std::string entry = Lower(noProxy.substr(pos, end - pos));
    pos = end + 1;
    // A star counts only when the list holds nothing but stars and separators; beside other
    // entries it is compared as plain text.
    if (entry == "*" && noProxy.find_first_not_of(", \t*") == std::string_view::npos) return true;
    while (entry.starts_with(".")) entry.erase(0, 1);
    while (entry.ends_with(".")) entry.pop_back();
    if (entry.starts_with("[") && entry.ends_with("]")) entry = entry.substr(1, entry.size() - 2);
    if (entry.empty()) continue;
    // An entry covers the host itself and its subdomains: "example.com" matches "api.example.com",
    // where name[15 - 11 - 1] is the dot, but not "badexample.com".
    if (name == entry || (name.size() > entry.size() && name.ends_with(entry) &&
                          name[name.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// Empty when there is no valid scheme, which is how ResolveReference tells a relative reference:
// in "a/b:c" the slash before the colon rules it out.
std::string SchemeOf(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  return Lower(url.substr(0, colon));
}

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string RedirectRefusal(std::string_view target, int followed) {
  const std::string scheme = SchemeOf(target);
  if (scheme.empty()) return "redirect with a Location that is not a URL";
  // Never on to a plain-text or other protocol, where the line would travel
  // in clear or go to something that is no endpoint at all.
  if (scheme != "https") return "redirect to " + scheme + ":// refused: only https:// redirects are followed";
  // Tested for equality, so `followed` has to rise by one per redirect. The scheme is checked
  // first and is the cause given when both apply.
  if (followed == kMaxRedirects) return "stopped after " + std::to_string(kMaxRedirects) + " redirects";
  return "";
}

std::string ResolveReference(std::string_view base, std::string_view reference) {
  reference = reference.substr(0, reference.find('#'));
  if (!SchemeOf(reference).empty()) {
    const UrlParts r = SplitUrl(reference);
    return std::string(r.scheme) + std::string(r.authority) + RemoveDotSegments(r.path) + std::string(r.query);
  }
  const UrlParts b = SplitUrl(base);
  std::string out(b.scheme);
  if (reference.starts_with("//")) return out + std::string(reference);
  out += b.authority;
  const std::size_t question = reference.find('?');
  const std::string_view path = reference.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : reference.substr(question);
  // Goes by the question mark's position, not by an empty `query`; only a reference without one
  // inherits the base's query.
  if (path.empty()) return out + std::string(b.path) + std::string(question == std::string_view::npos ? b.query : query);
  if (path.starts_with("/")) return out + RemoveDotSegments(path) + std::string(query);
  std::string merged;
  if (!b.authority.empty() && b.path.empty()) {
    merged = "/" + std::string(path);
  } else {
    merged = std::string(b.path.substr(0, b.path.rfind('/') + 1)) + std::string(path);
  }
  return out + RemoveDotSegments(merged) + std::string(query);
}

std::string SilenceTimeout(long seconds) {
  return "timed out: nothing received for " + std::to_string(seconds) + " seconds";
}

// The cause is masked along with the URL, as it may quote the proxy setting with its password.
std::string PostFailure(std::string_view url, std::string_view cause) {
  // Masked before escaping, so the mask sees the password as it was typed.
  return EscapeControls(MaskPasswords("Post \"" + std::string(url) + "\": " + std::string(cause)));
}

}  // namespace processor
