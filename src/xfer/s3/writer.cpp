// The S3 writer: folders become markers, links link objects, a file
// shorter than one block one object, and every other file (and every
// part of a split file) one multipart upload whose id the sessions of the
// transfer share through the records store, so that whichever session
// sends the last part completes the object.
//
// Every destination is the CD joined with a path the peer sent; its
// elements are checked here before anything reaches the bucket.
#include <fcntl.h>

#include "logger/logger.h"
#include "structs/packet.h"
#include "structs/timefmt.h"
#include "xfer/s3/workers.h"
#include "xfer/storage/paths.h"

namespace brimlet::xfer::s3 {

using partree::Block;
using partree::BlockPtr;
using partree::MakeError;
using storage::Bar;
using storage::Join;

Background& Background::Get() {
  static Background b;
  return b;
}

Background::Background() {
  task_ = std::jthread([this](std::stop_token s) { run(s); });
}

Background::~Background() {
  task_.request_stop();
  cv_.notify_all();
}

void Background::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

void Background::Drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

void Background::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, stop, [&] { return !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopped
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    // A job runs after the session that posted it may be gone: the log
    // is the only place left to say that it failed.
    try {
      job();
    } catch (const std::exception& e) {
      logger::Get()->Error().Str("error", e.what()).Msg("s3 background job");
    } catch (...) {
      logger::Get()->Error().Str("error", "unknown exception").Msg("s3 background job");
    }
    lock.lock();
    --running_;
    cv_.notify_all();
  }
}

Writer::Writer(std::shared_ptr<S3Storage> st, std::shared_ptr<db::Session> sess,
               std::shared_ptr<storage::ReportQueue> reports)
    : WriterFrame(BaseOf(*st, std::move(sess)), std::move(reports), 1000, 1000),
      st_(std::move(st)) {}

Status Writer::Prepare() {
  cd_ = st_->GetCD();
  return {};
}

Writer::Route Writer::Dispatch(Block& b) {
  const partree::Range* r = b.range;
  switch (b.Kind) {
    case partree::kKindFolder:
      return Route::kSmall;
    case partree::kKindFile:
      if (r->Size == 0) return Route::kSmall;
      if (Status err = openFileToWrite(b); !err.ok()) report(false, b, err);
      return Route::kHere;
    case partree::kBlockContent:
      return r->node->Kind.load() == partree::kKindLink || b.Size < r->Blocksize ? Route::kSmall
                                                                                 : Route::kBig;
    default:
      return Route::kHere;
  }
}

Result<std::string> Writer::dst(const partree::PartINode& node) const {
  if (Status s = storage::PeerPathCheck(node.DST); !s.ok()) return s;
  std::string path = Join(cd_, node.DST);
  if (st_->OutofScope(path)) return Status{400, PathError("scope", node.DST, "out of scope")};
  return path;
}

db::TransferFile UploadRecordOf(const db::Session* sess, std::string_view dst) {
  db::TransferFile f;
  f.Path = std::string(dst);
  if (sess) {
    f.TransferID = sess->TransferID;
    f.Createdby = sess->Createdby;
    f.Domain = sess->Domain;
  }
  return f;
}

db::TransferFile Writer::record(const partree::PartINode& node) const {
  return UploadRecordOf(w_.sess.get(), node.DST);
}

Status Writer::openFileToWrite(Block& b) {
  struct Mark {
    partree::Source& s;
    Block& b;
    ~Mark() { s.SetState(b, partree::kStateWritten); }
  } mark{*source_, b};
  partree::Range& r = *b.range;
  partree::PartINode& node = *r.node;
  Result<std::string> dest = dst(node);
  if (!dest.ok()) return dest.status();
  auto fi = std::make_shared<S3FileInfo>(storage::Base(node.DST), *dest);
  fi->SetSize(r.Size);
  fi->SetTotalSize(node.TotalSize);
  fi->SetModTime(r.MTime);
  if (r.Size < r.Blocksize && r.Size == node.TotalSize) {
    node.FI = fi;
    Result<FilePtr> f = st_->OpenFileForWrite(*dest, r.Blocksize, 0, 0, fi);
    if (!f.ok()) return f.status();
    r.F.store(*f);
    return {};
  }
  Result<db::TransferFile> rec = uploadID(b, *dest);
  if (!rec.ok()) return rec.status();
  if (w_.sess) {
    w_.sess->Log.Trace()
        .Str("path", node.DST)
        .Int("kind", node.Kind.load())
        .Int("offset", r.Offset)
        .Int("size", r.Size)
        .Str("uploadid", rec->UploadID)
        .Msg("write");
  }
  return {};
}

Result<db::TransferFile> Writer::uploadID(Block& b, const std::string& dest) {
  partree::Range& r = *b.range;
  partree::PartINode& node = *r.node;
  db::TransferFile rec = record(node);
  if (Status s = db::GetUploadID(rec); !s.ok()) return s;
  auto fi = std::make_shared<S3FileInfo>(storage::Base(node.DST), dest);
  fi->SetSize(r.Size);
  fi->SetTotalSize(node.TotalSize);
  fi->SetModTime(r.MTime);
  fi->SetUploadID(rec.UploadID);
  node.FI = fi;
  Result<FilePtr> f = st_->OpenFileForWrite(dest, r.Blocksize, 0, 0, fi);
  if (!f.ok()) return f.status();
  auto* file = dynamic_cast<S3File*>(f->get());
  if (!file) return Status{500, PathError("OpenFileForWrite", node.DST, "not an object")};
  r.F.store(*f);
  // An upload that no record names is nobody's to resume or complete: it
  // is aborted.
  auto drop = [&](const std::string& own) {
    std::string key = dest;
    if (!key.empty() && key.front() == '/') key.erase(0, 1);
    Background::Get().Post([st = st_, key, own] {
      if (Status a = st->AbortUploadID(key, own); !a.ok())
        logger::Get()->Warn().Str("error", a.error).Str("upload_id", own).Msg("abort upload");
    });
  };
  // Another session stored its upload first: this one's own upload is
  // given up, and its parts go to the shared one.
  auto adopt = [&](const std::string& own) {
    if (rec.UploadID == own) return;
    drop(own);
    file->SwitchUpload(rec.UploadID);
    fi->SetUploadID(rec.UploadID);
  };
  if (!rec.UploadID.empty()) {
    // A stored upload is checked once before any part goes to it: one
    // that the store no longer knows (completed or aborted behind the
    // transfer's back) is replaced by a new one, for every session.
    Result<bool> known = file->UploadKnown();
    if (!known.ok() && w_.sess) {
      w_.sess->Log.Debug().Str("path", node.DST).Err(known.error()).Msg("upload not checked");
    }
    if (known.ok() && !*known) {
      const std::string dead = rec.UploadID;
      fi->SetUploadID("");
      if (Status s = file->StartUpload(); !s.ok()) return s;
      const std::string own = file->UploadID();
      rec.UploadID = own;
      Result<bool> swapped = db::SwapUploadID(rec, dead);
      if (!swapped.ok()) {
        drop(own);
        return swapped.status();
      }
      fi->SetUploadID(own);
      adopt(own);
    }
    return rec;
  }
  const std::string own = file->UploadID();
  rec.UploadID = own;
  Result<bool> posted = db::PostUploadID(rec);
  if (!posted.ok()) {
    if (!own.empty()) drop(own);
    return posted.status();
  }
  adopt(own);
  return rec;
}

Status Writer::closeUploadID(Block& b) { return db::DelUploadID(record(*b.range->node)); }

Status Writer::createZero(Block& b) {
  Result<std::string> dest = dst(*b.range->node);
  Result<FilePtr> f = dest.ok() ? st_->Create(*dest, b.range->MTime) : Result<FilePtr>(dest.status());
  if (db::ProgressBar* bar = Bar(w_.sess.get())) bar->WrittenFiles += 1;
  return f.status();
}

Writer::Done Writer::Write(Block& b) {
  partree::Range* r = b.range;
  partree::PartINode* node = r ? r->node : nullptr;
  struct Out {
    Writer& w;
    Block& b;
    ~Out() { w.Release(b); }
  } out{*this, b};
  if (w_.sess) {
    w_.sess->Log.Trace()
        .Str("path", node ? std::string_view(node->DST) : std::string_view())
        .Int("kind", node ? node->Kind.load() : 0)
        .Int("offset", b.Offset)
        .Int("size", b.Size)
        .Msg("write");
  }
  if (b.GetErr() || !node) return {};
  if (b.Kind == partree::kKindFolder) {
    Result<std::string> dest = dst(*node);
    Status err = dest.ok() ? st_->Mkdir(*dest, 0777, true) : dest.status();
    if (db::ProgressBar* bar = Bar(w_.sess.get())) bar->MadeFolders += 1;
    return {true, true, err};
  }
  if (b.Kind == partree::kKindFile && r->Size == 0) {
    if (node->TotalSize != 0) return {};
    return {true, true, createZero(b)};
  }
  if (b.Kind != partree::kBlockContent) return {};
  if (node->Kind.load() == partree::kKindLink) {
    if (db::ProgressBar* bar = Bar(w_.sess.get())) bar->WrittenLinks += 1;
    Result<std::string> dest = dst(*node);
    if (!dest.ok()) return {true, true, dest.status()};
    const std::string target(b.Raw.begin(), b.Raw.end());
    // A target is a key of the bucket: it must lie in the share.
    const std::string share = st_->GetSharePrefix();
    const std::string at =
        !target.empty() && target[0] == '/' ? target : Join(storage::Dir(*dest), target);
    if (target.empty() || target.find('\0') != std::string::npos ||
        (!share.empty() && storage::OutofScope(at, share))) {
      return {true, true, Status{400, PathError("scope", node->DST, "out of scope")}};
    }
    return {true, true, st_->Symlink(target, *dest, r->MTime)};
  }
  FilePtr file = r->F.load();
  if (!file) return {};
  Result<int64_t> n = file->WriteAt(b.Raw, r->Offset + b.Offset);
  if (!n.ok()) return {true, false, n.status()};
  if (db::ProgressBar* bar = Bar(w_.sess.get())) bar->WrittenBytes += *n;
  const int64_t counter = r->SizeCounter.fetch_add(*n) + *n;
  if (counter < r->Size) return {};
  if (db::ProgressBar* bar = Bar(w_.sess.get())) bar->WrittenFiles += 1;
  if (Status c = file->Close(); !c.ok()) return {true, false, c};
  if (!file->Completed()) return {true, false, {}};
  if (!file->UploadID().empty()) (void)closeUploadID(b);
  return {true, true, {}};
}

}  // namespace brimlet::xfer::s3
