/*
 * Checks how LineBatch groups added lines into runs, and that reading them back gives the same
 * lines. Pieces are cut from one chunk by offset, so the tests can compare a run's address and
 * length as well as its lines. The last test releases the sources and overwrites recycled memory
 * to show that the batch itself keeps its bytes alive.
 */
#include "utils/lines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/test_util.h"

namespace utils {
namespace {

using test_util::ChunkOf;
using test_util::Lines;

TEST(LineBatch, RunsJoinWholeLinesLyingBackToBack) {
  const std::string_view text = "alpha\nbeta\r\ngamma\n\ndelta\r\r\nlastdef\n";
  struct Piece {
    std::size_t offset, length;
    std::uint32_t lineCount;
  };
  // Whole lines, each with its line ending; "last" stands for a final line
  // without one, which "def\n" must not be joined to.
  const Piece alpha{0, 6, 1}, beta{6, 6, 1}, gamma{12, 6, 1}, empty{18, 1, 1}, delta{19, 8, 1},
      last{27, 4, 1}, def{31, 4, 1}, alphaBeta{0, 12, 2}, gammaToDelta{12, 15, 3};
  struct Run {
    std::size_t offset, length;  // of its text
    std::uint32_t lineCount;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<Run> runs;
    std::vector<std::string> lines;
  };
  // A piece joins the last run only if it starts where that run ends and the run ends in a line
  // feed. "last" ends at 31, where "def\n" starts, but without a line feed the two would read as
  // one line, "lastdef".
  const Case cases[] = {
      {"one line at a time",
       {alpha, beta, gamma, empty, delta, last},
       {{0, 31, 6}},
       {"alpha", "beta", "gamma", "", "delta\r", "last"}},
      {"several lines at a time", {alphaBeta, gammaToDelta}, {{0, 27, 5}},
       {"alpha", "beta", "gamma", "", "delta\r"}},
      {"a line skipped", {alpha, gamma}, {{0, 6, 1}, {12, 6, 1}}, {"alpha", "gamma"}},
      {"out of order", {beta, alpha}, {{6, 6, 1}, {0, 6, 1}}, {"beta", "alpha"}},
      {"the same line twice", {alpha, alpha}, {{0, 6, 1}, {0, 6, 1}}, {"alpha", "alpha"}},
      {"after a line without line feed", {last, def}, {{27, 4, 1}, {31, 4, 1}}, {"last", "def"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Chunk chunk = ChunkOf(text);
    const std::string_view inChunk(chunk.data(), chunk.size);
    LineBatch batch;
    for (const Piece& p : c.pieces) {
      batch.AddLines(inChunk.substr(p.offset, p.length), p.lineCount, chunk);
    }
    EXPECT_EQ(batch.size(), c.lines.size());
    EXPECT_EQ(Lines(batch), c.lines);
    ASSERT_EQ(batch.runs().size(), c.runs.size());
    for (std::size_t r = 0; r < c.runs.size(); ++r) {
      const LineRun& got = batch.runs()[r];
      // Comparing addresses shows that the run points into the chunk and not at a copy.
      EXPECT_EQ(got.text.data(), chunk.data() + c.runs[r].offset) << "run " << r;
      EXPECT_EQ(got.text.size(), c.runs[r].length) << "run " << r;
      EXPECT_EQ(got.lineCount, c.runs[r].lineCount) << "run " << r;
    }
  }
}

TEST(LineBatch, LinesOfOtherChunksStartNewRuns) {
  const Chunk a = ChunkOf("a1\na2\n");
  const Chunk b = ChunkOf("b1\n");
  LineBatch batch;
  batch.AddLines(std::string_view(a.data(), 3), 1, a);
  batch.AddLines(std::string_view(b.data(), 3), 1, b);
  batch.AddLines(std::string_view(a.data() + 3, 3), 1, a);  // follows a1 in its chunk only
  // Each copy gets a chunk of its own, so the two never share a run.
  batch.AddCopy("c1");
  batch.AddCopy("c2");
  EXPECT_EQ(Lines(batch), (std::vector<std::string>{"a1", "b1", "a2", "c1", "c2"}));
  ASSERT_EQ(batch.runs().size(), 5u);
  for (const LineRun& run : batch.runs()) EXPECT_EQ(run.lineCount, 1u);
}

TEST(LineBatch, AddCopyKeepsTheLineAsItIs) {
  // "x\r" is stored as "x\r\r\n", and reading drops one carriage return. Stored as "x\r\n" it
  // would come back as "x".
  const std::vector<std::string> lines = {"", " spaced ", "x\r", "\r", "a\rb", "\xFF\x80"};
  LineBatch batch;
  for (const std::string& line : lines) batch.AddCopy(line);
  EXPECT_EQ(batch.size(), lines.size());
  EXPECT_EQ(Lines(batch), lines);
}

TEST(LineBatch, KeepsItsBytesAlive) {
  const std::string_view text = "one\r\ntwo\n";
  LineBatch batch;
  {
    const Chunk chunk = ChunkOf(text);
    batch.AddLines(std::string_view(chunk.data(), text.size()), 2, chunk);
    std::string copied = "copied";
    batch.AddCopy(copied);
    copied.assign(copied.size(), '#');
  }  // the chunk and the copied string are gone
  // Memory given back is handed out again; fill whatever comes of that.
  std::vector<Chunk> others;
  // The recycler hands memory back only for an equal size, hence these exact sizes, the + 1 being
  // the line feed AddCopy adds. 100 chunks held at once exceed the 64 it keeps, so none of its
  // blocks of that size is missed.
  for (std::size_t size : {text.size(), std::string_view("copied").size() + 1}) {
    for (int i = 0; i < 100; ++i) {
      others.push_back(NewChunk(size));
      std::memset(others.back().data(), '#', size);
    }
  }
  // Moving the batch leaves the chunks where they are, so the views in its runs stay valid.
  const LineBatch received = std::move(batch);
  EXPECT_EQ(Lines(received), (std::vector<std::string>{"one", "two", "copied"}));
}

}  // namespace
}  // namespace utils
