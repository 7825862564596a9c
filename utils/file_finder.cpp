#include "utils/file_finder.h"

#include <algorithm>
#include <string_view>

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

}  // namespace utils
