// The local remover: removes each source file the destination reported
// whole, its meta file and the folders that emptied, up to the source roots.
#include "xfer/local/workers.h"
#include "xfer/storage/paths.h"
#include "xfer/storage/workers.h"

namespace brimlet::xfer::local {

Remover::Remover(std::shared_ptr<LocalStorage> st, storage::TreeMap trees,
                 std::shared_ptr<storage::ReportQueue> out)
    : RemoverFrame(*st, BaseOf(*st), std::move(trees), std::move(out)), st_(std::move(st)) {}

std::string Remover::CleanupFrom(std::string_view src) const { return storage::Dir(src); }

bool Remover::Kept(const partree::PartINode& node, const Status& removed) {
  return storage::KeptFolder(*st_, node, removed);
}

}  // namespace brimlet::xfer::local
