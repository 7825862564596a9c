// Discovery: the walk that finds the ".txt" files below a root.
#include "utils/file_finder.h"

#include <algorithm>
#include <string_view>

#include "utils/path.h"
#include "utils/platform.h"

namespace utils {
namespace {

constexpr std::string_view kTextExtension = ".txt";

// A directory on the walk's path from the root: its sorted entries, of which
// those from `next` on are still to visit.
struct PendingDirectory {
  // Open while a subdirectory is left to open through it, unless let go for
  // want of descriptors; it is then opened again from an open ancestor.
  platform::Directory dir;
  std::vector<platform::DirEntry> entries;
  std::size_t next = 0;
  std::size_t subdirectoriesLeft = 0;
  std::size_t pathLength = 0;  // of its path: a prefix of Walk::path_, or for the root, root_
};

// A depth-first walk with its stack on the heap: however deep the tree, it
// takes memory in proportion to the depth plus the entries waiting, and no
// more stack than a shallow one.
class Walk {
 public:
  explicit Walk(const std::string& root) : root_(root) {}

  // Walks the directory `dir`, open at the root; returns the error that ended
  // the walk, or "" once every file is in `files`.
  std::string Run(platform::Directory dir, std::vector<std::string>& files) {
    if (std::string error = Enter(std::move(dir), root_); !error.empty()) return error;
    while (!stack_.empty()) {
      PendingDirectory& top = stack_.back();
      if (top.next == top.entries.size()) {
        stack_.pop_back();
        continue;
      }
      const platform::DirEntry& entry = top.entries[top.next++];
      if (entry.isDirectory) {
        SetPathToEntry(entry.name);
        platform::OpenedDirectory child = OpenSubdirectory(entry.name);
        // A directory stays open only until its last subdirectory is opened,
        // so a long chain of nested directories holds one open at a time.
        if (--stack_.back().subdirectoriesLeft == 0) stack_.back().dir.Close();
        if (!child.error.empty()) return child.error;
        if (!child.notDirectory) {
          if (std::string error = Enter(std::move(child.dir), path_); !error.empty()) return error;
          continue;
        }
        // An entry replaced by a non-directory since the listing is taken for
        // what it now is.
      }
      if (path::Extension(entry.name) == kTextExtension) files.push_back(EntryPath(entry.name));
    }
    return {};
  }

 private:
  // Lists `dir`, open at `dirPath`, and pushes it on the stack.
  std::string Enter(platform::Directory dir, const std::string& dirPath) {
    platform::DirListing listing = platform::ListDirectory(dir, dirPath);
    if (!listing.error.empty()) return listing.error;
    PendingDirectory pending;
    pending.entries = std::move(listing.entries);
    std::sort(pending.entries.begin(), pending.entries.end(),
              [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
    pending.subdirectoriesLeft = static_cast<std::size_t>(std::count_if(
        pending.entries.begin(), pending.entries.end(), [](const platform::DirEntry& e) { return e.isDirectory; }));
    if (pending.subdirectoriesLeft > 0) pending.dir = std::move(dir);
    pending.pathLength = dirPath.size();
    stack_.push_back(std::move(pending));
    return {};
  }

  // The path of the entry `name` of the directory on top of the stack. Below
  // the root paths are clean already, so the rest only appends.
  std::string EntryPath(std::string_view name) const {
    if (stack_.size() == 1) return path::Join(root_, name);
    // Sized exactly: the path is kept for the rest of the run.
    const std::size_t parentLength = stack_.back().pathLength;
    std::string entryPath;
    entryPath.reserve(parentLength + 1 + name.size());
    entryPath.append(path_, 0, parentLength);
    entryPath += platform::kPathSeparator;
    entryPath += name;
    return entryPath;
  }

  void SetPathToEntry(std::string_view name) {
    if (stack_.size() == 1) {
      path_ = path::Join(root_, name);
      return;
    }
    path_.resize(stack_.back().pathLength);
    path_ += platform::kPathSeparator;
    path_ += name;
  }

  // The path of stack_[level], while path_ runs through it.
  std::string PathOf(std::size_t level) const {
    return level == 0 ? root_ : path_.substr(0, stack_[level].pathLength);
  }

  // Opens the subdirectory `name` (at path_) of the directory on top,
  // opening that again first if it was let go.
  platform::OpenedDirectory OpenSubdirectory(const std::string& name) {
    const std::size_t top = stack_.size() - 1;
    if (!stack_[top].dir.IsOpen()) {
      platform::OpenedDirectory reopened = Reopen(top);
      if (!reopened.dir.IsOpen()) return reopened;
      stack_[top].dir = std::move(reopened.dir);
    }
    platform::OpenedDirectory child = platform::OpenSubdirectory(stack_[top].dir, name, path_);
    if (child.outOfDescriptors && LetGoOfAncestors()) {
      child = platform::OpenSubdirectory(stack_[top].dir, name, path_);
    }
    return child;
  }

  // Opens stack_[level] again, one level at a time from the nearest open
  // ancestor (or the root), each through its parent's handle without
  // following links, as it was opened the first time.
  platform::OpenedDirectory Reopen(std::size_t level) {
    platform::OpenedDirectory opened = OpenFromNearestOpenAncestor(level);
    if (opened.outOfDescriptors && LetGoOfAncestors()) opened = OpenFromNearestOpenAncestor(level);
    if (opened.notDirectory) {
      // Replaced by something else since it was listed: what is left of it
      // cannot be reached the way it was found.
      opened.error = "open " + PathOf(level) + ": no longer a directory";
    }
    return opened;
  }

  platform::OpenedDirectory OpenFromNearestOpenAncestor(std::size_t level) {
    std::size_t from = level;
    while (from > 0 && !stack_[from - 1].dir.IsOpen()) --from;
    platform::OpenedDirectory opened;
    const platform::Directory* parent = nullptr;
    if (from == 0) {
      opened = platform::OpenDirectory(root_);
      if (!opened.dir.IsOpen()) return opened;
      parent = &opened.dir;
      from = 1;
    } else {
      parent = &stack_[from - 1].dir;
    }
    for (std::size_t at = from; at <= level; ++at) {
      const PendingDirectory& above = stack_[at - 1];
      platform::OpenedDirectory child =
          platform::OpenSubdirectory(*parent, above.entries[above.next - 1].name, PathOf(at));
      if (!child.dir.IsOpen()) return child;
      opened = std::move(child);  // lets go of the level above, no longer needed
      parent = &opened.dir;
    }
    return opened;
  }

  // Closes every directory held below the top one; false when none was open.
  bool LetGoOfAncestors() {
    bool closed = false;
    for (std::size_t level = 0; level + 1 < stack_.size(); ++level) {
      closed |= stack_[level].dir.IsOpen();
      stack_[level].dir.Close();
    }
    return closed;
  }

  const std::string& root_;
  std::vector<PendingDirectory> stack_;
  std::string path_;  // of the directory being entered, or of the last one
};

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
      result.error = Walk(dir).Run(std::move(opened.dir), result.files);
      return result;
    }
  }
  if (path::Extension(dir) == kTextExtension) result.files.push_back(dir);
  return result;
}

}  // namespace utils
