/*
 * Drains the stream batch by batch, gathering a batch's matching lines from its runs before
 * printing them.
 */
#include "processor/filter.h"

#include <vector>

#include "processor/text_rules.h"
#include "utils/console.h"

namespace processor {

void FilterLines(utils::LineStream& linesCh, std::string_view keyword) {
  const KeywordMatcher matcher(keyword);
  utils::LineBatch batch;
  std::vector<std::string_view> matches;
  while (linesCh.Receive(batch)) {
    // Without this, earlier batches' matches would print again; the capacity stays for reuse.
    matches.clear();
    for (const utils::LineRun& run : batch.runs()) matcher.FindMatches(run.text, matches);
    for (std::string_view line : matches) utils::console::Println({"Filtered:", line});
  }
}

}  // namespace processor
