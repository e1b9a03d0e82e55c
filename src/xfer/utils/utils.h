// Path helpers of the engine: feeding a spec's paths to the finders and
// placing spec paths under a current folder.
//
//   std::jthread feed([&] { utils::PopPaths(*list, session, share_is_dir, cd); });
//   std::string p = utils::JoinPath("/srv", "~/a/../b");   // "/srv/b"
#pragma once

#include <string>
#include <string_view>

#include "xfer/storage/storage.h"

namespace brimlet::db {
struct Session;
}

namespace brimlet::xfer::utils {

// Pushes the spec's found paths (Size -1) into list 0 and closes the
// multi-list: for a folder share every source path, then every path pair;
// for a single-file share one path (the first pair's destination, else the
// destination joined with the current folder's last component).
void PopPaths(storage::PathList& list, const db::Session& s, bool share_is_dir,
              std::string_view cd);

// A leading "~" becomes the base; otherwise base and path are joined. The
// result is cleaned.
std::string JoinPath(std::string_view base, std::string_view path);

}  // namespace brimlet::xfer::utils
