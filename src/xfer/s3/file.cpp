/*
 * Reads, writes and lists objects of an S3 bucket behind a file-like interface. Small writes go
 * out as one object; larger files go through a multipart upload, where StartUpload or SwitchUpload
 * sets the upload id, WriteAt sends blocks as numbered parts, and Close decides whether enough
 * parts exist to complete the object. Several sessions may feed the same upload, so a vanished
 * upload id is checked against the finished object before it counts as a failure. The mutex mu_
 * guards the deadline, read offset, upload id and recorded parts, and is released before requests
 * go out. Upload is a separate path that sends a whole stream by itself.
 */
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <istream>
#include <thread>

#include "xfer/s3/paths.h"
#include "db/session.h"
#include "xfer/storage/paths.h"
#include "xfer/s3/s3.h"

namespace brimlet::xfer::s3 {

namespace {

// A time as the system prints one by default: date, time with its
// fraction (trailing zeros dropped), offset and zone name; in UTC.
std::string TimeText(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 leave a negative fraction. One nanosecond
  // before the epoch gives sec 0 and frac -1, which becomes sec -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac) {
    char f[16];
    // Nine digits keep the leading zeros: 5000000 ns prints as ".005000000" and is cut to ".005".
    // The loop stops because a non-zero frac has a non-zero digit.
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + " +0000 UTC";
}

// Rounds down instead of toward zero, so times before 1970 also fall into the right second.
int64_t UnixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

S3File::S3File(std::shared_ptr<const S3Storage> store, std::string path, int64_t block_size,
               FileInfoPtr fi)
    : store_(std::move(store)), path_(std::move(path)), block_size_(block_size), ffi_(std::move(fi)) {
  // Without an entry limit_ is not set here. Read and Seek depend on it, while ReadAt asks the
  // entry itself.
  if (ffi_) limit_ = ffi_->Size();
}

// Drops one leading slash, so "/a/b" becomes the object key "a/b".
std::string S3File::Key() const {
  return !path_.empty() && path_.front() == '/' ? path_.substr(1) : path_;
}

// The key with the current directory written as an empty string, so "/." and "./" both give "".
std::string S3File::Path() const {
  std::string k = Key();
  return k == "." || k == "./" ? "" : k;
}

Deadline S3File::RequestDeadline() const {
  std::lock_guard<std::mutex> lock(mu_);
  return deadline_;
}

// Moves the deadline to kReadWindow from now, whatever time is passed in. ReadAt, Write and
// WriteAt pick it up when they start, so a request already running keeps its old one.
Status S3File::SetReadDeadline(TimePoint) {
  std::lock_guard<std::mutex> lock(mu_);
  deadline_ = std::chrono::steady_clock::now() + kReadWindow;
  return {};
}

// True once this object finished the upload itself; it stays false when Close returns success
// because parts are outstanding or another session completed the upload.
bool S3File::Completed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return completed_flag_;
}

std::string S3File::UploadID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return upload_id_;
}

std::map<int64_t, Part> S3File::CompletedParts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return completed_;
}

// Call this before the first List: it resets neither the continuation token nor the end mark of a
// listing already under way.
void S3File::PrepareList(std::string prefix) { list_prefix_ = std::move(prefix); }

// An id carried by the entry resumes that upload without a request. Otherwise a new one is
// created, and the modification time is stored as metadata at this point, since the later part
// requests carry none. A zero time counts as unknown and is replaced by the current time.
Status S3File::StartUpload() {
  multipart_ = true;
  if (ffi_ && !ffi_->UploadID().empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    upload_id_ = ffi_->UploadID();
    return {};
  }
  PutOptions o = store_->WriteOptions();
  o.ContentType = "application/octet-stream";
  TimePoint mt = ffi_ ? ffi_->ModTime() : TimePoint{};
  o.Metadata[std::string(kMetaMtime)] =
      MtimeText(mt == TimePoint{} ? std::chrono::system_clock::now() : mt);
  Outcome<std::string> out;
  S3Error e = store_->Retry([&] {
    out = store_->client().CreateMultipartUpload(store_->Bucket(), Key(), o);
    return out.error;
  });
  if (e) return store_->WrapPathError("CreateMultipartUpload", path_, e);
  std::lock_guard<std::mutex> lock(mu_);
  upload_id_ = out.value;
  return {};
}

void S3File::SwitchUpload(std::string upload_id) {
  std::lock_guard<std::mutex> lock(mu_);
  multipart_ = true;
  upload_id_ = std::move(upload_id);
  // Recorded parts belong to the old upload id and would be wrong in a completion of the new one.
  completed_.clear();
}

// ---- reads ---------------------------------------------------------------------

Result<int64_t> S3File::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  if (offset < 0) return Result<int64_t>(0, partree::EOFStatus());
  // Without an entry the size is not known: the store's answer tells.
  const bool sized = ffi_ != nullptr;
  // INT64_MAX lets the same arithmetic serve an unknown size; offset is not negative here, so the
  // subtraction below can't overflow.
  int64_t size = sized ? ffi_->Size() : INT64_MAX;
  if (offset >= size) return Result<int64_t>(0, partree::EOFStatus());
  bool short_read = size - offset < static_cast<int64_t>(buf.size());
  std::span<uint8_t> want = short_read ? buf.first(static_cast<size_t>(size - offset)) : buf;
  if (want.empty()) return Result<int64_t>(0, partree::EOFStatus());
  // Both ends of an HTTP range are inclusive, hence the minus one. An empty want would give an end
  // before the start, which is why it returned above.
  std::string range = "bytes=" + std::to_string(offset) + "-" +
                      std::to_string(offset + static_cast<int64_t>(want.size()) - 1);
  Outcome<GetResult> o;
  Deadline d = RequestDeadline();
  std::span<char> into(reinterpret_cast<char*>(want.data()), want.size());
  S3Error e = store_->Retry([&] {
    o = store_->client().GetObject(store_->Bucket(), Key(), range, into, d);
    return o.error;
  });
  // With an unknown size, a start beyond the object's end shows up as this error and means end of
  // file. With a known size the same code is a real failure.
  if (e && !sized && e.code == "InvalidRange") return Result<int64_t>(0, partree::EOFStatus());
  if (e) return Result<int64_t>(0, store_->WrapPathError("GetObject", path_, e));
  if (o.value.Overflow)
    return Result<int64_t>(0, Status(500, PathError("GetObject copy body", path_, "read size different")));
  int64_t n = static_cast<int64_t>(o.value.Bytes);
  // Detects an object replaced since the entry was made. Whole seconds are compared because HTTP's
  // Last-Modified has no fraction. The count is still returned with the error, as the bytes are
  // already in the buffer.
  if (ffi_ && ffi_->LastUploadedTime() && o.value.LastModified) {
    TimePoint entry = *ffi_->LastUploadedTime();
    TimePoint object = o.value.LastModified->TimePoint();
    if (UnixSeconds(entry) != UnixSeconds(object))
      return Result<int64_t>(
          n, Status(500, PathError("Read", path_,
                                   "concurrent read/write, " + TimeText(entry) + " != " + TimeText(object))));
  }
  if (short_read || (!sized && n < static_cast<int64_t>(want.size())))
    return Result<int64_t>(n, partree::EOFStatus());
  return n;
}

// Sequential read on top of ReadAt. The mutex is released during the request because ReadAt takes
// it again in RequestDeadline and would otherwise deadlock.
Result<int64_t> S3File::Read(std::span<uint8_t> buf) {
  int64_t off;
  {
    std::lock_guard<std::mutex> lock(mu_);
    off = off_;
  }
  if (off >= limit_) return Result<int64_t>(0, partree::EOFStatus());
  // Capped at limit_, so the last bytes can arrive without the end mark: with limit_ 10, offset 8
  // and a buffer of 4, ReadAt is asked for exactly 2 and the next Read reports end of file.
  size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit_ - off));
  auto r = ReadAt(buf.first(n), off);
  if (r.has_value()) {
    std::lock_guard<std::mutex> lock(mu_);
    off_ = off + r.value();
  }
  return r;
}

// Whence 0, 1 and 2 count from base_, the current offset and limit_. The result is relative to
// base_: with base_ 100, Seek(5, 0) sets off_ to 105 and returns 5. A position beyond limit_ is
// accepted, and Read then reports end of file.
Result<int64_t> S3File::Seek(int64_t offset, int whence) {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t pos;
  switch (whence) {
    case 0: pos = base_ + offset; break;
    case 1: pos = off_ + offset; break;
    case 2: pos = limit_ + offset; break;
    default: return Status(500, "Seek: invalid whence");
  }
  if (pos < base_) return Status(500, "Seek: invalid offset");
  off_ = pos;
  return pos - base_;
}

// ---- writes ----------------------------------------------------------------------

Result<int64_t> S3File::Write(std::span<const uint8_t> buf) {
  PutOptions o = store_->WriteOptions();
  o.ContentType = "application/octet-stream";
  TimePoint mt = ffi_ ? ffi_->ModTime() : TimePoint{};
  o.Metadata[std::string(kMetaMtime)] =
      MtimeText(mt == TimePoint{} ? std::chrono::system_clock::now() : mt);
  std::string_view body(reinterpret_cast<const char*>(buf.data()), buf.size());
  Deadline d = RequestDeadline();
  S3Error e = store_->Retry([&] {
    return store_->client().PutObject(store_->Bucket(), Key(), body, o, d).error;
  });
  if (e) return Result<int64_t>(0, store_->WrapPathError("PutObject", path_, e));
  return static_cast<int64_t>(buf.size());
}

Result<int64_t> S3File::WriteAt(std::span<const uint8_t> buf, int64_t offset) {
  // Outside a multipart upload the offset is not used and buf must be the whole file.
  if (!multipart_) return Write(buf);
  if (offset < 0) return Result<int64_t>(0, Status(500, PathError("UploadPart", path_, "negative offset")));
  // S3 numbers parts from 1: with blocks of 10 bytes, offset 20 is part 3. Needs a positive
  // block_size_ and offsets on block boundaries, since two offsets within a block would give the
  // same number and the later part would replace the earlier.
  int64_t number = offset / block_size_ + 1;
  std::string id = UploadID();
  std::string_view body(reinterpret_cast<const char*>(buf.data()), buf.size());
  Outcome<std::string> out;
  Deadline d = RequestDeadline();
  S3Error e = store_->Retry([&] {
    out = store_->client().UploadPart(store_->Bucket(), Key(), id, number, body, d);
    return out.error;
  });
  if (e) return Result<int64_t>(0, store_->WrapPathError("UploadPart", path_, e));
  std::lock_guard<std::mutex> lock(mu_);
  // Recorded after success and keyed by number, so a block sent again replaces its entry and the
  // parts stay in ascending order, which completion requires.
  completed_[number] = Part{number, out.value, static_cast<int64_t>(buf.size())};
  return static_cast<int64_t>(buf.size());
}

Result<std::vector<Part>> S3File::ListParts() {
  std::vector<Part> all;
  std::string id = UploadID();
  int64_t marker = 0;
  // A file of more than 1000 parts takes several pages.
  for (;;) {
    Outcome<PartsPage> pg;
    S3Error e = store_->Retry([&] {
      pg = store_->client().ListParts(store_->Bucket(), Key(), id, marker);
      return pg.error;
    });
    if (e) return store_->WrapPathError("ListParts", path_, e);
    all.insert(all.end(), pg.value.Parts.begin(), pg.value.Parts.end());
    if (!pg.value.IsTruncated) return all;
    marker = pg.value.NextPartNumberMarker;
  }
}

// Tells an upload the store no longer has (false) from a request that failed (an error). One page
// is enough, since the parts themselves are not used.
Result<bool> S3File::UploadKnown() {
  Outcome<PartsPage> pg;
  const std::string id = UploadID();
  S3Error e = store_->Retry([&] {
    pg = store_->client().ListParts(store_->Bucket(), Key(), id, 0);
    return pg.error;
  });
  if (e && e.code == "NoSuchUpload") return false;
  if (e) return store_->WrapPathError("ListParts", path_, e);
  return true;
}

// Works on the text because the S3Error has already been turned into a Status by the time Close
// sees it.
bool IsNoSuchUpload(const Status& s) { return s.error.find("NoSuchUpload: ") != std::string::npos; }

// Another session of the transfer may have completed the upload first:
// the object is then there at the file's whole size.
bool S3File::completedElsewhere() {
  // Without an entry there is no size to compare with, so the answer is no; a failed HEAD counts
  // as no too.
  if (!ffi_) return false;
  Outcome<ObjectHead> h;
  S3Error he = store_->Retry([&] {
    h = store_->client().HeadObject(store_->Bucket(), Key());
    return h.error;
  });
  return !he && h.value.ContentLength == ffi_->TotalSize();
}

// Takes mu_ only after the requests, as UploadID locks it as well. When the upload was completed
// elsewhere it returns success but leaves completed_flag_ alone.
Status S3File::Complete(const std::vector<Part>& parts) {
  std::string id = UploadID();
  Outcome<bool> out;
  S3Error e = store_->Retry([&] {
    out = store_->client().CompleteMultipartUpload(store_->Bucket(), Key(), id, parts);
    return out.error;
  });
  if (e && e.code == "NoSuchUpload" && completedElsewhere()) return {};
  if (e) return store_->WrapPathError("CompleteMultipartUpload", path_, e);
  std::lock_guard<std::mutex> lock(mu_);
  completed_flag_ = true;
  return {};
}

Status S3File::Close() {
  // Nothing is left to send here: Write has already stored the object in a single request.
  if (!multipart_) {
    std::lock_guard<std::mutex> lock(mu_);
    completed_flag_ = true;
    return {};
  }
  int64_t total = ffi_ ? ffi_->TotalSize() : 0;
  // Rounds up: 25 bytes in blocks of 10 need 3 parts.
  int64_t need = block_size_ > 0 ? (total + block_size_ - 1) / block_size_ : 0;
  std::map<int64_t, Part> own = CompletedParts();
  // This object sent the whole file: its own parts make the object. A
  // resumed upload holds parts of an earlier run too, which only the store
  // knows; completing with fewer parts would make a shorter object.
  if (ffi_ && ffi_->Size() == ffi_->TotalSize() && static_cast<int64_t>(own.size()) >= need) {
    std::vector<Part> parts;
    for (const auto& [n, p] : own) parts.push_back(p);
    return Complete(parts);
  }
  auto listed = ListParts();
  // Two sessions can finish their halves together: the one that lists
  // after the other completed finds no upload, only the whole object.
  if (!listed.ok() && IsNoSuchUpload(listed.status()) && completedElsewhere()) return {};
  if (!listed.ok()) return listed.status();
  // Parts are still outstanding, so the upload stays open for a later Close, by this or another
  // session, to complete.
  if (static_cast<int64_t>(listed->size()) < need) return {};
  return Complete(*listed);
}

// The managed upload: parts of kUploadPartSize read from the stream while
// at most kUploadConcurrency go out at once, so memory stays bounded by
// (concurrency + 1) parts whatever the stream's length. A stream shorter
// than one part goes as one object.
Status S3File::Upload(std::istream& in) {
  if (!store_->HasUploader()) return Status(500, PathError("Upload", path_, "no uploader"));
  TimePoint mt = ffi_ ? ffi_->ModTime() : TimePoint{};
  PutOptions o = store_->WriteOptions();
  o.ContentType = "application/octet-stream";
  o.Metadata[std::string(kMetaMtime)] =
      MtimeText(mt == TimePoint{} ? std::chrono::system_clock::now() : mt);
  // A short read at the end of the stream is no error: it sets eofbit and failbit but not badbit,
  // and gcount tells how much arrived. The read after that yields an empty part, which ends the
  // loop below.
  auto read_part = [&](std::string& buf) -> bool {
    buf.resize(static_cast<size_t>(kUploadPartSize));
    in.read(buf.data(), kUploadPartSize);
    buf.resize(static_cast<size_t>(in.gcount()));
    return !in.bad();
  };
  std::string first;
  if (!read_part(first)) return Status(500, PathError("Upload", path_, "read failed"));
  if (static_cast<int64_t>(first.size()) < kUploadPartSize) {
    S3Error e = store_->Retry([&] { return store_->client().PutObject(store_->Bucket(), Key(), first, o).error; });
    if (e) return store_->WrapPathError("Upload", path_, e);
    return {};
  }
  Outcome<std::string> up;
  S3Error e = store_->Retry([&] {
    up = store_->client().CreateMultipartUpload(store_->Bucket(), Key(), o);
    return up.error;
  });
  if (e) return store_->WrapPathError("Upload", path_, e);
  const std::string id = up.value;

  // Declared before senders on purpose: the jthreads join when destroyed, so the state they refer
  // to must outlive them.
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  S3Error failed;
  std::map<int64_t, Part> done;
  std::vector<std::jthread> senders;
  auto send = [&](int64_t number, std::string body) {
    Outcome<std::string> out;
    S3Error pe = store_->Retry([&] {
      out = store_->client().UploadPart(store_->Bucket(), Key(), id, number, body);
      return out.error;
    });
    std::lock_guard<std::mutex> lock(mu);
    // The first failure is kept, and it also wakes the loop below so that no further parts are
    // started.
    if (pe && !failed) failed = pe;
    if (!pe) done[number] = Part{number, out.value, static_cast<int64_t>(body.size())};
    --in_flight;
    cv.notify_all();
  };
  int64_t number = 1;
  std::string part = std::move(first);
  bool read_ok = true;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return in_flight < kUploadConcurrency || failed; });
      if (failed) break;
      // Counted under the same lock as the check and before the thread starts, otherwise the limit
      // could be overrun.
      ++in_flight;
    }
    senders.emplace_back(send, number++, std::move(part));
    // Gives the moved-from string a defined state before it is filled again.
    part = std::string();
    if (!read_part(part)) {
      read_ok = false;
      break;
    }
    if (part.empty()) break;
  }
  // After the joins no sender runs, so failed and done can be read without the lock and no part is
  // still being sent when the upload is aborted.
  for (auto& t : senders) t.join();
  if (!read_ok && !failed) failed = S3Error::Make("", "reading the stream failed");
  if (!failed) {
    std::vector<Part> parts;
    for (const auto& [n, p] : done) parts.push_back(p);
    S3Error ce = store_->Retry([&] {
      return store_->client().CompleteMultipartUpload(store_->Bucket(), Key(), id, parts).error;
    });
    if (!ce) return {};
    failed = ce;
  }
  // Parts already sent are dropped with the upload.
  store_->Retry([&] { return store_->client().AbortMultipartUpload(store_->Bucket(), Key(), id).error; });
  return store_->WrapPathError("Upload", path_, failed);
}

// ---- listing ----------------------------------------------------------------------

Result<std::vector<FileInfoPtr>> S3File::List(int64_t count) {
  std::vector<FileInfoPtr> out;
  if (listed_last_) return Result<std::vector<FileInfoPtr>>(out, partree::EOFStatus());
  ListOptions lo;
  lo.Prefix = list_prefix_;
  lo.Delimiter = "/";
  // Caps a page at 1000 keys: a count of 2500 asks for 1000, and zero or a negative count does
  // too.
  lo.MaxKeys = count > 0 ? std::min<int64_t>(count, 1000) : 1000;
  lo.ContinuationToken = continuation_;
  Outcome<ListResult> o;
  S3Error e = store_->Retry([&] {
    o = store_->client().ListObjectsV2(store_->Bucket(), lo);
    return o.error;
  });
  if (e) return store_->WrapPathError("ListObjectsV2", path_, e);
  continuation_ = o.value.NextContinuationToken;
  std::vector<std::shared_ptr<S3FileInfo>> files;
  for (const auto& obj : o.value.Contents) {
    // An object named exactly like the prefix stands for the directory itself, not for something
    // in it.
    if (obj.Key == list_prefix_) continue;
    auto fi = std::make_shared<S3FileInfo>(storage::Base(obj.Key), obj.Key);
    fi->SetSize(obj.Size);
    if (obj.LastModified) {
      fi->SetLastUploadedTime(obj.LastModified->TimePoint());
      fi->SetModTime(obj.LastModified->TimePoint());
    }
    files.push_back(fi);
  }
  if (store_->StorageRecord().WithMeta && !files.empty()) {
    // Five threads share one counter; its atomic increment hands each index to a single thread.
    // They join at the end of this block, before files is read again.
    std::atomic<size_t> next{0};
    auto work = [&] {
      // An object whose head fails is listed with what the listing said of it.
      for (size_t i = next++; i < files.size(); i = next++) (void)store_->head(*files[i]);
    };
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 5; ++t) tasks.emplace_back(work);
  }
  for (auto& f : files) out.push_back(f);
  // Key groups cut at the "/" delimiter become entries without size or time, placed after the
  // files.
  for (const auto& cp : o.value.CommonPrefixes) {
    if (cp == list_prefix_) continue;
    out.push_back(std::make_shared<S3FileInfo>(storage::Base(cp), cp));
  }
  if (!o.value.IsTruncated) {
    listed_last_ = true;
    return Result<std::vector<FileInfoPtr>>(out, partree::EOFStatus());
  }
  return out;
}

Result<partree::DirPage> S3File::ReadDir(std::string_view marker, int64_t limit, bool no_sort,
                                         bool no_cache) {
  // Separate from List and its token. The cast gives up the const of store_ to call ReadDir, which
  // requires that the storage object was not itself created const.
  return std::const_pointer_cast<S3Storage>(store_)->ReadDir(Key(), marker, limit, no_sort, no_cache);
}

}  // namespace brimlet::xfer::s3
