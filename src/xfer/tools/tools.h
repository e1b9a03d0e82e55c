// The choice of a storage back-end by the type of the storage record it
// serves. The engine includes no back-end: each one puts its constructor
// in the table at start-up, and GetStorageSystem looks the type up.
//
//   tools::RegisterStorageSystem(settings::StorageTypeEnum::Block, NewLocalStorage);
//   auto st = tools::GetStorageSystem({storage, share, session, reports});
//   if (!st.ok()) return st.status();
#pragma once

#include <functional>
#include <memory>

#include "settings/values.h"
#include "structs/status.h"
#include "xfer/storage/storage.h"

namespace brimlet::xfer::tools {

// Makes the back-end of the backing, runs VerifyPrefixes and answers with
// its status and error.
using StorageConstructor =
    std::function<Result<std::shared_ptr<storage::StorageI>>(const storage::Backing& b)>;

// Replaces the constructor of the type; an empty function removes it.
void RegisterStorageSystem(settings::StorageTypeEnum type, StorageConstructor make);

// The back-end of the backing's storage record: types 1 and 2 through
// their constructors; any other type, no storage, or a type whose back-end
// is not in this build: 400 "invalid storage type".
Result<std::shared_ptr<storage::StorageI>> GetStorageSystem(const storage::Backing& b);

}  // namespace brimlet::xfer::tools
