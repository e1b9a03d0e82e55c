// The choice of a storage back-end by the storage type of a session
// context. The engine includes no back-end: each one puts its constructor
// in the table at start-up, and GetStorageSystem looks the type up.
//
//   tools::RegisterStorageSystem(settings::StorageTypeEnum::Block, NewLocalStorage);
//   auto st = tools::GetStorageSystem(ctx);   // ctx holds "storage", "share", "session"
//   if (!st.ok()) return st.status();
#pragma once

#include <functional>
#include <memory>

#include "config/config.h"
#include "settings/values.h"
#include "structs/status.h"
#include "xfer/storage/storage.h"

namespace brimlet::xfer::tools {

// Reads "storage", "share" and "session" from the context, runs
// VerifyPrefixes and answers with its status and error.
using StorageConstructor =
    std::function<Result<std::shared_ptr<storage::StorageI>>(config::ContextI& ctx)>;

// Replaces the constructor of the type; an empty function removes it.
void RegisterStorageSystem(settings::StorageTypeEnum type, StorageConstructor make);

// The back-end for the context's "storage" (a std::shared_ptr<const
// db::Storage> or std::shared_ptr<db::Storage>): types 1 and 2 through
// their constructors; any other type, no storage, or a type whose back-end
// is not in this build: 400 "invalid storage type".
Result<std::shared_ptr<storage::StorageI>> GetStorageSystem(config::ContextI& ctx);

}  // namespace brimlet::xfer::tools
