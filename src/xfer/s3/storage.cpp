/*
 * Presents an S3 bucket as a file tree: folders are key prefixes or keys ending in "/", while
 * links and modification times live in object metadata. Path operations become client requests run
 * through Retry, and their errors become a 404 or 500 Status that callers such as Stat branch on.
 * MakeStorage builds the back-end in a fixed order: credentials and client, session and share,
 * retry settings, then verifyPrefixes, which sets the entries GetCD derives the scope from.
 * Several results carry a value and a failing status together, so callers look at the status
 * first.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <thread>

#include <nlohmann/json.hpp>

#include "confile/confile.h"
#include "db/session.h"
#include "settings/settings.h"
#include "structs/encoding.h"
#include "structs/json.h"
#include "structs/timefmt.h"
#include "xfer/s3/paths.h"
#include "xfer/storage/paths.h"
#include "xfer/s3/s3.h"
#include "xfer/s3/workers.h"
#include "xfer/tools/tools.h"

namespace brimlet::xfer::s3 {

namespace {

// One row serves both lookups: ClassOf takes cls, RegularClass takes regular. A class without a
// row reads as kNone and as not regular.
struct ClassName {
  std::string_view name;
  db::FileClassEnum cls;
  bool regular;
};
constexpr std::array<ClassName, 9> kClasses = {{
    {"STANDARD", db::FileClassEnum::kStandard, true},
    {"REDUCED_REDUNDANCY", db::FileClassEnum::kReducedRedundancy, false},
    {"GLACIER", db::FileClassEnum::kGlacier, false},
    {"STANDARD_IA", db::FileClassEnum::kStandardIA, true},
    {"ONEZONE_IA", db::FileClassEnum::kOnezoneIA, true},
    {"INTELLIGENT_TIERING", db::FileClassEnum::kIntelligentTiering, true},
    {"DEEP_ARCHIVE", db::FileClassEnum::kDeepArchive, false},
    {"OUTPOSTS", db::FileClassEnum::kOutposts, false},
    {"GLACIER_IR", db::FileClassEnum::kGlacierIR, true},
}};

// The type bits of an object of a class that cannot be read at once: none
// of regular file, folder or link, so the engine takes it as irregular.
constexpr uint32_t kIrregularMode = S_IFIFO;

// Only these two codes become 404. Others, a missing bucket among them, end up as 500, so Stat
// does not take them for a missing object and go on looking.
bool Missing(const S3Error& e) {
  return e.code == "NotFound" || e.code == "NoSuchKey";
}

TimePoint ToTimePoint(const structs::Time& t) { return t.TimePoint(); }

// The Mtime metadata, or why it does not parse.
Result<TimePoint> ParseMtime(const std::string& text) {
  auto t = structs::ParseRFC3339(text);
  if (!t.ok()) return Status(500, t.error());
  return t->TimePoint();
}

}  // namespace

// An empty class is not found here; head and ReadDir put "STANDARD" in its place beforehand.
db::FileClassEnum ClassOf(std::string_view c) {
  for (const auto& k : kClasses)
    if (k.name == c) return k.cls;
  return db::FileClassEnum::kNone;
}

bool RegularClass(std::string_view c) {
  for (const auto& k : kClasses)
    if (k.name == c) return k.regular;
  return false;
}

// head reads this text back through ParseMtime, so both sides must keep to RFC 3339.
std::string MtimeText(TimePoint t) {
  return structs::FormatRFC3339Nano(structs::Time::FromTimePoint(t).UTC());
}

// ---- entries -----------------------------------------------------------------

bool S3FileInfo::IsDir() const { return root_ || (!path_.empty() && path_.back() == '/'); }

// The folder test comes first: a key ending in "/" is a folder even if it carries a link target.
db::FileTypeEnum S3FileInfo::Type() const {
  if (IsDir()) return db::FileTypeEnum::kFolder;
  if (!target_.empty()) return db::FileTypeEnum::kLink;
  return db::FileTypeEnum::kFile;
}

uint32_t S3FileInfo::Mode() const {
  if (IsDir()) return S_IFDIR;
  if (!target_.empty()) return S_IFLNK;
  // An entry that has no class yet counts as regular; a class without a row in kClasses does not.
  if (!storage_class_ || RegularClass(*storage_class_)) return S_IFREG;
  return kIrregularMode;
}

bool S3FileInfo::Isirregular() const {
  return !IsDir() && target_.empty() && Mode() == kIrregularMode;
}

// ---- the back-end ---------------------------------------------------------------

S3Storage::S3Storage(db::Storage stodb, db::S3Storage part, std::shared_ptr<Client> client)
    : s3p_(std::move(client)),
      bucket_(part.Bucket),
      stodb_(std::move(stodb)),
      dbStorage_(std::move(part)) {}

Status S3Storage::WrapPathError(std::string_view op, std::string_view path,
                                const S3Error& e) const {
  if (Missing(e)) return {404, PathError(op, path, kNotExist)};
  return {500, PathError(op, path, e.Text())};
}

Status S3Storage::WrapPathError(std::string_view op, std::string_view path,
                                const Status& e) const {
  // A path error from below begins with the operation that raised it.
  static constexpr std::array<std::string_view, 15> kOps = {
      "GetObject copy body ", "HeadObject ", "GetObject ", "Read ", "PutObject ",
      "DeleteObject ", "ListObjectsV2 ", "CreateMultipartUpload ", "AbortMultipartUpload ",
      "UploadPart ", "ListParts ", "CompleteMultipartUpload ", "Upload ", "scope ", "filter "};
  // The first match ends the search, so "GetObject copy body " has to stand ahead of "GetObject ",
  // which it also begins with.
  for (std::string_view o : kOps) {
    if (!e.error.starts_with(o)) continue;
    std::string cd = GetCD();
    while (!cd.empty() && cd.back() == '/') cd.pop_back();
    std::string_view rest = std::string_view(e.error).substr(o.size());
    // Cuts the current folder off the path in the message: with "data/team", "HeadObject
    // data/team/a.txt" becomes "HeadObject a.txt". The test for "/" keeps "data/team2/a.txt"
    // whole.
    if (!cd.empty() && rest.size() > cd.size() && rest.starts_with(cd) && rest[cd.size()] == '/')
      return {e.code, std::string(o) + std::string(rest.substr(cd.size() + 1))};
    return e;
  }
  // No known operation in front, so the caller's operation and path are added. The code is kept,
  // so a 404 stays a 404.
  return {e.code, PathError(op, path, e.error)};
}

PutOptions S3Storage::WriteOptions() const {
  PutOptions o;
  const settings::AMZSettings& st = dbStorage_.Settings;
  o.StorageClass = st.AMZStorageClass;
  o.ACL = st.AMZACL;
  o.ServerSideEncryption = st.AMZServerSideEncryption;
  o.KMSKeyID = st.AMZServerSideEncryptionKmsKeyId;
  // The share overrides field by field and only with non-empty values. A share that sets just the
  // encryption keeps the storage's key id, and no share can blank out a storage setting.
  if (shadb_ && shadb_->Settings.Share && shadb_->Settings.Share->AMZSettings) {
    const settings::AMZSettings& sh = *shadb_->Settings.Share->AMZSettings;
    if (!sh.AMZStorageClass.empty()) o.StorageClass = sh.AMZStorageClass;
    if (!sh.AMZACL.empty()) o.ACL = sh.AMZACL;
    if (!sh.AMZServerSideEncryption.empty()) o.ServerSideEncryption = sh.AMZServerSideEncryption;
    if (!sh.AMZServerSideEncryptionKmsKeyId.empty())
      o.KMSKeyID = sh.AMZServerSideEncryptionKmsKeyId;
  }
  return o;
}

Status S3Storage::AbortUploadID(std::string_view key, std::string_view upload_id) const {
  S3Error e = Retry([&] {
    return s3p_->AbortMultipartUpload(bucket_, std::string(key), std::string(upload_id)).error;
  });
  if (e) return WrapPathError("AbortMultipartUpload", key, e);
  return {};
}

// Fills fi from one HEAD. The fields are filled as far as possible even if the result is an error
// over the time metadata.
Status S3Storage::head(S3FileInfo& fi) const {
  // A HEAD without a key would address the bucket itself and could succeed, so an empty path is
  // answered here.
  if (fi.Path().empty()) return {404, PathError("HeadObject", fi.Path(), kNotExist)};
  Outcome<ObjectHead> o;
  S3Error e = Retry([&] {
    o = s3p_->HeadObject(bucket_, fi.Path());
    return o.error;
  });
  if (e) return WrapPathError("HeadObject", fi.Path(), e);
  const ObjectHead& h = o.value;
  if (h.ContentLength >= 0) fi.SetSize(h.ContentLength);
  // The upload time doubles as modification time until the metadata below replaces it, so this
  // block has to come first.
  if (h.LastModified) {
    fi.SetLastUploadedTime(ToTimePoint(*h.LastModified));
    fi.SetModTime(ToTimePoint(*h.LastModified));
  }
  Status result;
  if (auto m = h.Metadata.find(std::string(kMetaMtime)); m != h.Metadata.end()) {
    auto t = ParseMtime(m->second);
    if (t.ok()) {
      fi.SetModTime(*t);
    } else {
      // A time that does not parse is cleared rather than left at the upload time. The error is
      // kept for the end, so that class and link target still get filled in.
      fi.SetModTime(TimePoint{});
      result = {500, PathError("HeadObject", fi.Path(), t.error())};
    }
  }
  // S3 leaves the class out of the answer for STANDARD objects.
  fi.SetStorageClass(h.StorageClass.empty() ? std::string("STANDARD") : h.StorageClass);
  if (auto l = h.Metadata.find(std::string(kMetaSymlink)); l != h.Metadata.end()) {
    fi.SetTarget(l->second);
    // The link object itself is empty (see Symlink), so the length of the target stands in as the
    // size, as lstat reports it.
    fi.SetSize(static_cast<int64_t>(l->second.size()));
  }
  return result;
}

// Looks at exactly this key, without the folder tries of Stat. The entry is returned on failure
// too, next to the status.
Result<FileInfoPtr> S3Storage::Head(std::string_view path) {
  auto fi = std::make_shared<S3FileInfo>(storage::Base(path), std::string(path));
  Status s = head(*fi);
  return Result<FileInfoPtr>(fi, s);
}

// A folder exists if anything lies below its prefix, so one listed key is enough. On success fi
// takes the prefix as its path.
Status S3Storage::folderExist(S3FileInfo& fi) const {
  std::string prefix = ListPrefix(fi.Path());
  Outcome<ListResult> o;
  ListOptions lo;
  lo.Prefix = prefix;
  lo.Delimiter = "/";
  lo.MaxKeys = 1;
  S3Error e = Retry([&] {
    o = s3p_->ListObjectsV2(bucket_, lo);
    return o.error;
  });
  if (e) return WrapPathError("ListObjectsV2", fi.Path(), e);
  // If the answer has no KeyCount, keys and common prefixes are counted instead.
  int64_t count = o.value.KeyCount.value_or(
      static_cast<int64_t>(o.value.Contents.size() + o.value.CommonPrefixes.size()));
  // The root exists even in an empty bucket. Its prefix can be empty, with no trailing slash for
  // IsDir to see, hence the root flag.
  if (fi.Path() == "/" || count > 0) {
    fi.SetPath(prefix);
    if (prefix.empty()) fi.SetRoot(true);
    return {};
  }
  return {404, PathError("ListObjectsV2", fi.Path(), kNotExist)};
}

// Takes up to three requests. For "a/b" it tries the object "a/b", then the folder object "a/b/",
// then a listing for a folder that has only keys below it. An error other than 404 stops the
// search at once, since it says nothing about whether the path exists.
Result<FileInfoPtr> S3Storage::Stat(std::string_view path_in) {
  std::string path = path_in.empty() ? "/" : std::string(path_in);
  std::string name = storage::Base(path);
  auto fi = std::make_shared<S3FileInfo>(name, path);
  Status s = head(*fi);
  if (s.ok()) return FileInfoPtr(fi);
  if (s.code != 404) return s;
  std::string toggled = path;
  // The root is left as it is: taking its slash off would leave an empty key.
  if (toggled != "/") {
    if (toggled.back() == '/') toggled.pop_back();
    else toggled.push_back('/');
  }
  auto alt = std::make_shared<S3FileInfo>(name, toggled);
  s = head(*alt);
  if (s.ok()) return FileInfoPtr(alt);
  if (s.code != 404) return s;
  if (Status f = folderExist(*alt); !f.ok()) return f;
  return FileInfoPtr(alt);
}

Result<storage::Resolved> S3Storage::EvalSymlink(std::string_view path_in) {
  std::string path(path_in);
  // The budget ends circles such as a to b to a: after 255 lookups the walk gives up.
  for (int budget = 255;; --budget) {
    if (budget <= 0) return Status(500, "too many links");
    // Only path_in itself can be empty here, since an entry without a target has already ended the
    // loop.
    if (path.empty()) return Status(500, "empty path");
    auto fi = Stat(path);
    if (!fi.ok()) return WrapPathError("Stat", path, fi.status());
    if ((*fi)->Target().empty()) return storage::Resolved{*fi, (*fi)->Path()};
    // The target is taken as a full key, not relative to the folder of the link.
    path = (*fi)->Target();
  }
}

// Puts an empty object under the key, replacing one already there, and returns a file with block
// size 0 and no entry. A zero mtime means now.
Result<FilePtr> S3Storage::Create(std::string_view path, TimePoint mtime) {
  PutOptions o = WriteOptions();
  o.Metadata[std::string(kMetaMtime)] =
      MtimeText(mtime == TimePoint{} ? std::chrono::system_clock::now() : mtime);
  S3Error e = Retry([&] { return s3p_->PutObject(bucket_, std::string(path), "", o).error; });
  if (e) return WrapPathError("PutObject", path, e);
  return FilePtr(std::make_shared<S3File>(shared_from_this(), std::string(path), 0, nullptr));
}

// A link is an empty object with the target in its metadata, where head finds it. The options
// start blank, so the settings WriteOptions gathers do not apply to links.
Status S3Storage::Symlink(std::string_view target, std::string_view path, TimePoint mtime) {
  PutOptions o;
  o.Metadata[std::string(kMetaSymlink)] = std::string(target);
  o.Metadata[std::string(kMetaMtime)] =
      MtimeText(mtime == TimePoint{} ? std::chrono::system_clock::now() : mtime);
  S3Error e = Retry([&] { return s3p_->PutObject(bucket_, std::string(path), "", o).error; });
  if (e) return WrapPathError("PutObject", path, e);
  return {};
}

Status S3Storage::mkdir(std::string_view path) const {
  std::string key(path);
  // The trailing slash is what makes the key a folder to IsDir.
  if (key.empty() || key.back() != '/') key.push_back('/');
  S3Error e = Retry([&] { return s3p_->PutObject(bucket_, key, "", {}).error; });
  if (e) return WrapPathError("PutObject", key, e);
  return {};
}

// Puts a folder object for each level from the top down, without asking whether it exists. Empty
// elements are skipped, so "/a//b" makes "a/" and "a/b/". A failure ends the walk and leaves the
// levels already made.
Status S3Storage::mkdirAll(std::string_view path) const {
  std::string so_far;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (!elem.empty()) {
      so_far = so_far.empty() ? std::string(elem) : so_far + "/" + std::string(elem);
      if (Status s = mkdir(so_far); !s.ok()) return s;
    }
    i = j + 1;
  }
  return {};
}

// The mode is ignored, as keys have no permission bits. Without recursive the parent has to exist,
// as with a plain mkdir.
Status S3Storage::Mkdir(std::string_view path, uint32_t, bool recursive) {
  std::string clean = partree::CleanPath(path);
  if (recursive) return mkdirAll(clean);
  // Just below the bucket root there is no parent to look for.
  std::string parent = storage::Dir(clean);
  if (parent != "." && parent != "/") {
    auto st = Stat(parent);
    if (!st.ok()) return WrapPathError("Stat", parent, st.status());
  }
  return mkdir(clean == "." ? "" : clean);
}

Status S3Storage::Remove(std::string_view path) {
  // The current folder itself is kept and reported as success. This has to come before the scope
  // test.
  if (path.empty() || path == GetCD()) return {};
  if (OutofScope(path)) return {400, PathError("scope", path, "out of scope")};
  // S3 also reports success for a key that does not exist, so removing twice is no error.
  S3Error e = Retry([&] { return s3p_->DeleteObject(bucket_, std::string(path)).error; });
  if (e) return WrapPathError("DeleteObject", path, e);
  return {};
}

// S3 has no rename, so this is a copy followed by a delete. Both paths must be non-empty and in
// scope.
Status S3Storage::Rename(std::string_view from, std::string_view to, bool replace) {
  for (std::string_view p : {from, to}) {
    if (p.empty() || OutofScope(p)) return {400, PathError("scope", p, "out of scope")};
  }
  S3FileInfo src(storage::Base(from), std::string(from));
  if (Status s = head(src); !s.ok()) return s;
  // The size one CopyObject takes.
  constexpr int64_t kMaxCopy = int64_t{5} << 30;
  // The limit is 5 * 2^30 = 5368709120 bytes, and an object of exactly that size still passes. A
  // larger one is refused before anything is changed.
  if (src.Size() > kMaxCopy) return {501, PathError("CopyObject", from, "object larger than 5 GiB")};
  if (!replace) {
    S3FileInfo dst(storage::Base(to), std::string(to));
    Status s = head(dst);
    if (s.ok()) return {409, PathError("Rename", to, "file exists")};
    // A 404 is the wanted answer for the destination. Any other failure leaves open whether it
    // exists, so the rename stops before the copy.
    if (s.code != 404) return s;
  }
  S3Error e = Retry([&] { return s3p_->CopyObject(bucket_, std::string(from), std::string(to)).error; });
  if (e) return WrapPathError("CopyObject", to, e);
  // The source goes only after the copy has succeeded. If this delete fails, both objects remain
  // and the error names the source.
  e = Retry([&] { return s3p_->DeleteObject(bucket_, std::string(from)).error; });
  if (e) return WrapPathError("DeleteObject", from, e);
  return {};
}

// Works upwards, not down: it removes the path, then the folder object of each parent, until it
// reaches a root or the top. With current folder "d" and root "r", "d/r/a/b.txt" leads to removing
// that key and "d/r/a/", then it stops at "d/r". Other keys below a removed folder object stay.
Status S3Storage::RemoveRecursively(std::string_view path_in,
                                    const std::vector<std::string>& roots) {
  std::string path(path_in);
  for (;;) {
    if (path.empty() || path == "." || path == "./") return {};
    std::string p = storage::TrimSlashes(path);
    std::string cd = storage::TrimSlashes(GetCD());
    for (const auto& r : roots) {
      std::string b = storage::TrimSlashes(cd + "/" + storage::TrimSlashes(r));
      if (p == b) return {};
      if (p.size() < b.size() || p.compare(0, b.size(), b) != 0) return {};
    }
    // A folder may exist through its keys alone, with no object of its own, so a 404 does not stop
    // the climb.
    if (Status s = Remove(path); !s.ok() && s.code != 404) return s;
    std::string parent = storage::Dir(p);
    if (parent == "." || parent.empty()) return {};
    // Keys of folder objects end in "/", and the parent has to be named that way to be removed.
    path = parent + "/";
  }
}

// Asks for two entries because the folder's own object is listed as well: that one alone still
// counts as empty. The path is used as the prefix unchanged, so it needs its trailing "/", or "a"
// would count "ab" too.
Result<bool> S3Storage::IsDirEmpty(std::string_view path) {
  Outcome<ListResult> o;
  ListOptions lo;
  lo.Prefix = std::string(path);
  lo.Delimiter = "/";
  lo.MaxKeys = 2;
  S3Error e = Retry([&] {
    o = s3p_->ListObjectsV2(bucket_, lo);
    return o.error;
  });
  // The value is true even on failure, so check the status before acting on it.
  if (e) return Result<bool>(true, WrapPathError("ListObjectsV2", path, e));
  int64_t count = o.value.KeyCount.value_or(
      static_cast<int64_t>(o.value.Contents.size() + o.value.CommonPrefixes.size()));
  return count < 2;
}

Result<FilePtr> S3Storage::OpenDir(std::string_view path) {
  auto f = std::make_shared<S3File>(shared_from_this(), std::string(path), 0, nullptr);
  f->PrepareList(ListPrefix(path));
  return FilePtr(f);
}

// The two unnamed parameters are ignored, and nothing here checks that the object exists.
Result<FilePtr> S3Storage::OpenFile(std::string_view path, int64_t block_size, int, uint32_t,
                                    FileInfoPtr fi) {
  return FilePtr(std::make_shared<S3File>(shared_from_this(), std::string(path), block_size, fi));
}

Result<FilePtr> S3Storage::OpenFileForWrite(std::string_view path, int64_t block_size, int,
                                            uint32_t, FileInfoPtr fi) {
  auto f = std::make_shared<S3File>(shared_from_this(), std::string(path), block_size, fi);
  // A block size of 0 numbers no parts: such a file goes as one object.
  if (fi && block_size > 0 && (fi->Size() >= block_size || fi->Size() < fi->TotalSize())) {
    Status s = f->StartUpload();
    // The file is handed back along with the error.
    if (!s.ok()) return Result<FilePtr>(FilePtr(f), s);
  }
  return FilePtr(f);
}

Result<partree::DirPage> S3Storage::ReadDir(std::string_view folder, std::string_view marker,
                                            int64_t limit, bool, bool) {
  std::string prefix = ListPrefix(folder);
  if (limit <= 0) limit = 1000;
  ListOptions lo;
  lo.Prefix = prefix;
  lo.Delimiter = "/";
  // The first page can hold the folder's own object, which is skipped below. One more is requested
  // to make up for it: a limit of 100 asks for 101.
  lo.MaxKeys = marker.empty() ? limit + 1 : limit;
  lo.ContinuationToken = std::string(marker);
  Outcome<ListResult> o;
  S3Error e = Retry([&] {
    o = s3p_->ListObjectsV2(bucket_, lo);
    return o.error;
  });
  partree::DirPage page;
  // A listing does not tell the total number of entries.
  page.Total = -1;
  if (e) {
    Status s = WrapPathError("ListObjectsV2", prefix, e);
    return Result<partree::DirPage>(page, s);
  }
  const ListResult& lr = o.value;
  if (!lr.NextContinuationToken.empty())
    page.Next = structs::Base64StdEncode(lr.NextContinuationToken);
  for (const auto& cp : lr.CommonPrefixes) {
    if (cp == prefix) continue;
    db::FileInfoJSO j;
    j.Name = storage::Base(cp);
    j.Path = cp;
    j.Type = db::FileTypeEnum::kFolder;
    page.Entries.push_back(std::move(j));
  }
  // Folders fill the front of the page, so the HEAD tasks can start at this index and leave them
  // alone.
  size_t first_file = page.Entries.size();
  for (const auto& obj : lr.Contents) {
    if (obj.Key == prefix) continue;
    db::FileInfoJSO j;
    j.Name = storage::Base(obj.Key);
    j.Path = obj.Key;
    j.Type = db::FileTypeEnum::kFile;
    j.Class = ClassOf(obj.StorageClass.empty() ? "STANDARD" : obj.StorageClass);
    j.Size = obj.Size;
    j.MTime = obj.LastModified ? obj.LastModified->UnixMilli() : structs::Time::Now().UnixMilli();
    page.Entries.push_back(std::move(j));
  }
  // A listing carries no user metadata, so times and link targets cost one HEAD for each file.
  if (stodb_.WithMeta && page.Entries.size() > first_file) {
    // Five tasks HEAD the files, each taking the next entry not yet taken.
    std::atomic<size_t> next{first_file};
    auto work = [&] {
      // The atomic counter gives each index to one task only, so the entries need no lock. The
      // vector must not grow or shrink while the tasks run.
      for (size_t i = next++; i < page.Entries.size(); i = next++) {
        db::FileInfoJSO& j = page.Entries[i];
        // The listed key itself: joining and cleaning would change keys
        // that hold "//" or ".".
        const std::string& key = j.Path;
        Outcome<ObjectHead> h;
        S3Error he = Retry([&] {
          h = s3p_->HeadObject(bucket_, key);
          return h.error;
        });
        // The entry keeps what the listing said; one failed HEAD does not fail the page.
        if (he) continue;
        if (h.value.ContentLength >= 0) j.Size = h.value.ContentLength;
        if (auto m = h.value.Metadata.find(std::string(kMetaMtime)); m != h.value.Metadata.end()) {
          auto t = structs::ParseRFC3339(m->second);
          if (!t.ok()) continue;
          j.MTime = t->UnixMilli();
        }
        if (auto l = h.value.Metadata.find(std::string(kMetaSymlink)); l != h.value.Metadata.end()) {
          j.Target = l->second;
          j.Type = db::FileTypeEnum::kLink;
        }
      }
    };
    // Leaving this block joins the threads, so the page is complete before it is returned. The
    // vector is declared after next and work, hence destroyed before them, while the tasks still
    // use both.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 5; ++t) tasks.emplace_back(work);
  }
  // The last page comes with the EOF status next to its entries, so a status that is not ok does
  // not mean an empty page here.
  if (!lr.IsTruncated) return Result<partree::DirPage>(std::move(page), partree::EOFStatus());
  return page;
}

// Metadata is optional: a missing object, a failed read or bad JSON all give an empty map, and the
// caller cannot tell them apart. For "docs/a.txt" and share "s1" the key is made of docs, the dot
// folder, s1, .meta and a.txt.
std::map<std::string, std::string> S3Storage::ReadMeta(std::string_view share_id,
                                                       std::string_view path) {
  std::string key = storage::Join(storage::Join(storage::Join(storage::Dir(path), storage::kDotFolder), share_id),
                                  storage::Join(".meta", storage::Base(path)));
  auto fi = Stat(key);
  if (!fi.ok() || (*fi)->IsDir()) return {};
  // Meta objects are small JSON texts; a huge one is not read.
  constexpr int64_t kMaxMeta = 1 << 20;
  // The size also sets the buffer below, so this check caps the allocation at 1 MiB.
  if ((*fi)->Size() <= 0 || (*fi)->Size() > kMaxMeta) return {};
  auto f = OpenFile((*fi)->Path(), 64000, O_RDONLY, 0, *fi);
  if (!f.ok()) return {};
  std::vector<uint8_t> buf(static_cast<size_t>((*fi)->Size()));
  auto n = (*f)->Read(buf);
  (void)(*f)->Close();  // only read: the read's result is what counts
  // EOF may come together with the last bytes and is no failure. Only the n bytes actually read
  // are parsed.
  if (!n.ok() && !partree::IsEOF(n.status())) return {};
  std::map<std::string, std::string> out;
  try {
    auto j = structs::ParseJSONOrThrow<nlohmann::json>(
        std::string_view(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n.value())));
    if (!j.is_object()) return {};
    for (auto it = j.begin(); it != j.end(); ++it) {
      // One value that is not a string discards the whole map, rather than returning a part of it.
      if (!it->is_string()) return {};
      out[it.key()] = it->get<std::string>();
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

// ---- scope ---------------------------------------------------------------------

std::string S3Storage::GetHome() const { return dbStorage_.Path; }

// The verified entry wins over the configured path, since its path is the key form that the lookup
// found.
std::string S3Storage::GetStoragePrefix() const {
  if (storageFFI_) return storageFFI_->Path();
  return dbStorage_.Path;
}

std::string S3Storage::GetSharePrefix() const {
  if (shareFFI_) return shareFFI_->Path();
  if (shadb_) return shadb_->Path;
  return "";
}

// The folder that scope checks and relative messages refer to, "" for the bucket root. Until
// cdFFI_ is set it is joined from the records: storage path "/data" and share path "team" give
// "data/team", without the leading slash that keys do not have.
std::string S3Storage::GetCD() const {
  if (cdFFI_) {
    std::string p = cdFFI_->Path();
    return p == "/" ? "" : p;
  }
  std::string share = shareFFI_ ? shareFFI_->Path() : (shadb_ ? shadb_->Path : "");
  std::string joined = storage::Join(GetStoragePrefix(), share);
  while (!joined.empty() && joined.front() == '/') joined.erase(0, 1);
  return joined == "." ? "" : joined;
}

bool S3Storage::OutofScope(std::string_view path) const { return storage::OutofScope(path, GetCD()); }

// Without a share path this falls back to the home from the configuration, or to "" if none is
// loaded.
std::string S3Storage::GetDotKorvelPath() const {
  std::string share = shareFFI_ ? shareFFI_->Path() : (shadb_ ? shadb_->Path : "");
  if (share.empty()) {
    auto cf = confile::Current();
    return cf ? cf->KorvelHome : std::string();
  }
  return storage::Join(share, storage::kDotFolder);
}

bool S3Storage::IsShareDir() const { return shareFFI_ && shareFFI_->IsDir(); }

Status S3Storage::verifyPrefixes() {
  auto p = storage::VerifyPrefixes(stodb_, ShareRecord(), *this);
  if (p.has_value()) {
    // The storage entry first stands for all three levels, then a share narrows the lower two.
    // Swapping these lines would let the storage overwrite the share.
    if (p->Storage) storageFFI_ = shareFFI_ = cdFFI_ = p->Storage;
    if (p->Share) shareFFI_ = cdFFI_ = p->Share;
  }
  return p.status();
}

Status S3Storage::SetCD(std::string_view path) {
  if (path.empty() || path == "/") return {};
  // The path is checked against the share, not the current folder, so repeated calls do not nest.
  // On failure the old folder stays.
  auto fi = storage::VerifyPath(shareFFI_ ? shareFFI_->Path() : GetCD(), path, *this);
  if (fi.ok()) cdFFI_ = *fi;
  return fi.status();
}

// shared_from_this works only on a storage owned by a shared_ptr, as MakeStorage creates it. The
// same holds for the other makers below.
std::unique_ptr<storage::CheckerI> S3Storage::GetChecker() {
  return std::make_unique<PathChecker>(shared_from_this(), sess_);
}
std::unique_ptr<storage::FinderI> S3Storage::GetFinder() {
  return std::make_unique<Finder>(shared_from_this(), sess_);
}
std::unique_ptr<storage::ReaderI> S3Storage::GetReader() {
  return std::make_unique<Reader>(shared_from_this(), sess_);
}
std::unique_ptr<storage::WriterI> S3Storage::GetWriter() {
  return std::make_unique<Writer>(shared_from_this(), sess_, reports_);
}
// The queue comes from the caller here, whereas GetWriter passes on the storage's own reports_.
std::unique_ptr<storage::RemoverI> S3Storage::GetRemover(
    storage::TreeMap trees, std::shared_ptr<storage::ReportQueue> out) {
  return std::make_unique<Remover>(shared_from_this(), sess_, std::move(trees),
                                   std::move(out));
}

// ---- construction ------------------------------------------------------------------

Result<std::shared_ptr<Client>> NewS3(const db::Storage& storage, db::S3Storage& part) {
  // Written into the caller's part, so the storage built from it afterwards knows the region in
  // use.
  if (part.Region.empty()) part.Region = std::string(kDefaultRegion);
  std::string_view ep = part.Endpoint;
  if (!(ep.starts_with("http://") || ep.starts_with("https://")) || ep.size() <= 8)
    return Status(500, PathError("NewSession", "", "invalid endpoint \"" + part.Endpoint + "\""));
  auto transport = Transport::Shared();
  std::shared_ptr<CredentialsProvider> creds;
  // A role wins over an access key, and is assumed with the default credentials even if a key is
  // set as well.
  if (!part.IAM.empty())
    creds = AssumeRoleCredentials(part.IAM.Value(), DefaultCredentials(transport), transport);
  else if (!part.AccessKey.empty())
    creds = StaticCredentials(part.AccessKey, part.AccessKeySecret.Value());
  else
    creds = DefaultCredentials(transport);
  int64_t count = std::max<int64_t>(1, settings::GetMinInt64("StorageNumberofRetries", {storage.Settings}));
  auto interval = settings::GetMinDuration("StorageRetryInterval").Chrono();
  // Fetching once now makes bad credentials fail at construction instead of at the first request.
  // There is no storage yet, so count and interval are passed by hand.
  S3Error err = Retry(count, interval, [&] { return creds->Get().second; });
  if (err) return Status(500, PathError("GetCredentials", "", err.Text()));
  ClientConfig cfg;
  cfg.endpoint = part.Endpoint;
  cfg.region = part.Region;
  cfg.credentials = creds;
  cfg.transport = transport;
  return std::make_shared<Client>(cfg);
}

Result<std::shared_ptr<S3Storage>> MakeStorage(const db::Storage& storage, const db::Share* share,
                                               std::shared_ptr<db::Session> session,
                                               std::shared_ptr<storage::ReportQueue> reports,
                                               bool for_rest) {
  const db::S3Storage* part = storage.S3();
  if (!part) return Status(400, "s3: no storage");
  // The copy is needed because NewS3 fills in the region, and the caller's record is const.
  db::S3Storage copy = *part;
  auto client = NewS3(storage, copy);
  if (!client.ok()) return Status(500, "s3: " + client.error());
  auto st = std::make_shared<S3Storage>(storage, copy, *client);
  st->sess_ = std::move(session);
  st->reports_ = std::move(reports);
  if (share) st->shadb_ = *share;
  st->uploader_ = for_rest;
  if (for_rest) {
    // The store part's settings carry neither knob: the configuration
    // file and the defaults decide.
    st->retries_ = settings::GetMinInt64("StorageNumberofRetries");
    st->retrydelay_ = settings::GetMinDuration("StorageRetryInterval").Chrono();
  } else {
    st->retries_ = settings::GetMinInt64("StorageNumberofRetries", {storage.Settings});
    st->retrydelay_ = settings::GetMinDuration("StorageRetryInterval", {storage.Settings}).Chrono();
  }
  // At least one try: a request never sent has no answer to read.
  st->retries_ = std::max<int64_t>(1, st->retries_);
  // Runs last, so that lookups made through the storage find the share and the retry settings in
  // place. The storage is returned even if this fails, along with the status.
  Status s = st->verifyPrefixes();
  return Result<std::shared_ptr<S3Storage>>(st, s);
}

Result<std::shared_ptr<S3Storage>> NewStorage(const storage::Backing& b) {
  if (!b.storage) return Status(400, "s3: no storage");
  // A share record with an empty ID counts as no share.
  const db::Share* sh = b.share && !b.share->ID.empty() ? b.share.get() : nullptr;
  return MakeStorage(*b.storage, sh, b.session, b.reports, false);
}

Result<std::shared_ptr<S3Storage>> NewS3StorageWithDBResources(const db::Storage& storage,
                                                               const db::Share* share) {
  return MakeStorage(storage, share, nullptr, nullptr, true);
}

Result<std::shared_ptr<storage::StorageI>> NewS3Storage(const storage::Backing& b) {
  auto r = NewStorage(b);
  // Passes a storage on even if its prefixes failed to verify; the pointer is null only if none
  // was built.
  std::shared_ptr<storage::StorageI> st = r.has_value() ? *r : nullptr;
  return Result<std::shared_ptr<storage::StorageI>>(st, r.status());
}

// Runs from the initializer of kRegistered below, so RegisterStorageSystem has to work during
// static initialization, before main can set anything up.
void RegisterS3Storage() {
  tools::RegisterStorageSystem(settings::StorageTypeEnum::S3, NewS3Storage);
}

namespace {
// Wherever the back-end is linked in, the table knows it.
const bool kRegistered = (RegisterS3Storage(), true);
}  // namespace

}  // namespace brimlet::xfer::s3
