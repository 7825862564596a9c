// The proxy settings of the posting modes: how the program reads them from
// the environment, how a proxy URL is taken apart, and which hosts NO_PROXY
// keeps away from the proxy. The program reads them itself, so that both
// HTTPS backends (libcurl, WinHTTP) take the same ones; pure text work,
// tested on every platform.
#ifndef LINEFUNNEL_PROCESSOR_PROXY_SETTINGS_H_
#define LINEFUNNEL_PROCESSOR_PROXY_SETTINGS_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace processor {

// The first of `names` that is set to a non-empty value, or "".
std::string FirstSetVariable(std::initializer_list<const char*> names);

// The proxy settings of the environment: HTTPS_PROXY before https_proxy,
// NO_PROXY before no_proxy. ALL_PROXY is no proxy setting here.
struct ProxyEnvironment {
  std::string proxy;    // "" for none
  std::string noProxy;  // "" for none
};
ProxyEnvironment ReadProxyEnvironment();

// A proxy given as libcurl takes it: [scheme://][user[:password]@]host[:port],
// where only an http:// proxy (or no scheme) is spoken to; the port defaults
// to 1080 as libcurl's does. User and password are percent-decoded.
struct ProxyAddress {
  std::string host;  // without brackets for an IPv6 address
  int port = 1080;
  std::string user, password;
  std::string error;  // when the text is no such proxy; may quote it, password and all
  // "host:port" (brackets kept for IPv6), as WinHTTP wants a named proxy.
  std::string HostPort() const;
};
ProxyAddress ParseProxy(std::string_view proxy);

// Whether `host` is excluded from the proxy by `noProxy` as libcurl reads it:
// names separated by commas (or spaces), each matching itself and the names
// below it ("example.com" and ".example.com" both match "a.example.com"), and
// a NO_PROXY of "*" alone matching all. Case is ignored; one dot at the end
// of a name, and at the start of a NO_PROXY name, is no part of it. An IP
// address matches only itself (libcurl's address ranges, "10.0.0.0/8", are
// not read).
bool BypassesProxy(std::string_view noProxy, std::string_view host);

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_PROXY_SETTINGS_H_
