/*
 * Runs ReadCommandLine on argument lists held in memory and compares the whole outcome: settings,
 * exit status and both texts. Since that function returns its messages instead of printing them,
 * no output has to be captured and no process has to end. The cases cover accepted flags, flag
 * errors, help and a missing directory, one test for each kind of ending.
 */
#include "config/config.h"

#include <gtest/gtest.h>

namespace config {
namespace {

// Written out by hand, not built with Usage, so a change to the flag table or the list of modes
// shows up as a failure here.
const std::string kUsage =
    "Usage of prog:\n"
    "  -dir string\n"
    "    \tPath to directory containing text files\n"
    "  -keyword string\n"
    "    \tKeyword for filter mode (default \"error\")\n"
    "  -mode string\n"
    "    \tProcessing mode: filter | wordcount | apicall | retryapi (default \"filter\")\n";

// Puts the invocation name in front, since reading starts at index 1 and would otherwise skip the
// first argument under test.
CommandLine Read(std::vector<std::string> args) {
  args.insert(args.begin(), "prog");
  return ReadCommandLine(args);
}

TEST(ReadCommandLine, AcceptsEveryFlagForm) {
  struct Case {
    std::vector<std::string> args;
    Arguments want;
  };
  const Case cases[] = {
      {{"-dir", "d"}, {"d", "filter", "error"}},
      {{"-dir=d"}, {"d", "filter", "error"}},
      {{"--dir", "d"}, {"d", "filter", "error"}},
      {{"--dir=d"}, {"d", "filter", "error"}},
      {{"-dir", "d", "-mode", "wordcount", "-keyword", "Warn"}, {"d", "wordcount", "Warn"}},
      // The next argument is the value even when it looks like a flag.
      {{"-dir", "-mode", "-keyword", "--"}, {"-mode", "filter", "--"}},
      {{"-dir=a=b"}, {"a=b", "filter", "error"}},
      {{"-dir", "d", "-keyword="}, {"d", "filter", ""}},
      // The last value wins.
      {{"-dir", "a", "-dir", "b"}, {"b", "filter", "error"}},
      // Parsing stops at a non-flag, at "-" alone, and just after "--".
      {{"-dir", "d", "extra", "-mode", "x"}, {"d", "filter", "error"}},
      {{"-dir", "d", "-", "-mode", "x"}, {"d", "filter", "error"}},
      {{"-dir", "d", "--", "-mode", "x"}, {"d", "filter", "error"}},
      {{"-dir", "d", "--", "--", "-bogus"}, {"d", "filter", "error"}},
      {{"-mode", "", "-dir", "d"}, {"d", "", "error"}},
  };
  for (const Case& c : cases) {
    // The checks below share their lines between cases, so the trace tells which arguments failed.
    SCOPED_TRACE(testing::PrintToString(c.args));
    CommandLine got = Read(c.args);
    EXPECT_FALSE(got.exitStatus.has_value());
    EXPECT_EQ(got.args.DirPath, c.want.DirPath);
    EXPECT_EQ(got.args.Mode, c.want.Mode);
    EXPECT_EQ(got.args.Keyword, c.want.Keyword);
    EXPECT_EQ(got.output, "");
    EXPECT_EQ(got.errorOutput, "");
  }
}

// Bad syntax quotes the argument as typed, while the other errors show the bare name after one
// dash: "--verbose=1" is reported as "-verbose".
TEST(ReadCommandLine, RejectsBadFlagsWithUsageAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-Dir", "d"}, "flag provided but not defined: -Dir"},
      {{"-dir", "d", "--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"---dir", "d"}, "bad flag syntax: ---dir"},
      {{"-=d"}, "bad flag syntax: -=d"},
      {{"--=d"}, "bad flag syntax: --=d"},
      {{"-dir"}, "flag needs an argument: -dir"},
      {{"-dir", "d", "--keyword"}, "flag needs an argument: -keyword"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CommandLine got = Read(c.args);
    // An unset status compares unequal to 2, so a wrongly accepted line fails here without reading
    // an empty optional.
    EXPECT_EQ(got.exitStatus, 2);
    EXPECT_EQ(got.errorOutput, c.firstLine + "\n" + kUsage);
    EXPECT_EQ(got.output, "");
  }
}

// Help ends the reading at once, so "-bogus" is never reported, and the value in "-help=x" is
// ignored.
TEST(ReadCommandLine, HelpPrintsUsageAndEndsWithStatusZero) {
  for (const char* help : {"-h", "-help", "--h", "--help", "-help=x"}) {
    SCOPED_TRACE(help);
    CommandLine got = Read({"-dir", "d", help, "-bogus"});
    EXPECT_EQ(got.exitStatus, 0);
    EXPECT_EQ(got.errorOutput, kUsage);
    EXPECT_EQ(got.output, "");
  }
}

// An empty directory counts as missing, however it is given. In the last case "stray" stops the
// parsing before "-dir" is reached.
TEST(ReadCommandLine, MissingDirectoryEndsWithStatusOneOnStandardOutput) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-dir", ""}, {"-dir="}, {"-mode", "wordcount"}, {"stray", "-dir", "d"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    CommandLine got = Read(args);
    EXPECT_EQ(got.exitStatus, 1);
    EXPECT_EQ(got.output, "Please provide a directory path using -dir flag\n");
    EXPECT_EQ(got.errorOutput, "");
  }
}

TEST(Usage, NamesTheInvocationUnchanged) {
  // The name is 20 characters, so 9 for "Usage of ", 20, and 3 for the colon, line feed and first
  // space make 32.
  EXPECT_EQ(Usage("./bin/linefunnel --x").substr(0, 32), "Usage of ./bin/linefunnel --x:\n ");
}

}  // namespace
}  // namespace config
