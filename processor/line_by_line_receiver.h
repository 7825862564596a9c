// The posting modes' receiver: hands out the stream's lines one at a time.
#ifndef LINEFUNNEL_PROCESSOR_LINE_BY_LINE_RECEIVER_H_
#define LINEFUNNEL_PROCESSOR_LINE_BY_LINE_RECEIVER_H_

#include <cstddef>
#include <string>

#include "utils/line_stream.h"
#include "utils/lines.h"

namespace processor {

// Takes the stream's lines one at a time, for the posting modes, which post
// each line before they take the next. Why not Receive: a received batch
// leaves the stream at once, so while a slow poster works through its up to
// 100 lines the readers could send 100 more, and the bound would no longer
// hold. Here a line counts as in the stream until it is handed out.
// Use one per stream, and no other receive beside it.
class LineByLineReceiver {
 public:
  explicit LineByLineReceiver(utils::LineStream& linesCh) : linesCh_(linesCh) {}
  LineByLineReceiver(const LineByLineReceiver&) = delete;
  LineByLineReceiver& operator=(const LineByLineReceiver&) = delete;

  // The next line, copied into `line`, without its line feed and without one
  // carriage return directly before it; false once the stream is closed and
  // drained.
  bool Next(std::string& line);

 private:
  utils::LineStream& linesCh_;
  utils::LineBatch batch_;  // taken from the stream; its lines from runs()[run_] at offset_ on are not handed out yet
  std::size_t run_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace processor

#endif  // LINEFUNNEL_PROCESSOR_LINE_BY_LINE_RECEIVER_H_
