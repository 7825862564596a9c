#include "processor/posting.h"

#include <optional>

#include "utils/console.h"

namespace processor {

PostResult PostAndPrintReply(HttpClient& client, std::string_view line) {
  std::optional<utils::console::MessageWriter> message;
  const ReplySink sink = {
      [&] { message.emplace("API Response: "); },
      [&](std::string_view piece) { message->Append(piece); },
  };
  return client.Post(line, sink);  // `message`, if started, ends here with its line feed
}

}  // namespace processor
