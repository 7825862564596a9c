#include "processor/apicall.h"

#include <string>

#include "utils/console.h"

namespace processor {

void PrintReply(const PostResult& reply) {
  console::Println({"API Response:", reply.body});
}

void APICall(LineStream& linesCh, const HttpSettings& settings) {
  HttpClient client(settings);
  std::string line;
  while (linesCh.ReceiveLine(line)) {
    PostResult reply = client.Post(line);
    if (reply.replied) {
      PrintReply(reply);
    } else {
      console::Println({"API Request Failed:", reply.error});
    }
    // Someone watching a long run sees each reply as it comes.
    console::Flush();
  }
}

}  // namespace processor
