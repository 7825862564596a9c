// Lexical path rules: joining, cleaning and the file-name extension. No file
// system access; the separator comes from the platform layer.
#ifndef LINEFUNNEL_UTILS_PATH_H_
#define LINEFUNNEL_UTILS_PATH_H_

#include <string>
#include <string_view>

namespace utils::path {

// The shortest path equal to `p` by purely lexical processing: repeated
// separators and "." elements dropped, ".." resolved against the element
// before it. An empty result becomes ".".
std::string Clean(std::string_view p);

// `parent` and `name` joined with the separator, then cleaned.
std::string Join(std::string_view parent, std::string_view name);

// The suffix starting at the last "." of the last path element, or empty
// when that element has no ".".
std::string_view Extension(std::string_view p);

}  // namespace utils::path

#endif  // LINEFUNNEL_UTILS_PATH_H_
