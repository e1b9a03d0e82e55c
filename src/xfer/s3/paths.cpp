/*
 * Turns a folder path into a key prefix that matches only what lies inside that folder.
 */
#include "xfer/s3/paths.h"

namespace brimlet::xfer::s3 {

std::string ListPrefix(std::string_view p) {
  std::string s(p);
  if (s.empty() || s.back() != '/') s.push_back('/');
  // The step above leaves at least a "/", so front() is valid even for an empty path.
  if (s.front() == '/') s.erase(0, 1);
  return s;
}

}  // namespace brimlet::xfer::s3
