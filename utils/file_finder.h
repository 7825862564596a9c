// Discovery: the ".txt" files below a root, found without following links.
#ifndef LINEFUNNEL_UTILS_FILE_FINDER_H_
#define LINEFUNNEL_UTILS_FILE_FINDER_H_

#include <string>
#include <vector>

namespace utils {

struct TextFiles {
  std::vector<std::string> files;  // in walk order
  std::string error;               // empty on success; `files` is then partial
};

// Every non-directory below `dir` (or `dir` itself) whose name ends in ".txt".
// The walk does not follow symbolic links, lists each directory in byte order
// and visits a directory's whole subtree before its next sibling. A directory
// that cannot be listed fails the whole walk. Each directory is opened through
// its parent's open handle and listed from that handle, so a directory swapped
// for a symbolic link during the walk is never descended. Short of
// descriptors, the walk lets go of the directories it holds for later and
// opens them again the same way when it gets back to them.
TextFiles FindTextFiles(const std::string& dir);

}  // namespace utils

#endif  // LINEFUNNEL_UTILS_FILE_FINDER_H_
