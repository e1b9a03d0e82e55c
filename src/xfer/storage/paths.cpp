/*
 * Splits, joins and trims slash-separated paths as text, without touching the file system.
 */
#include "xfer/storage/paths.h"

#include "structs/slashpath.h"

namespace brimlet::xfer::storage {

using partree::CleanPath;

std::string Join(std::string_view a, std::string_view b) { return structs::PathJoin(a, b); }

std::string Dir(std::string_view p) {
  const size_t i = p.rfind('/');
  // Keeping the slash makes "/a" yield "/" instead of an empty text.
  return CleanPath(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The loop above stops at one character, so "///" arrives here as "/".
  if (p == "/") return "/";
  const size_t i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

std::string JoinPath(std::string_view base, std::string_view path) {
  if (!path.empty() && path.front() == '~') {
    std::string s(base);
    // "~/x" below "/srv" becomes "/srv/x", and "~" alone gives the base.
    s.append(path.substr(1));
    return CleanPath(s);
  }
  return Join(base, path);
}

std::string TrimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace brimlet::xfer::storage
