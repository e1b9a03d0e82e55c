// The S3 remover: deletes each source object the destination reported
// whole, its meta object, and the folder markers up to the source roots.
#include "structs/packet.h"
#include "xfer/s3/workers.h"
#include "xfer/storage/paths.h"
#include "xfer/storage/workers.h"

namespace brimlet::xfer::s3 {

Remover::Remover(std::shared_ptr<S3Storage> st, std::shared_ptr<db::Session> sess,
                 storage::TreeMap trees, std::shared_ptr<storage::ReportQueue> out)
    : st_(std::move(st)), sess_(std::move(sess)), refs_(std::move(trees)), out_(std::move(out)) {}

void Remover::Work() {
  const std::vector<std::string> roots =
      sess_ ? storage::GetSourceRoots(*sess_) : std::vector<std::string>();
  // Fewer than one task would leave a requested removal undone.
  const int64_t total =
      storage::WorkerCount(&st_->StorageRecord(), st_->ShareRecord(), sess_.get(),
                           "NumberofSmallFileWriters");
  {
    std::vector<std::jthread> tasks;
    for (int64_t i = 0; i < total; ++i) {
      tasks.emplace_back([this, i, total, &roots] { task(i, total, roots); });
    }
  }
  if (out_) out_->Close();
}

void Remover::task(int64_t idx, int64_t total, const std::vector<std::string>& roots) {
  logger::Logger log = sess_ ? sess_->Log : logger::Logger();
  log.Debug().Int("total", total).Int("#", idx).Msg("remover started");
  const std::string cd = st_->GetCD();
  const std::string share = sess_ && sess_->Spec ? sess_->Spec->Source.Share : std::string();
  while ((!in_.Closed() || in_.Len() > 0) && !(sess_ && sess_->Exited.load())) {
    std::optional<storage::ReportPtr> p = in_.Pop();
    if (!p) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (!storage::RemovableReport(**p)) continue;
    auto it = refs_.find((*p)->From);
    const partree::PartINode* node =
        it != refs_.end() && it->second ? it->second->GetPath((*p)->FID) : nullptr;
    if (!node || node->SRC.empty()) continue;
    const std::string& src = node->SRC;
    if (!storage::RemovableSource(src, cd)) continue;
    Status removed = st_->Remove(src);
    if (!removed.ok()) {
      log.Error().Str("path", src).Err(removed.error).Msg("remove after");
    } else if (db::ProgressBar* bar = storage::Bar(sess_.get())) {
      bar->DeletedFiles += 1;
    }
    const std::string meta = storage::MetaPath(src, share);
    if (Status m = st_->Remove(meta); !m.ok() && !partree::IsNotExist(m)) {
      log.Error().Str("path", meta).Err(m.error).Msg("remove meta after");
    }
    Status up = st_->RemoveRecursively(storage::Dir(storage::TrimSlashes(src)) + "/", roots);
    (*p)->Err = !removed.ok() && !partree::IsNotExist(removed) ? removed.error : up.error;
    log.Trace().Str("path", src).Err((*p)->Err).Msg("remove after");
    if (out_) out_->Push(std::move(*p));
  }
  log.Debug().Int("total", total).Int("#", idx).Msg("remover done");
}

}  // namespace brimlet::xfer::s3
