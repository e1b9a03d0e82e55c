// The S3 resume checker: compares each path the sender found with the
// object at the destination and, for a file that is not there whole,
// consults the multipart upload an earlier run left: the slice resumes
// after its uploaded parts, and an upload with every part is completed.
#include <sys/stat.h>

#include "xfer/s3/workers.h"
#include "xfer/storage/paths.h"

namespace brimlet::xfer::s3 {

using namespace storage;  // the check bits

namespace {

int64_t Ceil(int64_t a, int64_t b) { return b > 0 ? (a + b - 1) / b : 0; }

}  // namespace

PathChecker::PathChecker(std::shared_ptr<S3Storage> st, std::shared_ptr<db::Session> sess)
    : CheckerFrame(BaseOf(*st, std::move(sess)), 1000), st_(std::move(st)) {}

partree::Error PathChecker::DoCheck(int64_t, partree::CheckPathInfo& info) {
  // A path below one that failed is answered with nothing at all.
  if (rebuilder_->GetErr(info)) return nullptr;
  const std::string dest = Join(st_->GetCD(), info.Path);
  Status peer = PeerPathCheck(info.Path);
  if (peer.ok() && st_->OutofScope(dest)) peer = {400, PathError("scope", info.Path, "out of scope")};
  if (!peer.ok()) return partree::MakeError(peer);
  auto fi = st_->Stat(dest);
  if (!fi.ok()) return partree::MakeError(fi.status());
  info.FI = *fi;
  checkAttr(info, info.TotalSize);
  if (info.Kind == partree::kKindFile && info.State != kCheckComplete &&
      level_ == settings::ResumeLevel::Partial) {
    Result<db::TransferFile> rec = getUploadID(info);
    if (!rec.ok()) return partree::MakeError(rec.status());
    if (!rec->UploadID.empty()) {
      if (Status s = seekOffsetSize(info, *rec); !s.ok()) {
        info.Offset = -1;
        info.Size = -1;
        return partree::MakeError(s);
      }
    }
  }
  return nullptr;
}

void PathChecker::checkAttr(partree::CheckPathInfo& info, int64_t expected) {
  if (!info.FI) return;
  const uint32_t mode = info.FI->Mode();
  switch (info.Kind) {
    case partree::kKindFolder:
      info.State |= info.FI->IsDir() ? kCheckComplete : kCheckNotFolder;
      break;
    case partree::kKindFile:
      if (!S_ISREG(mode)) {
        info.State |= kCheckNotObject;
      } else {
        checkSizeModTime(info, expected);
      }
      break;
    case partree::kKindLink:
      if (S_ISLNK(mode)) {
        checkSizeModTime(info, expected);
      } else {
        info.State |= kCheckNotLink;
      }
      break;
    default:
      break;
  }
  if (w_.sess) {
    w_.sess->Log.Trace()
        .Str("path", info.Path)
        .Int("offset", info.Offset)
        .Int("size", info.Size)
        .Int("total_size", info.TotalSize)
        .Int("state", info.State)
        .Msg("path checking");
  }
}

void PathChecker::checkSizeModTime(partree::CheckPathInfo& info, int64_t expected) {
  const partree::FFileInfo& fi = *info.FI;
  info.State |= SizeTimeBits(fi, expected, info.MTime);
  // The answer carries the destination's time.
  info.MTime = fi.ModTime();
}

Result<db::TransferFile> PathChecker::getUploadID(const partree::CheckPathInfo& info) const {
  // Keyed as the writer keys it: by the path relative to the CD.
  db::TransferFile rec = UploadRecordOf(w_.sess.get(), info.Path);
  if (Status s = db::GetUploadID(rec); !s.ok()) return s;
  return rec;
}

int64_t PathChecker::CountParts(int64_t offset, int64_t size, int64_t blocksize,
                                const std::vector<int64_t>& numbers) {
  if (blocksize <= 0) return 0;
  const int64_t first = offset / blocksize;
  const int64_t count = Ceil(size, blocksize);
  int64_t n = 0;
  for (int64_t num : numbers) {
    if (num >= first + count + 1) break;
    if (num <= first) continue;
    if (num == first + n + 1) {
      ++n;
    } else {
      break;  // a gap: nothing after it counts
    }
  }
  return n;
}

Status PathChecker::seekOffsetSize(partree::CheckPathInfo& info, const db::TransferFile& rec) {
  Result<std::vector<int64_t>> parts = retrieveAllParts(info, rec);
  if (!parts.ok()) return parts.status();
  const int64_t n = CountParts(info.Offset, info.Size, info.Blocksize, *parts);
  info.Offset += n * info.Blocksize;
  info.Size -= n * info.Blocksize;
  if (info.Size < 0) info.Size = 0;
  return {};
}

Result<std::vector<int64_t>> PathChecker::retrieveAllParts(partree::CheckPathInfo& info,
                                                           const db::TransferFile& rec) {
  if (rec.UploadID.empty()) return std::vector<int64_t>{};
  const std::string dest = Join(st_->GetCD(), rec.Path);
  auto fi = std::make_shared<S3FileInfo>(Base(rec.Path), dest);
  fi->SetSize(info.TotalSize);
  fi->SetTotalSize(info.TotalSize);
  fi->SetModTime(info.MTime);
  fi->SetUploadID(rec.UploadID);
  Result<FilePtr> f = st_->OpenFile(dest, info.Blocksize, 0, 0, fi);
  if (!f.ok()) return f.status();
  auto* file = dynamic_cast<S3File*>(f->get());
  if (!file) return Status{500, PathError("ListParts", rec.Path, "not an object")};
  file->SwitchUpload(rec.UploadID);
  Result<std::vector<Part>> listed = file->ListParts();
  // An upload the store no longer knows has no parts: the slice goes
  // whole, and the writer replaces the upload.
  if (!listed.ok() && IsNoSuchUpload(listed.status())) return std::vector<int64_t>{};
  if (!listed.ok()) return listed.status();
  std::vector<int64_t> numbers;
  for (const Part& p : *listed) numbers.push_back(p.PartNumber);
  std::sort(numbers.begin(), numbers.end());
  if (int64_t(numbers.size()) == Ceil(info.TotalSize, info.Blocksize)) {
    // Every part is there: completing the upload makes the object; the
    // parts sent are those the store listed.
    if (file->Close().ok() && file->Completed()) {
      info.State |= kCheckComplete;
      if (Status d = db::DelUploadID(rec); !d.ok() && w_.sess) {
        w_.sess->Log.Warn().Err(d.error).Str("id", rec.UploadID).Msg("fail to delete upload id");
      }
    }
  }
  return numbers;
}

}  // namespace brimlet::xfer::s3
