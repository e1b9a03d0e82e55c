// The local reader: fills the content blocks of the chain with positioned
// reads, one pool of tasks for whole blocks and one for the rest.
#include <fcntl.h>

#include "xfer/local/workers.h"

namespace brimlet::xfer::local {

Reader::Reader(std::shared_ptr<LocalStorage> st)
    : ReaderFrame(*st, BaseOf(*st)), st_(std::move(st)) {}

void Reader::LinkTarget(partree::Block& b, const partree::PartINode& node) {
  Result<std::string> t = st_->Readlink(node.SRC);
  if (!t.ok()) {
    b.Err.Store(partree::MakeError(t.status()));  // the block alone carries it
    return;
  }
  b.Raw.assign(t->begin(), t->end());
}

int Reader::OpenFlags() const { return O_RDONLY; }

Status Reader::PathErr(std::string_view op, std::string_view path, std::string_view cause) const {
  return st_->WrapPathError(op, path, cause);
}

}  // namespace brimlet::xfer::local
