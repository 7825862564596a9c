/*
 * Tidies and takes apart paths purely as text. Clean does the main work: it sets the volume name
 * aside, resolves the remaining elements one by one and writes them out again. Join glues two
 * paths and leaves the rest to Clean.
 */
#include "utils/path.h"

#include <vector>

#include "utils/platform.h"

namespace utils::path {

using platform::IsPathSeparator;
using platform::kPathSeparator;
using platform::VolumeNameLength;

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
      // "a/../../b" drops "a", then counts one "..", giving "../b". A rooted path ignores the
      // surplus, as nothing lies above its root.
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
  // "a/.." ends up here and becomes ".". A volume longer than two characters stands alone.
  if (out.empty()) return volume.empty() || volume.size() == 2 ? volume + "." : volume;
  return volume + out;
}

std::string Join(std::string_view parent, std::string_view name) {
  // Prefixing a separator to `name` would make it rooted.
  if (parent.empty()) return Clean(name);
  std::string joined(parent);
  joined += kPathSeparator;
  joined += name;
  return Clean(joined);
}

std::string_view Extension(std::string_view p) {
  for (std::size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    // Keeps "dir.d/file" from yielding ".d/file".
    if (IsPathSeparator(c)) break;
    if (c == '.') return p.substr(i - 1);
  }
  return {};
}

}  // namespace utils::path
