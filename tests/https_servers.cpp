/*
 * Runs the local HTTPS server and the CONNECT proxy as python3 programs, steers both through one
 * control file and reads back what they logged. The constructor makes the certificates, writes the
 * control file, starts the server and then the proxy, which needs the server's port. Between
 * cases, Reset replaces the control text and empties both logs, so Requests and Connects report
 * only what came after it. The silent server and extra proxies start on demand, and Reset leaves
 * the silent server's log as it is.
 */
#include "tests/https_servers.h"

#include <cstdio>
#include <stdexcept>

namespace test_util {

namespace {

// The machine's path of a script in tests/servers/.
std::string Script(const std::string& name) {
  return MachinePath(std::string(LINEFUNNEL_SOURCE_DIR) + "/tests/servers/" + name);
}

// The port a server prints on its first line.
int PortOf(MachineProgram& server, const std::string& name) {
  // std::stoi reads leading digits and ignores what follows; a line without a number, or with one
  // too large for int, becomes an error that names the script and quotes the line.
  const std::string line = server.FirstLine();
  try {
    return std::stoi(line);
  } catch (const std::exception&) {
    throw std::runtime_error(name + " printed no port but \"" + line + "\"");
  }
}

}  // namespace

// certs_ is built from dir_, so dir_ must be declared before it in the class.
Servers::Servers(Start start) : certs_(MakeTestCertificates(dir_)) {
  if (start == Start::kCertificatesOnly) return;
  // Puts the control file and empty logs in place before either program is given their paths.
  Reset("");
  const std::string control = MachinePath(Log("control"));
  server_.emplace(std::vector<std::string>{"python3", Script("https_server.py"), "--certs", certs_.machineDir,
                                           "--log", MachinePath(Log("server.log")), "--control", control});
  serverPort_ = PortOf(*server_, "https_server.py");
  proxy_.emplace(std::vector<std::string>{"python3", Script("connect_proxy.py"), "--target-port",
                                          std::to_string(serverPort_), "--log", MachinePath(Log("proxy.log")),
                                          "--control", control});
  proxyPort_ = PortOf(*proxy_, "connect_proxy.py");
}

Servers::~Servers() = default;

std::string Servers::CaFile() const { return certs_.dir + "/ca.pem"; }
std::string Servers::CaDir() const { return certs_.dir + "/cadir"; }

std::string Servers::LocalUrl(const std::string& path) const {
  return Cat("https://localhost:", std::to_string(serverPort_), path);
}

std::string Servers::ProxyUrl() const { return Cat("http://127.0.0.1:", std::to_string(proxyPort_)); }

std::string Servers::RawMode(const std::string& bytes) {
  std::string control = "raw:";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII stays as it is; other bytes and '%' itself become %XX, so the result holds
    // no space or line break: "a b\r\n" gives "raw:a%20b%0D%0A". The unsigned cast keeps bytes
    // from 0x80 up from turning negative, which would print as FFFFFF.. and be cut to "%FF".
    if (byte > ' ' && byte < 0x7f && c != '%') {
      control += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      control += escaped;
    }
  }
  return control;
}

void Servers::Reset(const std::string& control) const {
  dir_.Write("control", control);
  dir_.Write("server.log", "");
  dir_.Write("proxy.log", "");
}

std::vector<ServerRecord> Servers::Requests() const { return ReadServerLog(Log("server.log")); }
std::vector<ServerRecord> Servers::Connects() const { return ReadServerLog(Log("proxy.log")); }

std::string Servers::AddProxy(int port, const std::string& log, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", Script("connect_proxy.py"), "--target-port", std::to_string(port),
                                   "--log", MachinePath(Log(log))};
  // Only the caller's args can add a --control, so without one this proxy is not handed the file
  // that Reset writes.
  argv.insert(argv.end(), args.begin(), args.end());
  added_.push_back(std::make_unique<MachineProgram>(argv));
  return Cat("http://127.0.0.1:", std::to_string(PortOf(*added_.back(), "connect_proxy.py")));
}

int Servers::SilentPort() {
  // Started at the first call; later calls return the same port.
  if (!silent_) {
    silent_.emplace(std::vector<std::string>{"python3", Script("silent_server.py"), "--log",
                                             MachinePath(Log("silent.log"))});
    silentPort_ = PortOf(*silent_, "silent_server.py");
  }
  return silentPort_;
}

std::vector<ServerRecord> Servers::SilentConnections() const { return ReadServerLog(Log("silent.log")); }

std::map<std::string, std::string> Servers::TrustEnv() const {
  if (kWindows) return {};
  return {{"SSL_CERT_FILE", CaFile()}};
}

std::map<std::string, std::string> Servers::Env(const std::string& proxyUrl) const {
  std::map<std::string, std::string> env = {{"HTTPS_PROXY", proxyUrl.empty() ? ProxyUrl() : proxyUrl},
                                            {"https_proxy", ""},
                                            {"NO_PROXY", ""},
                                            {"no_proxy", ""},
                                            {"SSL_CERT_FILE", ""},
                                            {"SSL_CERT_DIR", ""}};
  // Trust settings go in last, to replace the blank SSL_CERT_FILE above.
  for (const auto& [name, value] : TrustEnv()) env[name] = value;
  return env;
}

std::string Servers::Log(const std::string& name) const { return dir_.Path(name); }

}  // namespace test_util
