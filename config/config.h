// The command line: flags dir, mode and keyword.
#ifndef LINEFUNNEL_CONFIG_CONFIG_H_
#define LINEFUNNEL_CONFIG_CONFIG_H_

#include <optional>
#include <string>
#include <vector>

namespace config {

struct Arguments {
  std::string DirPath;
  std::string Mode;
  std::string Keyword;
};

// What reading a command line decided: the arguments, or an early end with
// the texts to print first.
struct CommandLine {
  Arguments args;
  std::optional<int> exitStatus;  // set when the process must end now
  std::string errorOutput;        // for standard error
  std::string output;             // for standard output
};

// Reads `argv` (the invocation name first, then the arguments) by the flag
// rules: -name value, -name=value, --name value, --name=value; parsing stops
// at the first non-flag, at "-" alone, and just after "--"; the last value
// given wins.
CommandLine ReadCommandLine(const std::vector<std::string>& argv);

// The usage text, headed by the invocation name.
std::string Usage(const std::string& programName);

// Reads the process's command line; prints and ends the process itself on a
// missing directory (status 1), a flag error (2) or a help request (0).
Arguments ParseArgs(int argc, char** argv);

}  // namespace config

#endif  // LINEFUNNEL_CONFIG_CONFIG_H_
