#include "processor/apicall.h"

#include <optional>
#include <string>

#include "utils/console.h"

namespace processor {

PostResult PostAndPrintReply(HttpClient& client, std::string_view line) {
  std::optional<console::MessageWriter> message;
  const ReplySink sink = {
      [&] { message.emplace("API Response: "); },
      [&](std::string_view piece) { message->Append(piece); },
  };
  return client.Post(line, sink);  // `message`, if started, ends here with its line feed
}

void APICall(LineStream& linesCh, const HttpSettings& settings) {
  HttpClient client(settings);
  LineReader lines(linesCh);
  std::string line;
  while (lines.Next(line)) {
    const PostResult reply = PostAndPrintReply(client, line);
    if (!reply.replied) console::Println({"API Request Failed:", reply.error});
    // Someone watching a long run sees each reply as it comes.
    console::Flush();
  }
}

}  // namespace processor
