// The local resume checker: compares each path the sender found with what
// the destination holds and answers with the check state bits.
#include "confile/confile.h"
#include "xfer/local/workers.h"
#include "xfer/storage/paths.h"

namespace brimlet::xfer::local {

using namespace storage;  // the check bits

PathChecker::PathChecker(std::shared_ptr<LocalStorage> st)
    : CheckerFrame(BaseOf(*st), 10000), st_(std::move(st)) {
  auto cf = confile::Current();
  partial_path_ = cf && !cf->PartialPath.empty() ? cf->PartialPath : ".partials";
  if (w_.sess && w_.sess->Spec) parallel_ = w_.sess->Spec->Parallel;
}

void PathChecker::DoCheck(int64_t, partree::CheckPathInfo& info) {
  const db::Session* sess = w_.sess.get();
  info.Err = rebuilder_->GetErr(info);
  const std::string dest = storage::Join(st_->GetCD(), info.Path);
  if (!info.Err) {
    Status peer = PeerPathCheck(info.Path);
    if (peer.ok() && st_->OutofScope(dest)) peer = {400, PathError("scope", info.Path, "out of scope")};
    if (!peer.ok()) info.Err = partree::MakeError(peer);
  }
  if (info.Err) return;
  auto fi = st_->Stat(dest);
  if (!fi.ok()) {
    info.Err = partree::MakeError(fi.status());
    return;
  }
  info.FI = *fi;
  switch (info.Kind) {
    case partree::kKindFolder:
      info.State |= info.FI->IsDir() ? kCheckComplete : kCheckNotFolder;
      break;
    case partree::kKindFile:
      if (parallel_ > 1 && info.Size < info.TotalSize && level_ == settings::ResumeLevel::Partial) {
        auto [bits, off, size] = checkIt(info, dest, info.Offset, info.TotalSize);
        if ((bits & kCheckComplete) == kCheckComplete) {
          info.State |= bits;
          break;
        }
        const std::string folder = st_->PartialFolder(partial_path_);
        const std::string part = PartialOf(folder, sess ? sess->ID : std::string(), info.Path);
        std::tie(bits, off, size) = checkIt(info, part, info.Offset, info.Size);
        info.State |= bits;
        if ((bits & kCheckComplete) == kCheckComplete && (bits & kCheckSmaller) == 0) {
          // A whole part of this run: the writer's join counts it.
          (void)WriteDoneMark(*st_, DoneMarkOf(folder, sess ? sess->ID : "", info.Path),
                              DoneMarkText(RunToken(*st_), info.Offset, info.Size, info.TotalSize,
                                           info.MTime));
        }
        info.Offset = off;
        info.Size = size;
      } else {
        auto [bits, off, size] = checkIt(info, dest, info.Offset, info.Size);
        info.State |= bits;
        info.Offset = off;
        info.Size = size;
      }
      break;
    case partree::kKindLink:
      if (S_ISLNK(info.FI->Mode())) {
        auto [bits, off, size] = checkIt(info, dest, info.Offset, info.Size);
        info.State |= bits;
        info.Offset = off;
        info.Size = size;
      } else {
        info.State |= kCheckNotLink;
      }
      break;
    default:
      break;
  }
}

std::tuple<int64_t, int64_t, int64_t> PathChecker::checkIt(partree::CheckPathInfo& info,
                                                           const std::string& path,
                                                           int64_t offset, int64_t expected) {
  auto fi = st_->Stat(path);
  if (!fi.ok()) {
    info.FI = nullptr;
    info.Err = partree::MakeError(fi.status());
    return {0, offset, expected};
  }
  info.FI = *fi;
  info.Err = nullptr;
  const int64_t bits = SizeTimeBits(**fi, expected, info.MTime);
  if ((bits & kCheckSmaller) && level_ == settings::ResumeLevel::Partial) {
    return {bits, offset + (*fi)->Size(), expected - (*fi)->Size()};
  }
  return {bits, offset, expected};
}

}  // namespace brimlet::xfer::local
