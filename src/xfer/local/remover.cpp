// The local remover: removes each source file the destination reported
// whole, its meta file and the folders that emptied, up to the source roots.
#include "structs/packet.h"
#include "xfer/local/workers.h"
#include "xfer/storage/paths.h"
#include "xfer/storage/workers.h"

namespace brimlet::xfer::local {

Remover::Remover(std::shared_ptr<LocalStorage> st, storage::TreeMap trees,
                 std::shared_ptr<storage::ReportQueue> out)
    : st_(std::move(st)), sess_(st_->Session()), refs_(std::move(trees)), out_(std::move(out)) {}

void Remover::Work() {
  const std::vector<std::string> roots =
      sess_ ? storage::GetSourceRoots(*sess_) : std::vector<std::string>();
  logger::Logger log = sess_ ? sess_->Log : logger::Logger();
  log.Debug().Msg("remover started");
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
    // The report names the path by the peer's word alone.
    if (!storage::RemovableSource(src, cd)) continue;
    Status removed = st_->Remove(src);
    const bool kept = storage::KeptFolder(*st_, *node, removed);
    if (kept) removed = {};
    if (!removed.ok()) {
      log.Error().Str("path", src).Err(removed.error).Msg("remove after");
    } else if (db::ProgressBar* bar = Bar(sess_.get()); bar && !kept) {
      bar->DeletedFiles += 1;
    }
    const std::string meta = MetaPath(src, share);
    if (Status m = st_->Remove(meta); !m.ok() && !IsNotExist(m)) {
      log.Error().Str("path", meta).Err(m.error).Msg("remove meta after");
    }
    Status up = st_->RemoveRecursively(storage::Dir(src), roots);
    // The peer learns of a failed removal too, not only of the clean-up;
    // a source already gone is no failure.
    (*p)->Err = !removed.ok() && !IsNotExist(removed) ? removed.error : up.error;
    log.Trace().Str("path", src).Err((*p)->Err).Msg("remove after");
    out_->Push(std::move(*p));
  }
  log.Debug().Msg("remover done");
  out_->Close();
}

}  // namespace brimlet::xfer::local
