// Console messages on standard output. A message is its operands joined by one
// space and ended by a line feed; it reaches the output whole, never torn or
// mixed with another thread's message. When standard output is not a terminal
// messages are gathered into large writes; Flush and Exit push them out.
#ifndef LINEFUNNEL_UTILS_CONSOLE_H_
#define LINEFUNNEL_UTILS_CONSOLE_H_

#include <initializer_list>
#include <string_view>

namespace utils::console {

// Safe to call from any thread.
void Println(std::initializer_list<std::string_view> operands);

// Writes out every buffered message.
void Flush();

// One message written in pieces, for text too large to hold whole (a reply
// body streamed as it arrives). From construction to destruction it holds the
// console, so no other thread's message lands inside it; the destructor ends
// it with the line feed. Pieces go out as the buffer fills, so memory stays
// bounded whatever the message's size, and is given back at the end.
// REQUIRES: the thread that holds it prints nothing else meanwhile.
class MessageWriter {
 public:
  // Starts the message with `first`.
  explicit MessageWriter(std::string_view first);
  ~MessageWriter();
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;

  void Append(std::string_view piece);
};

// Flushes, then ends the process with `status`; a status of 0 becomes 1 when
// some output could not be written (a full disk, say). A closed pipe ends the
// process quietly, the way it ends other Unix tools.
[[noreturn]] void Exit(int status);

// For a failed allocation (a new-handler): writes out the whole messages
// gathered so far and "Error: out of memory", allocating nothing, then ends
// the process with status 1. Safe to call from any thread, even from within
// Println.
[[noreturn]] void ExitOutOfMemory();

// Writes straight to standard error, unbuffered; for the command-line reader.
void WriteError(std::string_view text);

}  // namespace utils::console

#endif  // LINEFUNNEL_UTILS_CONSOLE_H_
