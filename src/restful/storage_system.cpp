#include "restful/storage_system.h"

#include "xfer/local/local.h"
#include "xfer/s3/s3.h"
#include "xfer/tools/tools.h"

namespace brimlet::restful {

Result<Backend> getStorageSystem(std::shared_ptr<db::Storage> storage, std::shared_ptr<db::Share> share) {
  // The back-end of this build registers itself when its library is
  // linked; asking once more costs nothing and does not depend on that.
  static const bool registered = (xfer::local::RegisterLocalStorage(), true);
  (void)registered;
  Backend be;
  be.storage = std::move(storage);
  be.share = std::move(share);
  if (!be.storage) return Status(400, "invalid storage type");
  if (be.storage->StoreType == settings::StorageTypeEnum::S3) {
    // The file routes' own constructor: it carries the streaming uploader
    // that uploads of a request body need.
    auto s3 = xfer::s3::NewS3StorageWithDBResources(*be.storage, be.share.get());
    if (!s3.has_value() || !*s3) return s3.status().ok() ? Status(500, "no storage back-end") : s3.status();
    be.fs = *s3;
    return Result<Backend>(std::move(be), s3.status());
  }
  auto fs = xfer::tools::GetStorageSystem({be.storage, be.share, nullptr, nullptr});
  if (!fs.has_value() || !*fs) return fs.status().ok() ? Status(500, "no storage back-end") : fs.status();
  be.fs = *fs;
  return Result<Backend>(std::move(be), fs.status());
}

Result<Backend> getRawStorageSystem(std::shared_ptr<db::Storage> storage, std::shared_ptr<db::Share> share) {
  if (!storage || (storage->StoreType != settings::StorageTypeEnum::Block &&
                   storage->StoreType != settings::StorageTypeEnum::S3)) {
    Backend be;
    be.storage = std::move(storage);
    be.share = std::move(share);
    return be;
  }
  return getStorageSystem(std::move(storage), std::move(share));
}

}  // namespace brimlet::restful
