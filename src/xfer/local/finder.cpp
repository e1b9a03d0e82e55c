// The local finder: walks the session's source paths with parallel tasks
// and files every path of this session into the tree.
#include "xfer/local/workers.h"
#include "xfer/storage/paths.h"
#include "xfer/storage/split.h"

namespace brimlet::xfer::local {

Finder::Finder(std::shared_ptr<LocalStorage> st)
    : FinderFrame(*st, BaseOf(*st)), st_(std::move(st)) {}

std::string Finder::ChildSRC(std::string_view folder, const partree::FFileInfo& fi) const {
  return storage::Join(folder, fi.Name());
}

storage::Portion Finder::Share(const partree::PathPair& pp) const {
  return storage::Howmuch(pp.FI->Name(), S_ISREG(pp.FI->Mode()), pp.FI->Size(), pp.Size,
                          block_size_, max_blocks_, threshold_, parallel_, idx_);
}

Status Finder::PathErr(std::string_view op, std::string_view path, std::string_view cause) const {
  return st_->WrapPathError(op, path, cause);
}

}  // namespace brimlet::xfer::local
