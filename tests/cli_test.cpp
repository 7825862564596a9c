// Black-box tests of the built program: its command line, what it prints and
// how it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/reference.h"
#include "tests/https_servers.h"
#include "tests/test_util.h"

namespace {

using test_util::Cat;
using test_util::MakeFifo;
using test_util::RunLinefunnel;
using test_util::RunResult;
using test_util::SplitLines;
using test_util::TempDir;

namespace fs = std::filesystem;

const std::string kNoDir = "Please provide a directory path using -dir flag\n";
const std::string kNoFiles = "No .txt files found in the directory.\n";
// It has no line feed, unlike the two messages above: it is compared with single lines from
// SplitLines, while those are compared with the whole output.
const std::string kInvalidMode = "Invalid mode selected. Choose from: filter | wordcount | apicall | retryapi";

// UTF-8 encodings of the characters the text rules single out.
const std::string kNoBreakSpace = "\xC2\xA0";         // U+00A0, white space
const std::string kNextLine = "\xC2\x85";             // U+0085, white space
const std::string kIdeographicSpace = "\xE3\x80\x80";  // U+3000, white space
const std::string kZeroWidthSpace = "\xE2\x80\x8B";   // U+200B, not white space
const std::string kKelvin = "\xE2\x84\xAA";           // U+212A, lower-cases to "k"

// The text names the program by the path it was started with, so it is built from
// LinefunnelBinary() and cannot be a constant.
std::string Usage() {
  return Cat("Usage of ", test_util::LinefunnelBinary(), ":\n",
             "  -dir string\n    \tPath to directory containing text files\n",
             "  -keyword string\n    \tKeyword for filter mode (default \"error\")\n",
             "  -mode string\n    \tProcessing mode: filter | wordcount | apicall | retryapi (default \"filter\")\n");
}

// Lines of different files may come out in any order, so tests over several files compare sorted
// copies. The argument is taken by value, which leaves the caller's own order intact for checks
// that need it.
std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// With position 0, rfind tries a match at the start alone, so a long text is not searched through.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Renders an argument list for failure messages.
std::string Show(const std::vector<std::string>& args) {
  std::string shown = "args:";
  // The brackets keep an empty argument or one with spaces visible: {"-dir", ""} is shown as
  // "args: [-dir] []".
  for (const std::string& arg : args) shown += Cat(" [", arg, "]");
  return shown;
}

// --- Command line ---

TEST(CliFlags, FormsOrderAndEndOfFlags) {
  TempDir tmp;
  // Each line begins with a word that some case below uses as its keyword, so the line printed
  // tells which value the flags ended up with. Four lines of two words give the count of 8.
  tmp.Write("a/a.txt", "error here\nwarn here\n-v here\nk=v here\n");
  tmp.Write("b/b.txt", "error in b\n");
  const std::string a = tmp.Path("a"), b = tmp.Path("b");
  const std::string errorLine = "Filtered: error here\n";

  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  // In {"-keyword", "-dir", a} the keyword swallows "-dir"; the path is then the first non-flag,
  // parsing stops there, and the run ends for want of a directory. "-keyword=k=v" is split at its
  // first "=" alone. An empty keyword is accepted but matches nothing, hence the empty output with
  // status 0.
  const Case cases[] = {
      {{"-dir", a}, errorLine, 0},
      {{"-dir=" + a}, errorLine, 0},
      {{"--dir", a}, errorLine, 0},
      {{"--dir=" + a}, errorLine, 0},
      {{"-dir", a, "-keyword", "WARN"}, "Filtered: warn here\n", 0},
      // Without "=", the next argument is the value whatever it looks like.
      {{"-dir", a, "-keyword", "-v"}, "Filtered: -v here\n", 0},
      {{"-keyword", "-dir", a}, kNoDir, 1},
      {{"-dir", a, "--keyword=-v"}, "Filtered: -v here\n", 0},
      {{"-dir", a, "-keyword=k=v"}, "Filtered: k=v here\n", 0},
      {{"-dir", a, "-keyword="}, "", 0},
      {{"-mode", "wordcount", "-dir", a}, "Total Word Count: 8\n", 0},
      // The last value wins.
      {{"-dir", a, "-mode=wordcount", "--mode", "filter"}, errorLine, 0},
      {{"-dir", b, "--dir", a}, errorLine, 0},
      {{"-dir", a, "-dir="}, kNoDir, 1},
      // Parsing stops at the first non-flag, at "-" alone, and just after "--".
      {{"-dir", a, "stray", "-keyword", "warn"}, errorLine, 0},
      {{"-dir", a, "stray", "-bogus"}, errorLine, 0},
      {{"-dir", a, "-", "-keyword", "warn"}, errorLine, 0},
      {{"-dir", a, "--", "-keyword", "warn"}, errorLine, 0},
      {{"-dir", a, "--", "--bogus"}, errorLine, 0},
      {{"--", "-dir", a}, kNoDir, 1},
      {{"stray", "-dir", a}, kNoDir, 1},
      {{}, kNoDir, 1},
      {{"-dir", ""}, kNoDir, 1},
      {{"-mode", "wordcount"}, kNoDir, 1},
  };
  for (const Case& c : cases) {
    RunResult run = RunLinefunnel(c.args);
    EXPECT_EQ(run.out, c.out) << Show(c.args);
    EXPECT_EQ(run.status, c.status) << Show(c.args);
    EXPECT_EQ(run.err, "") << Show(c.args);
  }
}

TEST(CliFlags, HelpPrintsUsageToStandardError) {
  TempDir tmp;
  tmp.Write("a.txt", "error\n");
  // Help takes effect where it is met: in the last case "-bogus" comes after "--help" and is not
  // reported. The case with a valid directory shows that no file is processed either, since a.txt
  // holds a line the default filter would print.
  const std::vector<std::string> cases[] = {
      {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-dir", tmp.path(), "-h"}, {"-mode", "wordcount", "--help", "-bogus"},
  };
  for (const auto& args : cases) {
    RunResult run = RunLinefunnel(args);
    EXPECT_EQ(run.err, Usage()) << Show(args);
    EXPECT_EQ(run.out, "") << Show(args);
    EXPECT_EQ(run.status, 0) << Show(args);
  }
}

TEST(CliFlags, ErrorsPrintOneLineThenUsage) {
  TempDir tmp;
  tmp.Write("a.txt", "error\n");
  const std::string dir = tmp.path();
  // A syntax error quotes the argument as it was typed, while the other two kinds give the bare
  // flag name behind one dash: "--verbose" is reported as "-verbose", and "--bogus=1" loses its
  // value too. Names are case-sensitive, so "-Dir" and "-H" are unknown flags.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"---dir", dir}, "bad flag syntax: ---dir"},
      {{"-dir", dir, "-=x"}, "bad flag syntax: -=x"},
      {{"--=", dir}, "bad flag syntax: --="},
      {{"-dir", dir, "---"}, "bad flag syntax: ---"},
      {{"-Dir", dir}, "flag provided but not defined: -Dir"},
      {{"-H"}, "flag provided but not defined: -H"},
      {{"-dir", dir, "--verbose"}, "flag provided but not defined: -verbose"},
      {{"--bogus=1", "-dir", dir}, "flag provided but not defined: -bogus"},
      // A flag error wins over the missing directory.
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-dir"}, "flag needs an argument: -dir"},
      {{"-dir", dir, "--mode"}, "flag needs an argument: -mode"},
      {{"-dir", dir, "-mode", "wordcount", "-keyword"}, "flag needs an argument: -keyword"},
  };
  for (const auto& [args, line] : cases) {
    RunResult run = RunLinefunnel(args);
    EXPECT_EQ(run.err, Cat(line, "\n", Usage())) << Show(args);
    EXPECT_EQ(run.out, "") << Show(args);
    // Status 2 sets flag errors apart from a missing or unreadable directory, which ends with 1.
    EXPECT_EQ(run.status, 2) << Show(args);
  }
}

// --- The directory ---

TEST(CliDirectory, MissingDirectoryIsAnError) {
  TempDir tmp;
  const std::string missing = tmp.Path("missing");
  RunResult run = RunLinefunnel({"-dir", missing});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  // Exactly one line: the failure must not be followed by the message about finding no .txt files.
  // Beyond the prefix and the path, the wording is left open.
  ASSERT_EQ(SplitLines(run.out).size(), 1u) << run.out;
  EXPECT_TRUE(StartsWith(run.out, "Error reading directory: ")) << run.out;
  EXPECT_NE(run.out.find(missing), std::string::npos) << run.out;
}

TEST(CliDirectory, UnlistableSubdirectoryFailsTheWholeRun) {
  SKIP_WHERE(kWindows, "no permission bits to take away under wine");
  TempDir tmp;
  tmp.Write("root/a.txt", "error in a\n");  // found before the locked directory
  tmp.Write("root/b/c.txt", "error in c\n");
  tmp.Write("root/z.txt", "error in z\n");
  const std::string locked = tmp.Lock("root/b");

  // Root may list a directory whatever its permission bits say, so the program has to run as an
  // ordinary user for the lock to have an effect.
  RunResult run = RunLinefunnel({"-dir", tmp.Path("root")}, {}, "", /*unprivileged=*/true);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  // a.txt and z.txt are readable and both hold a matching line, yet only the error may appear.
  // Printing matches while the tree is still being walked would break this.
  ASSERT_EQ(SplitLines(run.out).size(), 1u) << run.out;
  EXPECT_TRUE(StartsWith(run.out, "Error reading directory: ")) << run.out;
  EXPECT_NE(run.out.find(locked), std::string::npos) << run.out;
}

TEST(CliDirectory, NoTextFilesInAnyMode) {
  TempDir tmp;
  const std::string empty = tmp.MakeDir("empty");
  // The suffix has to be exactly ".txt" at the end of a file's own name: upper case, a further
  // suffix and a name without one are all passed over. The directory old.txt neither counts as a
  // text file itself nor lends its suffix to the file inside.
  tmp.Write("other/notes.TXT", "error\n");
  tmp.Write("other/a.txt.bak", "error\n");
  tmp.Write("other/readme", "error\n");
  tmp.Write("other/old.txt/readme", "error\n");
  for (const std::string& dir : {empty, tmp.Path("other")}) {
    // "Bogus" is here to fix the order of the checks: with no files to read, the run reports that,
    // with status 1, before it would complain about the mode.
    for (const char* mode : {"filter", "wordcount", "Bogus"}) {
      RunResult run = RunLinefunnel({"-dir", dir, "-mode", mode});
      EXPECT_EQ(run.out, kNoFiles) << dir << " " << mode;
      EXPECT_EQ(run.status, 1) << dir << " " << mode;
      EXPECT_EQ(run.err, "") << dir << " " << mode;
    }
  }
}

// --- Modes ---

TEST(CliMode, InvalidModeIsReportedAndNothingIsProcessed) {
  TempDir tmp;
  tmp.Write("a.txt", "error one\nerror two\n");
  // Modes are compared byte for byte, with no trimming or case folding, and an explicit empty
  // value does not fall back to the default.
  for (const char* mode : {"Filter", " filter", "filter ", "", "WORDCOUNT", "word count"}) {
    RunResult run = RunLinefunnel({"-dir", tmp.path(), "-mode", mode});
    EXPECT_EQ(run.status, 0) << "[" << mode << "]";
    EXPECT_EQ(run.err, "") << "[" << mode << "]";
    const std::vector<std::string> lines = SplitLines(run.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kInvalidMode), 1) << "[" << mode << "] " << run.out;
    // Any "Filtered: " or count line fails here. Lines about files that could not be opened are
    // tolerated, so the test does not depend on whether reading had begun.
    for (const std::string& line : lines) {
      EXPECT_TRUE(line == kInvalidMode || StartsWith(line, "Error opening file: ")) << "[" << mode << "] " << line;
    }
  }
}

TEST(CliWordCount, CountsWordsOfEveryTextFile) {
  TempDir tmp;
  // The three files hold 4, 5 and 4 words, 13 in all. In two.txt the no-break and ideographic
  // spaces separate words but the zero-width space does not, which leaves a, b, c joined to d, e
  // and f. In three.txt the last word counts although no line feed follows it.
  tmp.Write("one.txt", "one two  three\n\n\tfour\r\n");
  tmp.Write("two.txt", Cat("a", kNoBreakSpace, "b c", kZeroWidthSpace, "d e", kIdeographicSpace, "f\n"));
  tmp.Write("sub/three.txt", "no final line feed");
  tmp.Write("skipped.md", "these words are not counted\n");
  RunResult run = RunLinefunnel({"-dir", tmp.path(), "-mode", "wordcount"});
  EXPECT_EQ(run.out, "Total Word Count: 13\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

TEST(CliWordCount, ZeroWhenNoFileOpens) {
  SKIP_WHERE(kWindows, "needs a FIFO and a symbolic link, which wine cannot make");
  TempDir tmp;
  const std::string dangling = tmp.Path("dangling.txt"), fifo = tmp.Path("fifo.txt");
  fs::create_symlink(tmp.Path("missing"), dangling);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // program that simply opened it would hang.
  MakeFifo(fifo);
  RunResult run = RunLinefunnel({"-dir", tmp.path(), "-mode", "wordcount"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = SplitLines(run.out);
  // The total is printed once all lines have been received, so it comes last, after both errors.
  // The errors themselves may come in either order; sorting puts dangling.txt before fifo.txt.
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[2], "Total Word Count: 0");
  const std::vector<std::string> errors = Sorted({lines[0], lines[1]});
  EXPECT_TRUE(StartsWith(errors[0], Cat("Error opening file: ", dangling, " "))) << run.out;
  EXPECT_TRUE(StartsWith(errors[1], Cat("Error opening file: ", fifo, " "))) << run.out;
}

// --- Filter ---

TEST(CliFilter, MatchesTheKeywordAsAWholeWordIgnoringCase) {
  TempDir tmp;
  struct Line {
    std::string text;
    bool matches;
  };
  // Words are bounded by white space alone, so punctuation belongs to the word it touches:
  // "error:" and "(error)" are not the keyword.
  const Line lines[] = {
      {"error at the start", true},
      {"in the middle ERROR too", true},
      {"Error", true},
      {"error: with a colon", false},
      {"(error) in parens", false},
      {"errors plural", false},
      {"anerror joined", false},
      {"error error twice, printed once", true},
      {"", false},
      {"   ", false},
      {"tab\terror", true},
      {"vertical\verror", true},
      {Cat("no-break", kNoBreakSpace, "error"), true},
      {Cat("next-line", kNextLine, "error"), true},
      {Cat("ideographic", kIdeographicSpace, "error"), true},
      {Cat("zero-width", kZeroWidthSpace, "error"), false},
      {"last line error", true},
  };
  // With a single file the output order is fixed, so the expected text is built in file order and
  // compared as it stands, without sorting.
  std::string content, want;
  for (const Line& line : lines) {
    content += Cat(line.text, "\n");
    if (line.matches) want += Cat("Filtered: ", line.text, "\n");
  }
  tmp.Write("a.txt", content);
  RunResult run = RunLinefunnel({"-dir", tmp.path()});
  EXPECT_EQ(run.out, want);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
}

TEST(CliFilter, KeywordRules) {
  struct Case {
    std::string keyword, content, out;
  };
  // Keyword and words are both folded to lower case before they are compared, but the line is
  // printed with its original bytes: "k" finds the Kelvin sign and "K", and not "kk". "L'ÉTÉ" is
  // one word, so the keyword "été" does not match it.
  const Case cases[] = {
      {"k", Cat("5 ", kKelvin, "\nk\nK\nkk\n"), Cat("Filtered: 5 ", kKelvin, "\nFiltered: k\nFiltered: K\n")},
      {"ERROR", "an error\nno\n", "Filtered: an error\n"},
      // U+00E9 and U+00C9: é and É.
      {"\xC3\xA9t\xC3\xA9", "L'\xC3\x89T\xC3\x89\n\xC3\x89T\xC3\x89 chaud\n", "Filtered: \xC3\x89T\xC3\x89 chaud\n"},
      // No word is empty or holds white space.
      {"", "error\n\n \n", ""},
      {"a b", "a b\n", ""},
      {" error", "error\n  error\n", ""},
      {Cat("a", kNoBreakSpace, "b"), Cat("a", kNoBreakSpace, "b\n"), ""},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so that only this case's a.txt is found.
    TempDir tmp;
    tmp.Write("a.txt", c.content);
    RunResult run = RunLinefunnel({"-dir", tmp.path(), "-keyword", c.keyword});
    EXPECT_EQ(run.out, c.out) << "keyword [" << c.keyword << "]";
    EXPECT_EQ(run.status, 0) << "keyword [" << c.keyword << "]";
  }
}

TEST(CliFilter, EveryFileKeepsItsLineOrder) {
  TempDir tmp;
  constexpr int kFiles = 4, kLines = 5000;
  std::vector<std::string> want;
  for (int f = 0; f < kFiles; ++f) {
    std::string content;
    for (int n = 0; n < kLines; ++n) {
      const std::string match = Cat("f", std::to_string(f), " ", std::to_string(n), " error");
      // Every match is followed by a line that does not match, so each file has 10000 lines, of
      // which 5000 are printed.
      content += Cat(match, "\nf", std::to_string(f), " skipped\n");
      want.push_back(Cat("Filtered: ", match));
    }
    tmp.Write(Cat("d", std::to_string(f % 2), "/f", std::to_string(f), ".txt"), content);
  }
  RunResult run = RunLinefunnel({"-dir", tmp.path()});
  ASSERT_EQ(run.status, 0);
  const std::vector<std::string> lines = SplitLines(run.out);
  // This shows that no line was lost, repeated or altered; the loop below is then left with the
  // order alone.
  EXPECT_EQ(Sorted(lines), Sorted(want));
  // Each file's lines, picked out of the interleaved output, in file order.
  for (int f = 0; f < kFiles; ++f) {
    const std::string prefix = Cat("Filtered: f", std::to_string(f), " ");
    // The number the file's next line must carry. The ASSERT in the loop stops at the first line
    // out of order, which would otherwise be followed by thousands of failures.
    int next = 0;
    for (const std::string& line : lines) {
      if (!StartsWith(line, prefix)) continue;
      ASSERT_EQ(line, Cat(prefix, std::to_string(next), " error")) << "file " << f;
      ++next;
    }
    EXPECT_EQ(next, kLines) << "file " << f;
  }
}

// --- Reading lines ---

TEST(CliLines, BytesPassThroughUnchanged) {
  TempDir tmp;
  // The mark's literal is split because a hex escape takes in every hex digit that follows, and
  // the "b" of "bom" is one. The string with a NUL needs its length, 3 + 1 + 6 = 10 bytes, since a
  // plain literal would be cut off at the NUL.
  const std::string lines[] = {
      "\xEF\xBB\xBF" "bom error",     // the byte order mark stays
      "bad \xFF\xFE error \xC3",      // invalid UTF-8
      std::string("nul\0 error", 10),
      "double cr error\r",            // only the CR before the LF goes
      "mid\rerror",
  };
  std::string content, want;
  for (const std::string& line : lines) want += Cat("Filtered: ", line, "\n");
  // The line endings are mixed on purpose. lines[3] already ends in a CR and gets CR LF, so the
  // file has two CRs there and one must be printed. The second line feed after lines[4] makes an
  // empty line, which prints nothing.
  content = Cat(lines[0], "\n", lines[1], "\r\n", lines[2], "\n", lines[3], "\r\n", lines[4], "\n\n",
                "last error");  // no final line feed
  want += "Filtered: last error\n";
  tmp.Write("a.txt", content);
  RunResult run = RunLinefunnel({"-dir", tmp.path()});
  EXPECT_EQ(run.out, want);
  EXPECT_EQ(run.status, 0);
}

TEST(CliLines, OverlongLineEndsOnlyItsFile) {
  TempDir tmp;
  // These two sit on either side of the limit: "error " is 6 bytes, so the lines are 65535 bytes
  // long, which must still pass, and 65536, which must not.
  const std::string longest = Cat("error ", std::string(65535 - 6, 'x'));
  const std::string tooLong = Cat("error ", std::string(65536 - 6, 'y'));
  tmp.Write("a.txt", "error ok\n");
  tmp.Write("long.txt", Cat("error before\n", longest, "\nerror after\n"));
  // The line before the overlong one is still printed, the one after it is not, and the other two
  // files are unaffected.
  const std::string bad = tmp.Write("toolong.txt", Cat("error first\n", tooLong, "\nerror never\n"));
  RunResult run = RunLinefunnel({"-dir", tmp.path()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::vector<std::string> lines = SplitLines(run.out);
  auto error = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return StartsWith(line, "Error reading file: "); });
  // The output contains a line of some 64 KiB, so only its beginning goes into the failure
  // message.
  ASSERT_NE(error, lines.end()) << run.out.substr(0, 1000);
  EXPECT_TRUE(StartsWith(*error, Cat("Error reading file: ", bad, " "))) << *error;
  // The error may appear anywhere among the matches, so it is checked by itself and taken out
  // before the rest is compared.
  lines.erase(error);
  EXPECT_EQ(Sorted(lines), Sorted({"Filtered: error ok", "Filtered: error before", Cat("Filtered: ", longest),
                                   "Filtered: error after", "Filtered: error first"}));
}

// Paths below the root are joined with the platform's separator, forward
// slashes included (on Windows they become backslashes); non-ASCII names and
// keywords pass through the command line and into messages unchanged.
TEST(CliPaths, MessagesNameFilesBelowTheRootWithThePlatformSeparator) {
  TempDir tmp;
  const std::string umlautDir = "\xC3\xBC" "ber", umlautFile = "\xC3\xA4" "rger.txt";  // über, ärger.txt
  // One byte row too long for a line, there to provoke a reading error, because that message names
  // the file and so shows how its path was put together.
  const std::string tooLong(65536, 'x');
  tmp.Write(Cat("root/", umlautDir, "/", umlautFile), Cat("\xC3\x84RGER here\n", tooLong, "\n"));
  tmp.Write("root/plain.txt", "nothing\n");
  // Given with a forward slash and a trailing one: below it, the separator.
  const std::string root = Cat(tmp.path(), "/root/");
  // The same file spelled the way the program must print it: the root's trailing slash must not
  // lead to a doubled separator.
  const std::string file = tmp.Path(Cat("root/", umlautDir, "/", umlautFile));
  RunResult run = RunLinefunnel({"-dir", root, "-keyword", "\xC3\xA4" "rger"});  // ärger
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Sorted, "Error" comes before "Filtered", which fixes the two indices below.
  const std::vector<std::string> lines = Sorted(SplitLines(run.out));  // the reader's error may come first
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_TRUE(StartsWith(lines[0], Cat("Error reading file: ", file, " "))) << test_util::Escaped(lines[0]);
  EXPECT_EQ(lines[1], "Filtered: \xC3\x84RGER here");

  // A non-ASCII directory as the root, and one that is missing.
  run = RunLinefunnel({"-dir", tmp.Path(Cat("root/", umlautDir)), "-mode", "wordcount"});
  EXPECT_EQ(run.status, 0);
  // No sorting is needed here: the total waits for the end of the stream, so the error comes
  // first. The count of 2 is the words of the first line; nothing of the overlong line is counted.
  EXPECT_TRUE(StartsWith(run.out, Cat("Error reading file: ", file, " "))) << test_util::Escaped(run.out);
  EXPECT_NE(run.out.find("Total Word Count: 2\n"), std::string::npos) << run.out;
  const std::string missing = tmp.Path("\xE6\x97\xA5\xE6\x9C\xAC");  // 日本
  run = RunLinefunnel({"-dir", missing});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(StartsWith(run.out, "Error reading directory: ")) << run.out;
  EXPECT_NE(run.out.find(missing), std::string::npos) << test_util::Escaped(run.out);
}

// Thousands of files in a tree: every word counted and every matching line
// printed once, as the plain model of the text rules has them.
TEST(CliWordCount, ThousandsOfFilesAddUp) {
  TempDir tmp;
  std::int64_t words = 0;
  std::vector<std::string> matching;
  for (int f = 0; f < 3000; ++f) {
    std::string content;
    for (int n = 0; n <= f % 7; ++n) {
      const std::string line = Cat("file ", std::to_string(f), n % 3 == 0 ? " Error" : " fine", " line ",
                                   std::to_string(n), f % 11 == 0 ? " \xC2\xA0tail" : "");
      content += Cat(line, f % 2 == 0 ? "\r\n" : "\n");
      // The reference functions get the line without its ending, as the program should see it, so
      // a CR left over from the even-numbered files would show up in the filter output.
      words += static_cast<std::int64_t>(test_util::RefWords(line).size());
      if (test_util::RefKeywordMatches(line, "error")) matching.push_back(Cat("Filtered: ", line));
    }
    // 10 and 7 have no common factor, so the files spread over all 70 pairs of directories.
    tmp.Write(Cat("d", std::to_string(f % 10), "/e", std::to_string(f % 7), "/f", std::to_string(f), ".txt"), content);
  }
  RunResult run = RunLinefunnel({"-dir", tmp.path(), "-mode", "wordcount"});
  EXPECT_EQ(run.out, Cat("Total Word Count: ", std::to_string(words), "\n"));
  EXPECT_EQ(run.status, 0);
  run = RunLinefunnel({"-dir", tmp.path()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Sorted(SplitLines(run.out)), Sorted(matching));
}

TEST(CliLines, NonRegularFilesAreReportedAndSkipped) {
  SKIP_WHERE(kWindows, "needs FIFOs, devices and symbolic links, which wine cannot make");
  TempDir tmp;
  tmp.Write("root/ok.txt", "error ok\n");
  tmp.Write("target/inner.txt", "error inner\n");
  const std::string fifo = tmp.Path("root/fifo.txt"), zero = tmp.Path("root/zero.txt"),
                    dirLink = tmp.Path("root/dir.txt"), dangling = tmp.Path("root/dangling.txt");
  MakeFifo(fifo);
  // /dev/zero has no end of file and no line feed, so the program must turn it down when opening
  // it, not while reading.
  fs::create_symlink("/dev/zero", zero);
  // The link has a .txt name but leads to a directory outside the root. Following it would print
  // "error inner" or raise the word count from 2 to 4.
  fs::create_symlink(tmp.Path("target"), dirLink);
  fs::create_symlink(tmp.Path("missing"), dangling);

  const std::pair<const char*, std::string> modes[] = {{"filter", "Filtered: error ok"},
                                                       {"wordcount", "Total Word Count: 2"}};
  for (const auto& [mode, result] : modes) {
    RunResult run = RunLinefunnel({"-dir", tmp.Path("root"), "-mode", mode});
    EXPECT_EQ(run.status, 0) << mode;
    EXPECT_EQ(run.err, "") << mode;
    std::vector<std::string> lines = SplitLines(run.out);
    auto found = std::find(lines.begin(), lines.end(), result);
    ASSERT_NE(found, lines.end()) << mode << "\n" << run.out;
    lines.erase(found);
    lines = Sorted(lines);
    ASSERT_EQ(lines.size(), 4u) << mode << "\n" << run.out;
    // These have to stay in byte order of their names, because they are matched by index with the
    // sorted lines.
    const std::string* paths[] = {&dangling, &dirLink, &fifo, &zero};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(StartsWith(lines[i], Cat("Error opening file: ", *paths[i], " "))) << mode << ": " << lines[i];
    }
  }
}

// --- Output failures ---

TEST(CliOutput, UnwritableOutputFailsTheRun) {
  SKIP_WHERE(kWindows, "POSIX only: /dev/full");
  TempDir tmp;
  tmp.Write("small/a.txt", "error\nthree more words\n");
  tmp.Write("big/a.txt", test_util::ManyMatchingLines());
  // /dev/full can be opened like any file, but every write to it fails for lack of space. Both
  // small cases print a single line, so the failure must be noticed even when there is hardly any
  // output.
  const std::vector<std::string> cases[] = {
      {"-dir", tmp.Path("small")},
      {"-dir", tmp.Path("small"), "-mode", "wordcount"},
      {"-dir", tmp.Path("big")},  // fails part way, not only at the end
  };
  for (const auto& args : cases) {
    EXPECT_EQ(RunLinefunnel(args, {}, "/dev/full").status, 1) << Show(args);
  }
}

// A standard handle closed at start must not be taken by a file the program
// opens: its output or errors would go there. A closed standard output fails
// the run like any other output that cannot be written.
TEST(CliOutput, ClosedStandardHandlesAreNeverTaken) {
  SKIP_WHERE(kWindows, "POSIX only: Windows never hands a closed standard handle's number to a file");
  TempDir tmp;
  const std::string content = "error in a\nthree more words\n";
  const std::string a = tmp.Write("root/a.txt", content);
  const std::string b = tmp.Write("root/sub/b.txt", content);
  struct Case {
    std::vector<int> closed;
    std::string mode, out;
    int status;
  };
  // POSIX gives a newly opened file the lowest free descriptor, so with 1 closed the first file
  // opened could become standard output. The status is 1 exactly where 1 is closed; losing 0 or 2
  // changes nothing. Each file has 6 words, hence 12, and both print the same line, so their order
  // does not matter.
  const Case cases[] = {
      {{1}, "filter", "", 1},
      {{1}, "wordcount", "", 1},
      {{0, 1, 2}, "filter", "", 1},
      {{1, 2}, "wordcount", "", 1},
      {{0}, "filter", "Filtered: error in a\nFiltered: error in a\n", 0},
      {{2}, "wordcount", "Total Word Count: 12\n", 0},
      {{0, 2}, "wordcount", "Total Word Count: 12\n", 0},
  };
  for (const Case& c : cases) {
    std::string closed;
    for (int handle : c.closed) closed += Cat(" ", std::to_string(handle));
    SCOPED_TRACE(Cat(c.mode, ", closed:", closed));
    test_util::RunOptions options;
    options.closed = c.closed;
    RunResult run = RunLinefunnel({"-dir", tmp.Path("root"), "-mode", c.mode}, options);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    // Output that had gone to a reused descriptor could have ended up in an input file, so both
    // are read back and must be unchanged.
    for (const std::string& file : {a, b}) EXPECT_EQ(test_util::ReadFile(file), content) << file;
  }
}

// Reading the file standard output goes to would feed the output back in
// without end; that file is reported instead, under every name it is found by.
TEST(CliOutput, OutputFileInsideTheTreeIsNotRead) {
  struct Case {
    std::string name;
    bool append;
    std::string before;  // the output file's content before the run
    bool throughLink;    // found through a symbolic link, not by its own name
    bool unixShell;      // redirected by a Unix shell (see RunOptions)
    test_util::CannotRun cannot = {};
  };
  const Case cases[] = {
      {">", false, "", false, false},
      {">>", true, "error from before\n", false, false},
      // Wine hands over such an output as a handle that some calls refuse.
      {"> by a Unix shell", false, "", false, true,
       {test_util::CannotRun::kOutsideWine, "only wine runs a Windows program from a Unix shell"}},
      {"> through a link", false, "", true, false, {test_util::CannotRun::kWindows, "wine cannot make symbolic links"}},
  };
  // More output than one write holds, so that some of it is in the file
  // while the file may still be read.
  std::string content;
  std::vector<std::string> expected;
  for (int n = 0; n < 5000; ++n) {
    content += Cat("error in a ", std::to_string(n), "\n");
    expected.push_back(Cat("Filtered: error in a ", std::to_string(n)));
  }
  expected.push_back("Filtered: error in b");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only this case is passed over; a skip of the whole test would lose the others as well.
    if (test_util::Holds(c.cannot)) continue;
    TempDir tmp;
    tmp.Write("root/a.txt", content);
    tmp.Write("root/sub/b.txt", "error in b\n");
    // "output" is the file written to and "found" the name the walk meets. They differ only in the
    // link case, where the file itself lies outside the searched root.
    std::string output = tmp.Path("root/zz.txt"), found = output;
    if (c.throughLink) {
      output = tmp.Path("out.log");
      fs::create_symlink(output, found);
    }
    tmp.Write(c.throughLink ? "out.log" : "root/zz.txt", c.before);

    test_util::RunOptions options;
    options.stdoutPath = output;
    options.appendStdout = c.append;
    options.unixShell = c.unixShell;
    RunResult run = RunLinefunnel({"-dir", tmp.Path("root")}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::string out = test_util::ReadFile(output);
    // Proper output stays far below this bound: 5000 lines of at most 26 bytes are about 130 KB,
    // against 1 MiB.
    ASSERT_LT(out.size(), 1u << 20) << "the output fed on itself";
    // With ">>" the earlier content must still stand in front. It holds the keyword, so if the
    // file were read, an extra "Filtered: error from before" would fail the comparison below.
    ASSERT_TRUE(StartsWith(out, c.before)) << out;
    std::vector<std::string> lines = expected;
    // The message must give the name found in the tree, which for the link is not the name of the
    // file behind it.
    lines.push_back(Cat("Error opening file: ", found, " input file is also the output"));
    EXPECT_EQ(Sorted(SplitLines(out.substr(c.before.size()))), Sorted(lines));
  }
}

// `| head -1` typed at a Unix shell, in apicall mode: once head has gone,
// the next reply written ends the run quietly with status 1, and the lines
// left are never posted. (Wine reports that pipe's end as
// ERROR_PIPE_NOT_CONNECTED.)
TEST(CliOutput, ApiCallEndsOnceTheReaderOfItsPipeHasGone) {
  SKIP_WHERE(kOutsideWine, "a Unix shell's pipe handed to a Windows program is wine's alone");
  test_util::Servers servers;
  servers.Reset("mode=echo\n");
  // Far more lines than the 20 requests allowed at the end, so a run that carried on after the
  // pipe closed cannot pass.
  constexpr std::size_t kLines = 300;
  std::string content;
  for (std::size_t n = 0; n < kLines; ++n) content += Cat("line ", std::to_string(n), "\n");
  servers.dir().Write("input/a.txt", content);
  test_util::RunOptions options;
  options.unixShell = true;
  options.pipeTo = "head -1";
  options.env = servers.Env();
  const RunResult run = test_util::RunLinefunnel({"-dir", servers.dir().Path("input"), "-mode", "apicall"}, options);
  EXPECT_EQ(run.status, 1);
  // head lets one line through, so this also shows that the reply to the first line is the first
  // one written.
  EXPECT_EQ(run.out, "API Response: line 0\n");
  EXPECT_EQ(run.err, "");
  // A reply or two may still go into the pipe while head is on its way out.
  EXPECT_LE(servers.Requests().size(), 20u);
}

}  // namespace
