// The local resume checker: compares each path the sender found with what
// the destination holds and answers with the check state bits.
#include "confile/confile.h"
#include "xfer/local/workers.h"
#include "xfer/storage/paths.h"

namespace brimlet::xfer::local {

using namespace storage;  // the check bits

// The base is built before the members, so BaseOf still reads st before it is moved into st_.
PathChecker::PathChecker(std::shared_ptr<LocalStorage> st)
    : CheckerFrame(BaseOf(*st), 10000), st_(std::move(st)) {
  auto cf = confile::Current();
  partial_path_ = cf && !cf->PartialPath.empty() ? cf->PartialPath : ".partials";
  if (w_.sess && w_.sess->Spec) parallel_ = w_.sess->Spec->Parallel;
}

// Answers in two ways: findings about the destination go into info.State, Offset and Size, and
// failures are returned. The path checks come before Stat, so a refused path is never looked up
// and info.FI stays unset. A missing destination leaves here as an error too, since no absent bit
// is set in this method.
partree::Error PathChecker::DoCheck(int64_t, partree::CheckPathInfo& info) {
  const db::Session* sess = w_.sess.get();
  if (partree::Error above = rebuilder_->GetErr(info)) return above;
  const std::string dest = storage::Join(st_->GetCD(), info.Path);
  Status peer = PeerPathCheck(info.Path);
  if (peer.ok() && st_->OutofScope(dest)) peer = {400, PathError("scope", info.Path, "out of scope")};
  if (!peer.ok()) return partree::MakeError(peer);
  auto fi = st_->Stat(dest);
  if (!fi.ok()) return partree::MakeError(fi.status());
  info.FI = *fi;
  partree::Error err;
  auto take = [&](const Checked& c) {
    info.State |= c.bits;
    info.Offset = c.offset;
    info.Size = c.size;
    err = c.err;
  };
  switch (info.Kind) {
    case partree::kKindFolder:
      info.State |= info.FI->IsDir() ? kCheckComplete : kCheckNotFolder;
      break;
    case partree::kKindFile:
      // Only a slice, smaller than its whole file, takes this way. A finished final file settles
      // it, otherwise this session's part file does.
      if (parallel_ > 1 && info.Size < info.TotalSize && level_ == settings::ResumeLevel::Partial) {
        Checked whole = checkIt(info, dest, info.Offset, info.TotalSize);
        // kCheckComplete is made of several bits, so the masked value is compared with it:
        // matching size without matching time is not enough. On success Offset and Size keep the
        // slice's own values.
        if ((whole.bits & kCheckComplete) == kCheckComplete) {
          info.State |= whole.bits;
          break;
        }
        const std::string folder = st_->PartialFolder(partial_path_);
        const std::string part = PartialOf(folder, sess ? sess->ID : std::string(), info.Path);
        Checked c = checkIt(info, part, info.Offset, info.Size);
        if ((c.bits & kCheckComplete) == kCheckComplete && (c.bits & kCheckSmaller) == 0) {
          // A whole part of this run: the writer's join counts it.
          (void)WriteDoneMark(*st_, DoneMarkOf(folder, sess ? sess->ID : "", info.Path),
                              DoneMarkText(RunToken(*st_), info.Offset, info.Size, info.TotalSize,
                                           info.MTime));
        }
        take(c);
      } else {
        take(checkIt(info, dest, info.Offset, info.Size));
      }
      break;
    case partree::kKindLink:
      if (S_ISLNK(info.FI->Mode())) {
        take(checkIt(info, dest, info.Offset, info.Size));
      } else {
        info.State |= kCheckNotLink;
      }
      break;
    default:
      break;
  }
  return err;
}

// Compares one file with the expected size and time. At the Partial level a smaller file moves the
// start past what is there: with 100 of 250 bytes present, offset 0 becomes 100 and 150 remain.
// When Stat fails, info.FI is cleared so that it doesn't keep describing a file looked at earlier.
PathChecker::Checked PathChecker::checkIt(partree::CheckPathInfo& info, const std::string& path,
                                          int64_t offset, int64_t expected) {
  auto fi = st_->Stat(path);
  if (!fi.ok()) {
    info.FI = nullptr;
    return {0, offset, expected, partree::MakeError(fi.status())};
  }
  info.FI = *fi;
  const int64_t bits = SizeTimeBits(**fi, expected, info.MTime);
  if ((bits & kCheckSmaller) && level_ == settings::ResumeLevel::Partial) {
    return {bits, offset + (*fi)->Size(), expected - (*fi)->Size(), nullptr};
  }
  return {bits, offset, expected, nullptr};
}

}  // namespace brimlet::xfer::local
