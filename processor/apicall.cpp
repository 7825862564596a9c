#include "processor/apicall.h"

#include <string>

#include "processor/line_by_line_receiver.h"
#include "processor/posting.h"
#include "utils/console.h"

namespace processor {

void APICall(utils::LineStream& linesCh, const HttpSettings& settings) {
  HttpClient client(settings);
  LineByLineReceiver lines(linesCh);
  std::string line;
  while (lines.Next(line)) {
    const PostResult reply = PostAndPrintReply(client, line);
    if (!reply.replied) utils::console::Println({"API Request Failed:", reply.error});
    // Someone watching a long run sees each reply as it comes.
    utils::console::Flush();
  }
}

}  // namespace processor
