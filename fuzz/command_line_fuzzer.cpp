// Any argument vector: ReadCommandLine (what ParseArgs prints and ends the
// process by) must come to the outcome that a plain reading of the flag rules
// gives. The input is the argument vector with NUL bytes between the
// arguments, the invocation name first; an empty input is an empty vector.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace {

struct Outcome {
  std::string dir;
  std::string mode = "filter";
  std::string keyword = "error";
  std::optional<int> exitStatus;
  std::string errorLine;  // the line before the usage text, for status 2
};

// The flag rules as the usage documentation states them, one argument at a
// time.
Outcome Model(const std::vector<std::string>& argv) {
  Outcome out;
  auto fail = [&](std::string line) {
    out.exitStatus = 2;
    out.errorLine = std::move(line);
    return out;
  };
  std::size_t i = 1;
  while (i < argv.size()) {
    const std::string arg = argv[i++];
    if (arg == "--") break;                           // consumed, and the end of the flags
    if (arg == "-" || arg.empty() || arg[0] != '-') break;  // not a flag
    const std::string body = arg.substr(arg.starts_with("--") ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + arg);

    const std::size_t equals = body.find('=');
    const std::string name = body.substr(0, equals);
    std::string* field = name == "dir" ? &out.dir : name == "mode" ? &out.mode : name == "keyword" ? &out.keyword
                                                                                                 : nullptr;
    if (field == nullptr) {
      if (name == "h" || name == "help") {
        out.exitStatus = 0;
        return out;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (equals != std::string::npos) {
      *field = body.substr(equals + 1);
    } else if (i < argv.size()) {
      *field = argv[i++];
    } else {
      return fail("flag needs an argument: -" + name);
    }
  }
  if (out.dir.empty()) out.exitStatus = 1;
  return out;
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "command line: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv;
  if (size > 0) {
    argv.emplace_back();
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        argv.emplace_back();
      } else {
        argv.back() += static_cast<char>(data[i]);
      }
    }
  }

  const config::CommandLine got = config::ReadCommandLine(argv);
  const Outcome want = Model(argv);
  const std::string name = argv.empty() ? "linefunnel" : argv[0];
  const std::string usage = config::Usage(name);
  Check(usage.starts_with("Usage of " + name + ":\n"), "usage names the invocation unchanged");

  Check(got.exitStatus == want.exitStatus, "exit status");
  if (!want.exitStatus) {
    Check(got.args.DirPath == want.dir, "dir");
    Check(got.args.Mode == want.mode, "mode");
    Check(got.args.Keyword == want.keyword, "keyword");
    Check(got.output.empty() && got.errorOutput.empty(), "nothing printed");
    return 0;
  }
  switch (*want.exitStatus) {
    case 0:
      Check(got.errorOutput == usage && got.output.empty(), "help prints the usage alone");
      break;
    case 1:
      Check(got.output == "Please provide a directory path using -dir flag\n" && got.errorOutput.empty(),
            "missing directory message");
      break;
    default:
      Check(got.errorOutput == want.errorLine + "\n" + usage && got.output.empty(), "error line and usage");
  }
  return 0;
}
