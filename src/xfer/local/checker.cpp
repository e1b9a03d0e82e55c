// The local resume checker: compares each path the sender found with what
// the destination holds and answers with the check state bits.
#include "confile/confile.h"
#include "xfer/local/workers.h"
#include "xfer/storage/paths.h"

namespace brimlet::xfer::local {

namespace {

// The check state bits, for every back-end's checker.
constexpr int64_t kAbsent = 0x4, kSameSize = 0x8, kSmaller = 0x10, kLarger = 0x20;
constexpr int64_t kSameTime = 0x40, kOlder = 0x80, kNewer = 0x100;
constexpr int64_t kNotLink = 0x400, kNotFolder = 0x800;
constexpr int64_t kComplete = kSameSize | kSameTime;

int64_t Seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

PathChecker::PathChecker(std::shared_ptr<LocalStorage> st) : st_(std::move(st)), sess_(st_->Session()) {
  auto cf = confile::Current();
  partial_path_ = cf && !cf->PartialPath.empty() ? cf->PartialPath : ".partials";
  if (sess_ && sess_->Spec) {
    level_ = sess_->Spec->ResumeLevel;
    parallel_ = sess_->Spec->Parallel;
  }
}

PathChecker::~PathChecker() {
  inner_.Close();
  if (in_) in_->Close();
  feeder_ = std::jthread();
  tasks_.clear();
}

std::shared_ptr<storage::CheckQueue> PathChecker::Work(
    std::shared_ptr<storage::CheckQueue> in, std::shared_ptr<partree::PathRebuilder> rebuilder,
    bool) {
  in_ = std::move(in);
  rebuilder_ = std::move(rebuilder);
  out_ = std::make_shared<storage::CheckQueue>(storage::kCheckQueueSize);
  const int64_t n = WorkerCount(*st_, "NumberofFinders");
  wg_.Add(n);
  for (int64_t i = 0; i < n; ++i) {
    if (sess_) sess_->Log.Debug().Int("total", n).Int("#", i).Msg("checker started");
    tasks_.emplace_back([this, i](std::stop_token s) { check(s, i); });
  }
  feeder_ = std::jthread([this](std::stop_token s) { feed(s); });
  return out_;
}

void PathChecker::feed(std::stop_token stop) {
  while (!stop.stop_requested() && !exited()) {
    std::optional<partree::CheckPathInfoPtr> c = in_->Pop();
    if (!c) break;
    if (exited()) break;
    rebuilder_->Rebuild(*c);
    if (!inner_.Push(*c)) break;
  }
  inner_.Close();
  wg_.Wait();
  out_->Close();
}

void PathChecker::check(std::stop_token stop, int64_t i) {
  while (!stop.stop_requested() && !exited()) {
    std::optional<partree::CheckPathInfoPtr> c = inner_.Pop();
    if (!c || exited()) break;
    doCheck(i, **c);
    if (!out_->Push(*c)) break;
    if (sess_) {
      sess_->Log.Trace()
          .Int("#", i)
          .Str("path", (*c)->Path)
          .Int("kind", (*c)->Kind)
          .Int("offset", (*c)->Offset)
          .Int("size", (*c)->Size)
          .Int("state", (*c)->State)
          .Msg("checked");
    }
  }
  if (sess_) sess_->Log.Debug().Int("#", i).Msg("checker done");
  wg_.Done();
}

void PathChecker::doCheck(int64_t i, partree::CheckPathInfo& info) {
  if (sess_) {
    sess_->Log.Trace()
        .Int("#", i)
        .Str("path", info.Path)
        .Int("kind", info.Kind)
        .Int("offset", info.Offset)
        .Int("size", info.Size)
        .Msg("checking");
  }
  info.Err = rebuilder_->GetErr(info);
  const std::string dest = storage::Join(st_->GetCD(), info.Path);
  if (!info.Err) {
    Status peer = PeerPathCheck(info.Path);
    if (peer.ok() && st_->OutofScope(dest)) peer = {400, PathError("scope", info.Path, "out of scope")};
    if (!peer.ok()) info.Err = partree::MakeError(peer);
  }
  if (!info.Err) {
    auto fi = st_->Stat(dest);
    if (!fi.ok()) {
      info.Err = partree::MakeError(fi.status());
    } else {
      info.FI = *fi;
      switch (info.Kind) {
        case partree::kKindFolder:
          info.State |= info.FI->IsDir() ? kComplete : kNotFolder;
          break;
        case partree::kKindFile:
          if (parallel_ > 1 && info.Size < info.TotalSize &&
              level_ == settings::ResumeLevel::Partial) {
            auto [bits, off, size] = checkIt(info, dest, info.Offset, info.TotalSize);
            if ((bits & kComplete) == kComplete) {
              info.State |= bits;
              break;
            }
            const std::string folder = st_->PartialFolder(partial_path_);
            const std::string part =
                PartialOf(folder, sess_ ? sess_->ID : std::string(), info.Path);
            std::tie(bits, off, size) = checkIt(info, part, info.Offset, info.Size);
            info.State |= bits;
            if ((bits & kComplete) == kComplete && (bits & kSmaller) == 0) {
              // A whole part of this run: the writer's join counts it.
              (void)WriteDoneMark(*st_, DoneMarkOf(folder, sess_ ? sess_->ID : "", info.Path),
                                  DoneMarkText(RunToken(*st_), info.Offset, info.Size,
                                               info.TotalSize, info.MTime));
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
            info.State |= kNotLink;
          }
          break;
        default:
          break;
      }
    }
  }
  if (info.Err && info.Err->code == 404) {
    info.State |= kAbsent;
    info.Err = nullptr;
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
  const int64_t bits = checkFI(**fi, expected, info.MTime);
  if ((bits & kSmaller) && level_ == settings::ResumeLevel::Partial) {
    return {bits, offset + (*fi)->Size(), expected - (*fi)->Size()};
  }
  return {bits, offset, expected};
}

int64_t PathChecker::checkFI(const partree::FFileInfo& fi, int64_t expected,
                             TimePoint mtime) const {
  int64_t bits = fi.Size() < expected ? kSmaller : fi.Size() > expected ? kLarger : kSameSize;
  if (level_ == settings::ResumeLevel::Attr || level_ == settings::ResumeLevel::Partial) {
    const int64_t a = Seconds(fi.ModTime()), b = Seconds(mtime);
    bits |= a < b ? kOlder : a > b ? kNewer : kSameTime;
  }
  return bits;
}

}  // namespace brimlet::xfer::local
