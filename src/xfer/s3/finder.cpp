// The S3 finder: walks the session's source keys with parallel tasks and
// files every object and folder of this session into the tree. Folders
// are entries of their own here (markers on the other side), listed a
// page of the store at a time.
#include <sys/stat.h>

#include <chrono>
#include <cmath>

#include "xfer/s3/workers.h"
#include "xfer/storage/paths.h"

namespace brimlet::xfer::s3 {

using partree::PathPair;

namespace {

// One listing request of the store returns at most this many keys.
constexpr int64_t kPage = 1000;

}  // namespace

int64_t Finder::CalcBlocksize(int64_t size, int64_t block_size, int64_t max_blocks) {
  if (max_blocks > 0 && size > block_size * max_blocks) {
    // Rounded up, so that max_blocks blocks always hold the object.
    const int64_t b = int64_t(std::ceil(double(size) / double(max_blocks)));
    if (b > block_size) return b;
  }
  return block_size;
}

storage::Portion Finder::Howmuch(std::string_view name, int64_t file_size, int64_t size,
                                 int64_t block_size, int64_t max_blocks, int64_t threshold,
                                 int64_t parallel, int64_t idx) {
  storage::Portion p;
  p.size = (size < 0 || size > file_size) ? file_size : size;
  p.blocksize = CalcBlocksize(file_size, block_size, max_blocks);
  if (parallel < 2) {
    p.mine = true;
    return p;
  }
  if (p.size > p.blocksize && p.size > threshold && p.blocksize > 0) {
    const int64_t per = storage::PerSession(p.size, p.blocksize, parallel) * p.blocksize;
    p.offset = per * idx;
    p.size = p.size < p.offset + per ? p.size - p.offset : per;
    p.mine = p.size > 0;
    return p;
  }
  p.mine = storage::IfTransfer(name, parallel, idx);
  return p;
}

storage::WorkerBase BaseOf(const S3Storage& st, std::shared_ptr<db::Session> sess) {
  return {std::move(sess), &st.StorageRecord(), st.ShareRecord()};
}

Finder::Finder(std::shared_ptr<S3Storage> st, std::shared_ptr<db::Session> sess)
    : FinderFrame(*st, BaseOf(*st, std::move(sess))), st_(std::move(st)) {}

int64_t Finder::PageSize() const { return kPage; }

// An irregular object inside a folder is passed over.
bool Finder::Skipped(const partree::FFileInfo& fi) const {
  return !fi.IsDir() && !S_ISREG(fi.Mode()) && !S_ISLNK(fi.Mode());
}

storage::Portion Finder::Share(const PathPair& pp) const {
  return Howmuch(pp.FI->Name(), pp.FI->Size(), pp.Size, block_size_, max_blocks_, threshold_,
                 parallel_, idx_);
}

Status Finder::PathErr(std::string_view op, std::string_view path, std::string_view cause) const {
  return st_->WrapPathError(op, path, Status{500, std::string(cause)});
}

}  // namespace brimlet::xfer::s3
