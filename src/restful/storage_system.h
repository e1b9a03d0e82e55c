// The back-end of a file request built from its storage and share records,
// held with the records it was made from.
//
//   auto be = getStorageSystem(storage, share);   // share may be null
//   if (!be.ok()) return Rerror(w, be.status());
//   auto fi = be->fs->Stat(be->fs->GetCD());
#pragma once

#include <memory>

#include "db/share.h"
#include "db/storage.h"
#include "structs/status.h"
#include "xfer/storage/storage.h"

namespace brimlet::restful {

struct Backend {
  std::shared_ptr<db::Storage> storage;
  std::shared_ptr<db::Share> share;  // null without a share
  std::shared_ptr<xfer::storage::StorageI> fs;
};

// Types "block" and "s3"; any other 400 "invalid storage type". A failed
// check of the roots is returned with its status.
Result<Backend> getStorageSystem(std::shared_ptr<db::Storage> storage, std::shared_ptr<db::Share> share);
// The same, except that an unknown type gives no back-end and no error.
Result<Backend> getRawStorageSystem(std::shared_ptr<db::Storage> storage, std::shared_ptr<db::Share> share);

}  // namespace brimlet::restful
