/*
 * Cleans and joins paths with a stack of elements: names are pushed, ".." pops the name before it,
 * and what remains is put together with single slashes.
 */
#include "structs/slashpath.h"

#include <vector>

namespace brimlet::structs {

std::string PathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view e = path.substr(i, slash - i);
    i = slash + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." already on the stack stands for an unknown parent and cannot be popped, so "../.."
      // keeps both; at the root it is dropped.
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  // "abc/.." leaves no element, which is written as ".".
  return out.empty() ? "." : out;
}

std::string PathJoin(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return PathClean(b);
  if (b.empty()) return PathClean(a);
  std::string s(a);
  s += '/';
  s += b;
  return PathClean(s);
}

}  // namespace brimlet::structs
