#include "processor/proxy_settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "processor/redirects.h"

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

// `name` without the brackets around it, if it has them ("[::1]").
std::string Unbracketed(std::string name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') return name.substr(1, name.size() - 2);
  return name;
}

// Whether `name` is an IPv4 address in dotted-decimal form, as
// inet_pton reads one: four numbers of at most 255.
bool IsIpv4(std::string_view name) {
  int parts = 0;
  for (std::size_t pos = 0; pos <= name.size(); ++parts) {
    const std::size_t end = std::min(name.find('.', pos), name.size());
    const std::string_view part = name.substr(pos, end - pos);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::atoi(std::string(part).c_str()) > 255) {
      return false;
    }
    pos = end + 1;
  }
  return parts == 4;
}

}  // namespace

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
  const std::string shownHost = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return shownHost + ":" + std::to_string(port);
}

ProxyAddress ParseProxy(std::string_view proxy) {
  ProxyAddress address;
  const auto malformed = [&] {
    address = {};
    address.error = "Unsupported proxy syntax in '" + std::string(proxy) + "'";
    return address;
  };
  std::string_view rest = proxy;
  // As libcurl, a scheme only where the text starts with one, up to "://":
  // the "://" of "user:pa://ss@host" is the password's, which no message may
  // quote.
  const std::size_t schemeEnd = rest.find("://");
  const std::string scheme = SchemeOf(rest);
  if (!scheme.empty() && scheme.size() == schemeEnd) {
    if (scheme != "http") {
      address.error = "proxy scheme " + scheme + ":// not supported: only http:// proxies are";
      return address;
    }
    rest.remove_prefix(schemeEnd + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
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
  // No host name holds white space or a control character, and libcurl
  // refuses them; WinHTTP must not get one as the proxy's name.
  const auto foreign = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7f || c == '[' || c == ']';
  };
  if (address.host.empty() || std::any_of(address.host.begin(), address.host.end(), foreign)) return malformed();
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return malformed();
    address.port = std::atoi(std::string(port).c_str());
    if (address.port < 1 || address.port > 65535) return malformed();
  }
  return address;
}

bool BypassesProxy(std::string_view noProxy, std::string_view host) {
  if (noProxy == "*") return true;
  const std::string lower = Lower(host);
  std::string name = Unbracketed(lower);
  // An address matches only itself; a name, the names below it too.
  const bool address = name != lower || IsIpv4(name);
  if (!address && name.ends_with(".")) name.pop_back();
  std::size_t pos = 0;
  while (pos < noProxy.size()) {
    const std::size_t end = std::min(noProxy.find_first_of(", \t", pos), noProxy.size());
    std::string entry = Unbracketed(Lower(noProxy.substr(pos, end - pos)));
    pos = end + 1;
    if (!address) {
      if (entry.ends_with(".")) entry.pop_back();
      if (entry.starts_with(".")) entry.erase(0, 1);
    }
    if (entry.empty()) continue;
    if (name == entry) return true;
    if (!address && name.size() > entry.size() && name.ends_with(entry) &&
        name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace processor
