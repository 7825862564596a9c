#include "processor/processor.h"

#include <array>

#include "processor/apicall.h"
#include "utils/console.h"

namespace processor {
namespace {

struct Mode {
  std::string_view name;
  void (*consumer)(LineStream& linesCh, std::string_view keyword);
};

constexpr std::array kModes = {
    Mode{"filter", [](LineStream& linesCh, std::string_view keyword) { FilterLines(linesCh, keyword); }},
    Mode{"wordcount", [](LineStream& linesCh, std::string_view) { WordCount(linesCh); }},
    Mode{"apicall", [](LineStream& linesCh, std::string_view) { APICall(linesCh); }},
    Mode{"retryapi", [](LineStream& linesCh, std::string_view) { RetryableAPICall(linesCh); }},
};

}  // namespace

void ProcessLines(LineStream& linesCh, std::string_view mode, std::string_view keyword) {
  for (const Mode& row : kModes) {
    if (row.name == mode) {
      row.consumer(linesCh, keyword);
      return;
    }
  }
  console::Println({kInvalidModeMessage});
}

}  // namespace processor
