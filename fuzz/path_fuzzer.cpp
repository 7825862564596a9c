// The lexical path rules on any two paths `a` and `b` (the input split at its
// first NUL byte), with '/' as the separator. Windows volume names are parsed
// only in the Windows build and are not reached here.
//
// Clean:
//  - gives a path in its shortest form: not empty; "." only alone; no empty
//    element (so no doubled or trailing separator, "/" aside); ".." only as
//    leading elements of a relative path; rooted exactly when the input is;
//  - is idempotent, and cleaning a non-empty prefix first changes nothing:
//    Clean(Clean(a) + "/" + b) == Clean(a + "/" + b).
// Join(a, b) == Clean(a + "/" + b) for a non-empty `a`, Clean(b) otherwise.
// Join under a root r (a cleaned path without ".." elements): with
// n = Clean(b without its leading separators) = k ".." elements, then the
// rest, the result is r less its last k elements (never above "/"; ".."
// elements for a relative r that runs out) with the rest appended. So with
// k == 0 it lies within r (is r, or starts with r + "/"), and never climbs
// above the root unless the cleaned name starts with "..".
// Extension(p) is empty or a "." with no other "." or separator after it, is
// a suffix of p's last element, and is empty only when that element holds
// no ".".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "utils/path.h"

namespace {

using utils::path::Clean;
using utils::path::Extension;
using utils::path::Join;

void Check(bool ok, const char* what, std::string_view a, std::string_view b = {}) {
  if (ok) return;
  std::fprintf(stderr, "path: %s\na: \"%.*s\"\nb: \"%.*s\"\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> elements;
  std::size_t start = p.starts_with('/') ? 1 : 0;
  while (start <= p.size()) {
    const std::size_t end = std::min(p.find('/', start), p.size());
    elements.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return elements;
}

void CheckCleanForm(std::string_view in, const std::string& c) {
  Check(!c.empty(), "Clean gave an empty path", in);
  Check(c.starts_with('/') == in.starts_with('/'), "Clean changed whether the path is rooted", in);
  if (c == "." || c == "/") return;
  bool leading = !c.starts_with('/');  // ".." may still come
  for (std::string_view e : Elements(c)) {
    Check(!e.empty(), "Clean left an empty element", in);
    Check(e != ".", "Clean left a \".\" element", in);
    if (e == "..") {
      Check(leading, "Clean left a \"..\" that it could resolve", in);
    } else {
      leading = false;
    }
  }
}

bool Within(std::string_view path, std::string_view root) {
  if (root == ".") return !path.starts_with('/') && path != ".." && !path.starts_with("../");
  if (root == "/") return path.starts_with('/');
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// `p` with `tail` appended as further elements; "." stands for no elements.
std::string Append(const std::string& p, const std::string& tail) {
  if (tail == ".") return p;
  if (p == ".") return tail;
  return p.ends_with('/') ? p + tail : p + "/" + tail;
}

// `root` less its last `k` elements: never above "/", and ".." for each one
// a relative root runs out of.
std::string Up(const std::string& root, std::size_t k) {
  std::vector<std::string_view> elements;
  if (root != "." && root != "/") elements = Elements(root);
  std::string out = root.starts_with('/') ? "/" : ".";
  const std::size_t kept = k < elements.size() ? elements.size() - k : 0;
  for (std::size_t i = 0; i < kept; ++i) out = Append(out, std::string(elements[i]));
  if (!root.starts_with('/')) {
    for (std::size_t i = elements.size(); i < k; ++i) out = Append(out, "..");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view a = input.substr(0, nul);
  const std::string_view b = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  const std::string ca = Clean(a);
  CheckCleanForm(a, ca);
  Check(Clean(ca) == ca, "Clean is not idempotent", a);
  const std::string joinedText = std::string(a) + "/" + std::string(b);
  const std::string cleanJoined = Clean(joinedText);
  CheckCleanForm(joinedText, cleanJoined);
  if (!a.empty()) {  // "" cleans to ".", but "" + "/" + b is rooted
    Check(Clean(ca + "/" + std::string(b)) == cleanJoined, "cleaning the prefix first changed the result", a, b);
  }
  Check(Join(a, b) == (a.empty() ? Clean(b) : cleanJoined), "Join is not Clean of the joined text", a, b);

  // `a` as a root: rooted, and relative when it climbs nowhere.
  const std::string n = Clean(b.substr(std::min(b.find_first_not_of('/'), b.size())));
  std::size_t k = 0;
  std::string rest = n;
  while (rest == ".." || rest.starts_with("../")) {
    ++k;
    rest = rest.size() == 2 ? "." : rest.substr(3);
  }
  for (const std::string& root : {Clean("/" + std::string(a)), ca}) {
    if (root == ".." || root.starts_with("../")) continue;
    const std::string joined = Join(root, b);
    if (k == 0) Check(Within(joined, root), "Join climbed above the root", a, b);
    Check(joined == Append(Up(root, k), rest), "Join under a root is not the root, climbed, with the rest", a, b);
  }

  for (std::string_view p : {a, b}) {
    const std::string_view ext = Extension(p);
    const std::string_view last = p.substr(p.rfind('/') + 1);  // npos + 1 is 0
    Check(last.ends_with(ext), "Extension is no suffix of the last element", p);
    if (ext.empty()) {
      Check(last.find('.') == std::string_view::npos, "Extension empty though the last element holds a \".\"", p);
    } else {
      Check(ext[0] == '.' && ext.find('.', 1) == std::string_view::npos, "Extension holds a second \".\"", p);
    }
  }
  return 0;
}
