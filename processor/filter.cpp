#include <vector>

#include "processor/processor.h"
#include "processor/text_rules.h"
#include "utils/console.h"

namespace processor {

void FilterLines(LineStream& linesCh, std::string_view keyword) {
  const KeywordMatcher matcher(keyword);
  LineBatch batch;
  std::vector<std::size_t> matches;
  while (linesCh.Receive(batch)) {
    for (const LineRun& run : batch.runs()) {
      const auto lines = batch.lines(run);
      matches.clear();
      matcher.FindMatches(run.text, lines, matches);
      for (std::size_t i : matches) console::Println({"Filtered:", lines[i]});
    }
  }
}

}  // namespace processor
