/*
 * Turns a session's spec into path pairs on list 0, ready to be popped, and leaves path joining to
 * the storage helpers.
 */
#include "xfer/utils/utils.h"

#include "db/session.h"
#include "xfer/storage/paths.h"

namespace brimlet::xfer::utils {

void PopPaths(storage::PathList& list, const db::Session& s, bool share_is_dir,
              std::string_view cd) {
  auto push = [&](std::string src, std::string path) {
    partree::PathPair pp;
    pp.SRC = std::move(src);
    pp.Path = std::move(path);
    pp.Size = -1;
    list.Push(0, std::move(pp));
  };
  if (s.Spec) {
    const auto& src = s.Spec->Source;
    const std::string& dest = s.Spec->Dest.Path;
    if (share_is_dir) {
      for (const auto& p : src.Paths) push(p, storage::Join(dest, storage::Base(p)));
      for (const auto& pp : src.PathPairs) push(pp.Src, pp.Dst);
    } else if (!src.PathPairs.empty()) {
      // SRC stays empty for a single file, and a pair wins over Paths when both are set.
      push("", src.PathPairs.front().Dst);
    } else if (!src.Paths.empty()) {
      push("", storage::Join(dest, storage::Base(cd)));
    }
  }
  // Runs even when there is no Spec or nothing was pushed, so the list still ends up closed.
  list.Close();
}

std::string JoinPath(std::string_view base, std::string_view path) {
  return storage::JoinPath(base, path);
}

}  // namespace brimlet::xfer::utils
