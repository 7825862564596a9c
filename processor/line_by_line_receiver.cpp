// The posting modes' receiver: one line at a time, each counted in the stream until handed out.
#include "processor/line_by_line_receiver.h"

#include <string_view>

namespace processor {

bool LineByLineReceiver::Next(std::string& line) {
  if (run_ == batch_.runs().size()) {
    run_ = 0;
    offset_ = 0;
    if (!linesCh_.ReceiveHeld(batch_)) return false;  // and batch_ is left empty
  }
  const utils::LineRun& run = batch_.runs()[run_];
  std::string_view taken;
  offset_ += utils::FirstLine(run.text.substr(offset_), taken);
  line.assign(taken);
  if (offset_ == run.text.size()) {
    offset_ = 0;
    ++run_;
  }
  // Counted out line by line: the batch's other lines still wait.
  linesCh_.Release(1);
  return true;
}

}  // namespace processor
