/*
 * Walks an argument vector once against a table of flags and turns it into settings, or into an
 * exit status with the text to print. The same table supplies the defaults and the usage text, so
 * a flag is added in one place. ReadCommandLine and Usage only return data; ParseArgs does the
 * printing and ends the process.
 */
#include "config/config.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "processor/modes.h"
#include "utils/console.h"
#include "utils/platform.h"

namespace config {
namespace {

// The member pointer lets one loop store into whichever field a flag names. The views own nothing,
// so their text must outlive the table.
struct Flag {
  std::string_view name;
  std::string_view defaultValue;
  std::string_view usage;
  std::string Arguments::*field;
};

// Held in a named constant because kFlags keeps only a view of the text.
constexpr auto kModeUsage = processor::WithModeList("Processing mode: ");

// In order of name, which is also the order of the usage text.
constexpr std::array<Flag, 3> kFlags = {{
    {"dir", "", "Path to directory containing text files", &Arguments::DirPath},
    {"keyword", "error", "Keyword for filter mode", &Arguments::Keyword},
    {"mode", "filter", kModeUsage.view(), &Arguments::Mode},
}};

// The match is exact and case-sensitive; null leaves the caller to tell a help request from an
// unknown flag.
const Flag* FindFlag(std::string_view name) {
  for (const Flag& flag : kFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// `text` in double quotes, with backslash escapes for quotes, backslashes and
// control bytes.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // escaped as control bytes.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          // Room for a backslash, x, two digits and the terminator, as in \x01.
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

CommandLine Fail(CommandLine result, const std::string& message, const std::string& programName) {
  result.errorOutput = message + "\n" + Usage(programName);
  result.exitStatus = 2;
  return result;
}

}  // namespace

std::string Usage(const std::string& programName) {
  std::string text = "Usage of " + programName + ":\n";
  for (const Flag& flag : kFlags) {
    text += "  -";
    text += flag.name;
    text += " string\n    \t";
    text += flag.usage;
    if (!flag.defaultValue.empty()) text += " (default " + Quote(flag.defaultValue) + ")";
    text += "\n";
  }
  return text;
}

CommandLine ReadCommandLine(const std::vector<std::string>& argv) {
  CommandLine result;
  // Defaults go in first, so flags not given keep them.
  for (const Flag& flag : kFlags) result.args.*flag.field = flag.defaultValue;
  const std::string programName = argv.empty() ? "linefunnel" : argv[0];

  for (std::size_t i = 1; i < argv.size();) {
    const std::string& arg = argv[i];
    // The size test also makes arg[1] safe to read below.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(std::move(result), "bad flag syntax: " + arg, programName);
    }
    // Step past the flag now, so that i is where a separate value would be.
    ++i;

    // Tells "-keyword=", an empty value, from "-keyword", which takes the next argument.
    std::optional<std::string> value;
    // Only the first equals sign splits: "-dir=a=b" gives dir the value "a=b".
    if (std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    }
    const Flag* flag = FindFlag(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        result.errorOutput = Usage(programName);
        result.exitStatus = 0;
        return result;
      }
      return Fail(std::move(result), "flag provided but not defined: -" + std::string(name), programName);
    }
    if (!value) {
      if (i == argv.size()) {
        return Fail(std::move(result), "flag needs an argument: -" + std::string(name), programName);
      }
      value = argv[i++];  // taken even when it begins with "-"
    }
    result.args.*flag->field = std::move(*value);
  }

  // Tested after the loop, so a flag error or help request wins over a missing directory.
  if (result.args.DirPath.empty()) {
    result.output = "Please provide a directory path using -dir flag\n";
    result.exitStatus = 1;
  }
  return result;
}

Arguments ParseArgs(int argc, char** argv) {
  CommandLine commandLine = ReadCommandLine(utils::platform::CommandLineArguments(argc, argv));
  if (!commandLine.errorOutput.empty()) utils::console::WriteError(commandLine.errorOutput);
  if (!commandLine.output.empty()) {
    std::string_view message = commandLine.output;
    message.remove_suffix(1);  // Println adds the line feed back
    utils::console::Println({message});
  }
  // Tests whether a status is set, not its value: help's 0 must end the process too.
  if (commandLine.exitStatus) utils::console::Exit(*commandLine.exitStatus);
  return std::move(commandLine.args);
}

}  // namespace config
