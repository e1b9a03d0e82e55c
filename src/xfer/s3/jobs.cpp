// The delete and search walks of files jobs over objects and folder
// prefixes of the bucket: a folder is read with paged listings (its
// sub-prefixes, then its objects), and results carry the storage class
// and the last upload time.
#include <sys/stat.h>

#include "db/filesjob.h"
#include "xfer/s3/paths.h"
#include "xfer/s3/s3.h"
#include "xfer/storage/jobwalk.h"
#include "xfer/storage/paths.h"
#include "xfer/storage/workers.h"

namespace brimlet::xfer::s3 {

namespace {

// The S3 half of the shared job walk: ReadDir feeds it a folder's children, and the small
// overrides below decide what a result, a filter time and a counted size are. RemoveAll and
// SearchAll at the end of the namespace both run it.
struct Walk final : storage::JobWalk {
  using JobWalk::JobWalk;

  // The cast is unchecked, so a Walk may only be built over an S3Storage; both users below pass
  // *this.
  S3Storage& s3() const { return static_cast<S3Storage&>(st_); }

  // The folder's listing, a store page of 1000 keys at a time.
  Listing ReadDir(const partree::FFileInfo& dir, bool deleting) override {
    auto& p = job_.Progress;
    const S3Storage& st = s3();
    ListOptions lo;
    // The prefix ends in "/", so listing "x" does not pick up "xy/a". With the "/" delimiter,
    // deeper keys come back folded into one common prefix per sub-folder.
    lo.Prefix = ListPrefix(dir.Path());
    lo.Delimiter = "/";
    lo.MaxKeys = 1000;
    Listing out;
    auto made = [&](std::shared_ptr<S3FileInfo> fi) {
      // Counted as each entry is kept, so a job stopped in mid-page counts only the entries it
      // hands back.
      if (deleting) Add(p.Entries, 1);
      out.entries.push_back(std::move(fi));
    };
    // A stopped job gets the entries gathered so far with no error set, so a short listing alone
    // does not mean that the folder was read to its end.
    while (Running()) {
      Outcome<ListResult> o;
      // Each try overwrites o, so after the loop it holds the answer of the last one.
      S3Error e = st.Retry([&] {
        o = st.client().ListObjectsV2(st.Bucket(), lo);
        return o.error;
      });
      if (e) {
        Add(p.FilesError, 1);
        // Entries of earlier pages stay in the listing beside the error.
        out.err = st.WrapPathError("ListObjectsV2", dir.Path(), e);
        return out;
      }
      for (const std::string& cp : o.value.CommonPrefixes) {
        if (!Running()) return out;
        if (cp == lo.Prefix) continue;
        made(std::make_shared<S3FileInfo>(deleting ? std::string() : storage::Base(cp), cp));
      }
      for (const ListedObject& obj : o.value.Contents) {
        if (!Running()) return out;
        // The folder's own marker has the prefix itself as its key; kept, it would make the folder
        // its own child.
        if (obj.Key == lo.Prefix) continue;
        auto fi = std::make_shared<S3FileInfo>(deleting ? obj.Key : storage::Base(obj.Key),
                                               obj.Key);
        fi->SetSize(obj.Size);
        if (!obj.StorageClass.empty()) fi->SetStorageClass(obj.StorageClass);
        // A listing carries no user metadata, so the upload time also stands in for the
        // modification time.
        if (obj.LastModified) {
          fi->SetLastUploadedTime(obj.LastModified->TimePoint());
          fi->SetModTime(obj.LastModified->TimePoint());
        }
        made(std::move(fi));
      }
      // Without a token the next request would fetch the first page again and the loop would not
      // end.
      if (!o.value.IsTruncated || o.value.NextContinuationToken.empty()) break;
      lo.ContinuationToken = o.value.NextContinuationToken;
    }
    return out;
  }

  db::FileInfoJSO ResultOf(const partree::FFileInfo& e, bool) const override {
    db::FileInfoJSO r;
    r.Name = e.Name();
    // With the current folder at data/share, "data/share/x/a" is reported as "x/a".
    r.Path = storage::RelativeToCD(e.Path(), cd_);
    r.Type = e.Type();
    r.Class = e.Class();
    r.Size = e.Size();
    const std::optional<TimePoint> up = e.LastUploadedTime();
    // Common prefixes come without a time, so such folders report the moment the result is made.
    r.MTime = storage::UnixMillis(up ? *up : std::chrono::system_clock::now());
    return r;
  }

  filters::EntryTime FilterTime(const partree::FFileInfo& e) const override {
    return e.LastUploadedTime();
  }
  // Every kind counts, folders and links as their listing sizes them.
  bool Sized(const partree::FFileInfo&) const override { return true; }
  bool ResultsCarryMeta() const override { return false; }

  Status PathErr(std::string_view op, std::string_view path, std::string_view cause,
                 int code) const override {
    return {code, PathError(op, path, cause)};
  }
};

}  // namespace

Status S3Storage::RemoveAll(std::string_view path, std::shared_ptr<db::FilesJob> job,
                            std::shared_ptr<storage::ResultQueue> results) {
  // Keys have no leading "/", so "/data/share/x" and "data/share/x" name the same folder.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return storage::RemoveAllWith<Walk>(*this, path, std::move(job), std::move(results));
}

Status S3Storage::SearchAll(int64_t depth, FileInfoPtr start, std::shared_ptr<db::FilesJob> job,
                            std::shared_ptr<storage::ResultQueue> results,
                            storage::VisitedLinks& visited) {
  return storage::SearchAllWith<Walk>(*this, depth, std::move(start), std::move(job),
                                      std::move(results), visited);
}

Status S3Storage::Search(std::shared_ptr<db::FilesJob> job) {
  return storage::RunSearch(*this, std::move(job));
}

}  // namespace brimlet::xfer::s3
