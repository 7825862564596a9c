// linefunnel: reads every ".txt" file below a directory at once and funnels
// their lines through one bounded stream into a single consumer.
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "processor/processor.h"
#include "utils/console.h"
#include "utils/file_finder.h"
#include "utils/line_stream.h"
#include "utils/platform.h"
#include "utils/offered_reads.h"
#include "utils/reader_pool.h"

int main(int argc, char** argv) {
  // Before anything is opened, so that no file or socket lands on a closed
  // standard handle and gets the program's output.
  utils::platform::PrepareStandardHandles();
  // Limits of the system cost speed, never files or the run: memory running
  // out ends it with a message, not an abort.
  std::set_new_handler(utils::console::ExitOutOfMemory);
  utils::platform::RaiseOpenFileLimit();
  utils::platform::FitAllocatorToAddressLimit();

  const config::Arguments args = config::ParseArgs(argc, argv);

  utils::TextFiles found = utils::FindTextFiles(args.DirPath);
  if (!found.error.empty()) {
    utils::console::Println({"Error reading directory:", found.error});
    utils::console::Exit(1);
  }
  if (found.files.empty()) {
    utils::console::Println({"No .txt files found in the directory."});
    utils::console::Exit(1);
  }

  // An unknown mode takes no line: it is reported before any file is read.
  const std::optional<processor::Mode> mode = processor::FindMode(args.Mode);
  if (!mode) {
    utils::console::Println({processor::kInvalidModeMessage});
    utils::console::Exit(0);
  }

  {
    // The readers' pending reads, offered for another thread to run: this
    // one runs them while it waits for lines (ReaderPool::HelpWhileWaiting),
    // so that a file's next read is under way before its reader gets to it
    // (what keeps cold runs fast).
    utils::OfferedReads offeredReads;
    utils::LineStream linesCh(utils::LineStream::kCapacity);
    // The posting modes wait a round trip for each line: one reader keeps up
    // with them, and the threads it leaves are there for libcurl's name
    // lookups under a limit on threads.
    const bool posting = processor::PostsLines(*mode);
    using Opening = utils::FileOpener::Opening;
    utils::ReaderPool readers(linesCh, offeredReads, std::move(found.files),
                              posting ? 1u : utils::ReaderPool::DefaultThreads(), utils::platform::StartThread,
                              posting ? Opening::kByReaders : Opening::kAhead);
    if (!readers.error().empty()) {
      utils::console::Println({"Error starting reader threads:", readers.error()});
      utils::console::Exit(1);
    }
    linesCh.SetIdleWork([&readers] { return readers.HelpWhileWaiting(); });
    processor::ProcessLines(linesCh, args.Mode, args.Keyword);
  }  // drained and closed: the reader threads have ended and are joined here
  utils::console::Exit(0);
}
