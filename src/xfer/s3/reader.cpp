// The S3 reader: fills the content blocks of the chain with ranged reads
// of the objects, one pool of tasks for whole blocks and one for the rest.
#include "xfer/s3/workers.h"

namespace brimlet::xfer::s3 {

// The window a ranged read of one block has.
constexpr std::chrono::seconds kBlockReadWindow{15};

Reader::Reader(std::shared_ptr<S3Storage> st, std::shared_ptr<db::Session> sess)
    : ReaderFrame(*st, BaseOf(*st, std::move(sess))), st_(std::move(st)) {}

void Reader::LinkTarget(partree::Block& b, const partree::PartINode& node) {
  // The target came with the listing: no request.
  const std::string t = node.FI ? node.FI->Target() : std::string();
  b.Raw.assign(t.begin(), t.end());
}

void Reader::BeforeRead(partree::FFileI& f) {
  (void)f.SetReadDeadline(std::chrono::system_clock::now() + kBlockReadWindow);
}

Status Reader::PathErr(std::string_view op, std::string_view path, std::string_view cause) const {
  return st_->WrapPathError(op, path, Status{500, std::string(cause)});
}

}  // namespace brimlet::xfer::s3
