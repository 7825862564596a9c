// The local servers the posting tests talk to (tests/servers/): the test
// certificates, the scripted HTTPS server, the CONNECT proxy in front of it,
// and on demand a port that accepts connections and never speaks. The same
// on both systems; on Windows they run beside wine, on the machine itself.
#ifndef LINEFUNNEL_TESTS_HTTPS_SERVERS_H_
#define LINEFUNNEL_TESTS_HTTPS_SERVERS_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace test_util {

// Where the test certificates are (tests/servers/make_certs.sh): as this
// process names the directory, and as the machine's programs name it.
struct TestCertificates {
  std::string dir;
  std::string machineDir;
};
// Makes the test certificates below `dir`. On Windows one CA serves all the
// test processes of a run and is trusted in the wine prefix's Root store.
// Throws when it cannot.
TestCertificates MakeTestCertificates(const TempDir& dir);

class Servers {
 public:
  enum class Start { kServerAndProxy, kCertificatesOnly };

  // Starts them, in a temporary directory of their own; throws when one does
  // not start.
  explicit Servers(Start start = Start::kServerAndProxy);
  ~Servers();
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  const TempDir& dir() const { return dir_; }
  const TestCertificates& certs() const { return certs_; }
  int serverPort() const { return serverPort_; }
  int proxyPort() const { return proxyPort_; }
  std::string CaFile() const;
  std::string CaDir() const;
  // The HTTPS server under a name its certificate bears.
  std::string LocalUrl(const std::string& path = "/post") const;
  std::string ProxyUrl() const;

  // The server's mode for a reply to /post of exactly `bytes`.
  static std::string RawMode(const std::string& bytes);

  // New settings (key=value lines, see https_server.py) for the server and
  // the proxy; forgets what they logged so far.
  void Reset(const std::string& control) const;
  std::vector<ServerRecord> Requests() const;
  std::vector<ServerRecord> Connects() const;

  // Another CONNECT proxy, in front of `port`, logging into `log` in dir()
  // (the proxy's own log, which Connects reads, by default), with `args`
  // as connect_proxy.py takes them; its URL. It runs as long as the servers.
  std::string AddProxy(int port, const std::string& log = "proxy.log", const std::vector<std::string>& args = {});

  // The port that never speaks, started on first use, and what reached it.
  int SilentPort();
  std::vector<ServerRecord> SilentConnections() const;

  // What makes HttpClient, in this process or in the binary, trust the test
  // CA: SSL_CERT_FILE on POSIX; nothing on Windows, where the Root store
  // holds it.
  std::map<std::string, std::string> TrustEnv() const;
  // The environment that routes the binary through the proxy (this one, or
  // `proxyUrl`) and trusts the test CA; empty values hide any proxy settings
  // of the caller.
  std::map<std::string, std::string> Env(const std::string& proxyUrl = "") const;

 private:
  std::string Log(const std::string& name) const;

  TempDir dir_;
  TestCertificates certs_;
  std::optional<MachineProgram> server_, proxy_, silent_;
  std::vector<std::unique_ptr<MachineProgram>> added_;
  int serverPort_ = 0;
  int proxyPort_ = 0;
  int silentPort_ = 0;
};

}  // namespace test_util

#endif  // LINEFUNNEL_TESTS_HTTPS_SERVERS_H_
