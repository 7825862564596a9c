// The proxy settings, against what the header promises. The first byte
// picks what is checked (its value modulo 3):
//  0. ReadProxyEnvironment with HTTPS_PROXY, https_proxy, NO_PROXY and
//     no_proxy each set (to a value the input gives) or unset: each setting
//     is the first of its two variables that is set and not empty, the
//     upper-case one before the lower-case one, or "".
//  1. ParseProxy over any text: either an error, or a host that is not empty
//     and holds no white space, control character or bracket, with a port
//     in 1..65535. A text that starts with a scheme is taken only when that
//     scheme is http. HostPort brackets exactly the hosts that hold a ':'
//     (IPv6). What was taken, written back as
//     "http://" [user [":" password] "@"] HostPort() with the credentials
//     percent-encoded, reads back the same.
//  2. BypassesProxy(noProxy, host) equals a plain model of the header's
//     rules: names split at commas and blanks, case ignored, a bracket pair
//     around a name and one dot after it (and before a NO_PROXY name) no part
//     of it; a name matches itself and the names that end in "." + it, an
//     address (dotted quad, or in brackets) only itself; a NO_PROXY of "*"
//     matches every host.
//
// Input after the first byte: for 0 the four values in the order above,
// each ended by a backslash and another byte (NUL bytes left out), and from
// the last byte backwards one byte per variable whose lowest bit says
// whether it is set; for 1 the text; for 2 NO_PROXY, ended by a
// backslash and another byte, then the host.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "processor/proxy_settings.h"
#include "processor/redirects.h"

namespace {

void Check(bool ok, const char* what, std::string_view a, std::string_view b = {}) {
  fuzz::Check(ok, "proxy settings", what, {a, b});
}

void Environment(FuzzedDataProvider& in) {
  constexpr const char* kNames[] = {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"};
  std::string values[4];
  for (std::size_t i = 0; i < 4; ++i) {
    std::string value = in.ConsumeRandomLengthString(32);
    std::erase(value, '\0');
    const bool set = in.ConsumeBool();
    if (set) {
      setenv(kNames[i], value.c_str(), 1);
    } else {
      unsetenv(kNames[i]);
    }
    values[i] = set ? value : "";  // unset and empty are the same to the reader
  }
  const processor::ProxyEnvironment read = processor::ReadProxyEnvironment();
  Check(read.proxy == (values[0].empty() ? values[1] : values[0]), "the proxy is not the first one set", values[0],
        values[1]);
  Check(read.noProxy == (values[2].empty() ? values[3] : values[2]), "NO_PROXY is not the first one set", values[2],
        values[3]);
}

std::string PercentEncoded(std::string_view s) {
  constexpr std::string_view kKept = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";
  std::string out;
  for (const char c : s) {
    if (kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
      out += escape;
    }
  }
  return out;
}

void Proxy(std::string_view text) {
  const processor::ProxyAddress address = processor::ParseProxy(text);
  if (!address.error.empty()) return;
  Check(!address.host.empty(), "taken with an empty host", text);
  Check(address.port >= 1 && address.port <= 65535, "taken with a port out of range", text);
  for (const char c : address.host) {
    const auto byte = static_cast<unsigned char>(c);
    Check(byte > ' ' && byte != 0x7f && c != '[' && c != ']',
          "white space, a control character or a bracket in the host", text, address.host);
  }
  const std::string scheme = processor::SchemeOf(text);
  if (!scheme.empty() && text.substr(scheme.size()).starts_with("://")) {
    Check(scheme == "http", "taken with a scheme other than http", text);
  }
  const std::string hostPort = address.HostPort();
  Check(hostPort.starts_with('[') == (address.host.find(':') != std::string::npos),
        "HostPort brackets a host that is no IPv6 address, or leaves one bare", text, hostPort);

  std::string again = "http://";
  if (!address.user.empty() || !address.password.empty()) {
    again += PercentEncoded(address.user);
    if (!address.password.empty()) again += ":" + PercentEncoded(address.password);
    again += "@";
  }
  again += hostPort;
  const processor::ProxyAddress reread = processor::ParseProxy(again);
  Check(reread.error.empty(), "what was taken, written back, is refused", text, again);
  Check(reread.host == address.host && reread.port == address.port, "what was taken reads back another host or port",
        text, again);
  Check(reread.user == address.user && reread.password == address.password,
        "what was taken reads back other credentials", text, again);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Unbracketed(std::string s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return s;
}

// Four numbers of 0 to 255 (at most three digits) joined by dots.
bool DottedQuad(const std::string& s) {
  std::vector<std::string> parts(1);
  for (const char c : s) {
    if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  if (parts.size() != 4) return false;
  for (const std::string& part : parts) {
    if (part.empty() || part.size() > 3) return false;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
    }
    if (std::stoi(part) > 255) return false;
  }
  return true;
}

bool BypassModel(std::string_view noProxy, std::string_view host) {
  if (noProxy == "*") return true;
  std::vector<std::string> entries;
  std::string entry;
  for (const char c : std::string(noProxy) + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!entry.empty()) entries.push_back(entry);
      entry.clear();
    } else {
      entry += c;
    }
  }
  const std::string lower = Lower(host);
  const bool address = DottedQuad(lower) || Unbracketed(lower) != lower;
  std::string name = Unbracketed(lower);
  if (!address && name.ends_with('.')) name.pop_back();
  for (const std::string& e : entries) {
    std::string pattern = Unbracketed(Lower(e));
    if (!address && pattern.ends_with('.')) pattern.pop_back();
    if (!address && pattern.starts_with('.')) pattern.erase(0, 1);
    if (pattern.empty()) continue;
    if (name == pattern || (!address && name.ends_with("." + pattern))) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: Environment(in); break;
    case 1: Proxy(in.ConsumeRemainingBytesAsString()); break;
    default: {
      const std::string noProxy = in.ConsumeRandomLengthString(64);
      const std::string host = in.ConsumeRemainingBytesAsString();
      Check(processor::BypassesProxy(noProxy, host) == BypassModel(noProxy, host),
            "BypassesProxy differs from the plain reading of NO_PROXY", noProxy, host);
      break;
    }
  }
  return 0;
}
