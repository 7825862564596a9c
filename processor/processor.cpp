#include "processor/processor.h"

#include <optional>

#include "processor/filter.h"
#include "processor/wordcount.h"
#include "processor/apicall.h"
#include "processor/retryapi.h"
#include "utils/console.h"

namespace processor {

void ProcessLines(utils::LineStream& linesCh, std::string_view mode, std::string_view keyword) {
  const std::optional<Mode> chosen = FindMode(mode);
  if (!chosen) {
    utils::console::Println({kInvalidModeMessage});
    return;
  }
  // No default: the compiler names any mode of the table left without a consumer.
  switch (*chosen) {
    case Mode::kFilter: FilterLines(linesCh, keyword); break;
    case Mode::kWordCount: WordCount(linesCh); break;
    case Mode::kApiCall: APICall(linesCh); break;
    case Mode::kRetryApi: RetryableAPICall(linesCh); break;
  }
}

}  // namespace processor
