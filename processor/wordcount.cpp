#include "processor/wordcount.h"

#include <cstdint>
#include <string>

#include "processor/text_rules.h"
#include "utils/console.h"

namespace processor {

void WordCount(utils::LineStream& linesCh) {
  std::int64_t totalWords = 0;
  utils::LineBatch batch;
  while (linesCh.Receive(batch)) {
    // A run's line endings are white space, so counting the run at once
    // gives the sum over its lines.
    for (const utils::LineRun& run : batch.runs()) totalWords += CountWords(run.text);
  }
  utils::console::Println({"Total Word Count:", std::to_string(totalWords)});
}

}  // namespace processor
