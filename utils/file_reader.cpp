#include "utils/file_reader.h"

#include <algorithm>
#include <optional>

#include "utils/console.h"
#include "utils/path.h"
#include "utils/platform.h"

namespace utils {
namespace {

constexpr std::string_view kTextExtension = ".txt";

// Visits the entries of `dir`, open at `dirPath`, depth first, in byte order.
// Returns an error text when a directory cannot be listed, which ends the walk.
std::string WalkDirectory(platform::Directory dir, const std::string& dirPath, std::vector<std::string>& files) {
  platform::DirListing listing = platform::ListDirectory(dir, dirPath);
  if (!listing.error.empty()) return listing.error;
  std::vector<platform::DirEntry>& entries = listing.entries;
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  // A directory stays open only until its last subdirectory is opened, so a
  // long chain of nested directories holds one open at a time.
  auto subdirectoriesLeft = std::count_if(entries.begin(), entries.end(),
                                          [](const platform::DirEntry& entry) { return entry.isDirectory; });
  for (platform::DirEntry& entry : entries) {
    std::string entryPath = path::Join(dirPath, entry.name);
    if (entry.isDirectory) {
      // Opened through `dir` without following links: an entry replaced by
      // a link since the listing is taken for the non-directory it now is.
      platform::OpenedDirectory child = platform::OpenSubdirectory(dir, entry.name, entryPath);
      if (--subdirectoriesLeft == 0) dir.Close();
      if (!child.error.empty()) return child.error;
      if (!child.notDirectory) {
        std::string error = WalkDirectory(std::move(child.dir), entryPath, files);
        if (!error.empty()) return error;
        continue;
      }
    }
    if (path::Extension(entryPath) == kTextExtension) files.push_back(std::move(entryPath));
  }
  return {};
}

}  // namespace

TextFiles FindTextFiles(const std::string& dir) {
  TextFiles result;
  platform::EntryKind root = platform::StatNoFollow(dir);
  if (!root.exists) {
    result.error = root.error;
    return result;
  }
  if (root.isDirectory) {
    platform::OpenedDirectory opened = platform::OpenDirectory(dir);
    if (!opened.error.empty()) {
      result.error = opened.error;
      return result;
    }
    if (!opened.notDirectory) {
      result.error = WalkDirectory(std::move(opened.dir), dir, result.files);
      return result;
    }
  }
  if (path::Extension(dir) == kTextExtension) result.files.push_back(dir);
  return result;
}

platform::OpenedFile OpenInputFile(const std::string& filename) {
  platform::OpenedFile file = platform::OpenRegularFile(filename);
  const std::optional<platform::FileId> output = platform::StandardOutputFile();
  if (file.handle >= 0 && output && file.id == *output) {
    platform::CloseFile(file.handle);
    return {-1, 0, "input file is also the output", {}};
  }
  return file;
}

void BatchSender::Flush(LineScanner* readAhead) {
  // Waiting for room is the time to read on: the consumer still has lines
  // to work through, so it need not wait for that read later.
  while (readAhead != nullptr && !linesCh_.TrySend(batch_)) {
    if (!readAhead->ReadAhead()) readAhead = nullptr;
  }
  if (!batch_.empty()) linesCh_.Send(batch_);
  if (finishedTasks_ > 0) {
    wg_.Done(finishedTasks_);
    finishedTasks_ = 0;
  }
}

FileReader::~FileReader() { Close(); }

FileReader::FileReader(std::string filename, platform::OpenedFile file, ReadAheadBoard* board)
    : filename_(std::move(filename)),
      openError_(std::move(file.error)),
      handle_(file.handle),
      scanner_(file.handle, file.size, board) {}

void FileReader::Close() {
  if (handle_ < 0) return;
  scanner_.Stop();  // no other thread may be reading it
  platform::CloseFile(handle_);
  handle_ = -1;
}

bool FileReader::ReadTurn(BatchSender& out, std::size_t maxLines) {
  if (!openError_.empty()) {
    console::Println({"Error opening file:", filename_, openError_});
    openError_.clear();
    return false;
  }
  if (handle_ < 0) return false;

  std::string_view text;
  std::size_t lineCount;
  for (std::size_t left = maxLines; left > 0; left -= lineCount) {
    switch (scanner_.NextLines(std::min(left, out.room()), text, lineCount)) {
      case LineScanner::Status::kLine:
        out.AddLines(text, lineCount, scanner_);
        continue;
      case LineScanner::Status::kError:
        out.Flush();  // the lines before the failure go out before its report
        console::Println({"Error reading file:", filename_, "read " + filename_ + ": " + scanner_.error()});
        break;
      case LineScanner::Status::kEnd:
        break;
    }
    Close();
    return false;
  }
  return true;
}

void ReadFileLines(const std::string& filename, LineStream& linesCh, WaitGroup& wg) {
  BatchSender out(linesCh, wg);
  {
    FileReader reader(filename, OpenInputFile(filename));
    while (reader.ReadTurn(out, SIZE_MAX)) {
    }
  }
  out.TaskFinished();
  out.Flush();
}

}  // namespace utils
