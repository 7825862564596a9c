// linefunnel: reads every ".txt" file below a directory at once and funnels
// their lines through one bounded stream into a single consumer.
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "processor/processor.h"
#include "utils/console.h"
#include "utils/file_reader.h"
#include "utils/line_stream.h"
#include "utils/platform.h"
#include "utils/reader_pool.h"
#include "utils/wait_group.h"

int main(int argc, char** argv) {
  // Before anything is opened, so that no file or socket lands on a closed
  // standard handle and gets the program's output.
  platform::PrepareStandardHandles();
  const config::Arguments args = config::ParseArgs(argc, argv);

  utils::TextFiles found = utils::FindTextFiles(args.DirPath);
  if (!found.error.empty()) {
    console::Println({"Error reading directory:", found.error});
    console::Exit(1);
  }
  if (found.files.empty()) {
    console::Println({"No .txt files found in the directory."});
    console::Exit(1);
  }

  // Heap objects, so that the process can end while reader threads are still
  // blocked on them (an invalid mode takes no line): they go down with it.
  auto* linesCh = new LineStream(LineStream::kCapacity);
  auto* wg = new WaitGroup;
  auto* readers = new utils::ReaderPool(*linesCh, *wg);
  // The consumer's thread reads ahead for the readers while it has no lines.
  linesCh->SetIdleWork([readers] { return readers->HelpReadAhead(); });
  for (std::string& filename : found.files) {
    wg->Add(1);
    readers->Start(std::move(filename));
  }
  std::thread closer([linesCh, wg] {
    wg->Wait();
    linesCh->Close();
  });

  processor::ProcessLines(*linesCh, args.Mode, args.Keyword);

  if (linesCh->IsClosed()) {
    // Every reader has finished: take the threads down in order.
    closer.join();
    delete readers;
    delete wg;
    delete linesCh;
  } else {
    closer.detach();
  }
  console::Exit(0);
}
