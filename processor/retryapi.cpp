/*
 * Posts the lines of the stream one after another, repeating a line until a reply comes or its
 * attempts run out, so a failing line holds up those behind it.
 */
#include "processor/retryapi.h"

#include <chrono>
#include <string>
#include <thread>

#include "processor/line_by_line_receiver.h"
#include "processor/posting.h"
#include "utils/console.h"

namespace processor {
namespace {

constexpr int kMaxAttempts = 3;

}  // namespace

void SleepSeconds(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

void RetryableAPICall(utils::LineStream& linesCh, const HttpSettings& settings, const WaitSeconds& wait) {
  HttpClient client(settings);
  LineByLineReceiver lines(linesCh);
  std::string line;
  while (lines.Next(line)) {
    bool delivered = false;
    for (int attempt = 1; attempt <= kMaxAttempts && !delivered; ++attempt) {
      const PostResult reply = PostAndPrintReply(client, line);
      // The status is not consulted: a reply of 500 ends the retries just as a 200 does.
      if (reply.replied) {
        delivered = true;
      } else {
        utils::console::Println({"Attempt " + std::to_string(attempt) + ": API Request Failed:", reply.error});
        // Flushed before the pause so that the message shows during the wait.
        utils::console::Flush();
        wait(1 << attempt);  // 2, 4, 8 seconds, also after the last attempt
      }
    }
    if (!delivered) utils::console::Println({"Failed to send line after 3 attempts:", line});
    utils::console::Flush();
  }
}

}  // namespace processor
