#include "xfer/storage/remover.h"

#include <chrono>
#include <thread>

#include "db/session.h"
#include "logger/logger.h"
#include "structs/packet.h"
#include "xfer/storage/paths.h"
#include "xfer/storage/workers.h"

namespace brimlet::xfer::storage {

void RemoverFrame::Work() {
  const std::vector<std::string> roots = w_.sess ? GetSourceRoots(*w_.sess) : std::vector<std::string>();
  const Tasks tasks = RemovalTasks();
  {
    std::vector<std::jthread> running;
    for (int64_t i = 0; i < tasks.total; ++i) {
      running.emplace_back([this, i, &tasks, &roots] { task(i, tasks, roots); });
    }
  }
  if (out_) out_->Close();
}

void RemoverFrame::task(int64_t idx, const Tasks& tasks, const std::vector<std::string>& roots) {
  logger::Logger log = w_.sess ? w_.sess->Log : logger::Logger();
  auto numbered = [&](logger::Record e) -> logger::Record {
    if (tasks.numbered) e.Int("total", tasks.total).Int("#", idx);
    return e;
  };
  numbered(log.Debug()).Msg("remover started");
  const std::string cd = st_.GetCD();
  const std::string share =
      w_.sess && w_.sess->Spec ? w_.sess->Spec->Source.Share : std::string();
  while ((!in_.Closed() || in_.Len() > 0) && !w_.exited()) {
    std::optional<ReportPtr> p = in_.Pop();
    if (!p) {
      // A Push or Close wakes the wait; the session's end announces itself
      // to nobody, so it is looked at every 20 ms.
      std::unique_lock lock(wake_mu_);
      wake_.wait_for(lock, std::chrono::milliseconds(20),
                     [&] { return in_.Len() > 0 || in_.Closed() || w_.exited(); });
      continue;
    }
    if (!RemovableReport(**p)) continue;
    auto it = refs_.find((*p)->From);
    const partree::PartINode* node =
        it != refs_.end() && it->second ? it->second->GetPath((*p)->FID) : nullptr;
    if (!node || node->SRC.empty()) continue;
    const std::string& src = node->SRC;
    // The report names the path by the peer's word alone.
    if (!RemovableSource(src, cd)) continue;
    Status removed = st_.Remove(src);
    const bool kept = Kept(*node, removed);
    if (kept) removed = {};
    if (!removed.ok()) {
      log.Error().Str("path", src).Err(removed.error).Msg("remove after");
    } else if (db::ProgressBar* bar = Bar(w_.sess.get()); bar && !kept) {
      bar->DeletedFiles += 1;
    }
    const std::string meta = MetaPath(src, share);
    if (Status m = st_.Remove(meta); !m.ok() && !partree::IsNotExist(m)) {
      log.Error().Str("path", meta).Err(m.error).Msg("remove meta after");
    }
    Status up = st_.RemoveRecursively(CleanupFrom(src), roots);
    // The peer learns of a failed removal too, not only of the clean-up;
    // a source already gone is no failure.
    (*p)->Err = !removed.ok() && !partree::IsNotExist(removed) ? removed.error : up.error;
    log.Trace().Str("path", src).Err((*p)->Err).Msg("remove after");
    if (out_) out_->Push(std::move(*p));
  }
  numbered(log.Debug()).Msg("remover done");
}

}  // namespace brimlet::xfer::storage
