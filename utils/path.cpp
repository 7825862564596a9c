#include "utils/path.h"

#include <vector>

#include "utils/platform.h"

namespace utils::path {

using platform::IsPathSeparator;
using platform::kPathSeparator;

namespace {

// The length of the volume name that starts `p` ("C:", or "\\host\share" for
// a network path); always 0 where paths have no volumes.
std::size_t VolumeNameLength(std::string_view p) {
#ifdef _WIN32
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
  if (p.size() < 5 || !IsPathSeparator(p[0]) || !IsPathSeparator(p[1]) || IsPathSeparator(p[2]) || p[2] == '.') {
    return 0;  // "\\.\" and "\\?\" device paths are not cleaned as network paths
  }
  std::size_t end = 3;
  while (end < p.size() && !IsPathSeparator(p[end])) ++end;  // the host
  if (end + 1 >= p.size() || IsPathSeparator(p[end + 1])) return 0;
  ++end;
  while (end < p.size() && !IsPathSeparator(p[end])) ++end;  // the share
  return end;
#else
  (void)p;
  return 0;
#endif
}

}  // namespace

std::string Clean(std::string_view path) {
  const std::size_t volumeLength = VolumeNameLength(path);
  std::string volume(path.substr(0, volumeLength));
  for (char& c : volume) {
    if (IsPathSeparator(c)) c = kPathSeparator;
  }
  const std::string_view p = path.substr(volumeLength);
  const bool rooted = !p.empty() && IsPathSeparator(p.front());
  std::vector<std::string_view> elements;
  std::size_t leadingDotDots = 0;  // ".." that cannot be resolved in a relative path
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t end = i;
    while (end < p.size() && !IsPathSeparator(p[end])) ++end;
    std::string_view element = p.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty()) {
        elements.pop_back();
      } else if (!rooted) {
        ++leadingDotDots;
      }
      continue;
    }
    elements.push_back(element);
  }

  std::string out;
  if (rooted) out += kPathSeparator;
  for (std::size_t k = 0; k < leadingDotDots; ++k) {
    if (k > 0) out += kPathSeparator;
    out += "..";
  }
  for (std::string_view element : elements) {
    if (!out.empty() && !IsPathSeparator(out.back())) out += kPathSeparator;
    out += element;
  }
  if (out.empty()) return volume.empty() || volume.size() == 2 ? volume + "." : volume;
  return volume + out;
}

std::string Join(std::string_view parent, std::string_view name) {
  if (parent.empty()) return Clean(name);
  std::string joined(parent);
  joined += kPathSeparator;
  joined += name;
  return Clean(joined);
}

std::string_view Extension(std::string_view p) {
  for (std::size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    if (IsPathSeparator(c)) break;
    if (c == '.') return p.substr(i - 1);
  }
  return {};
}

}  // namespace utils::path
