// The S3 remover: deletes each source object the destination reported
// whole, its meta object, and the folder markers up to the source roots,
// with as many tasks as small files have writers.
#include "xfer/s3/workers.h"
#include "db/session.h"
#include "xfer/storage/paths.h"
#include "xfer/storage/workers.h"

namespace brimlet::xfer::s3 {

Remover::Remover(std::shared_ptr<S3Storage> st, std::shared_ptr<db::Session> sess,
                 storage::TreeMap trees, std::shared_ptr<storage::ReportQueue> out)
    : RemoverFrame(*st, BaseOf(*st, std::move(sess)), std::move(trees), std::move(out)),
      st_(std::move(st)) {}

storage::RemoverFrame::Tasks Remover::RemovalTasks() const {
  // Fewer than one task would leave a requested removal undone.
  return {w_.count("NumberofSmallFileWriters"), true};
}

// The folder's key in the form of its marker.
std::string Remover::CleanupFrom(std::string_view src) const {
  return storage::Dir(storage::TrimSlashes(src)) + "/";
}

}  // namespace brimlet::xfer::s3
