/*
 * Keeps one process-wide table from storage type to constructor and makes back-ends through it.
 * Registration changes the table under an exclusive lock and lookup reads it under a shared one,
 * so both may run on different threads. A type looked up before its registration gets the 400
 * status.
 */
#include "xfer/tools/tools.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "db/storage.h"

namespace brimlet::xfer::tools {
namespace {

struct Table {
  std::shared_mutex mu;
  std::map<settings::StorageTypeEnum, StorageConstructor> makers;
};

Table& Constructors() {
  static Table t;
  return t;
}

}  // namespace

void RegisterStorageSystem(settings::StorageTypeEnum type, StorageConstructor make) {
  Table& t = Constructors();
  std::unique_lock lock(t.mu);
  if (make) {
    t.makers[type] = std::move(make);
  } else {
    t.makers.erase(type);
  }
}

Result<std::shared_ptr<storage::StorageI>> GetStorageSystem(const storage::Backing& b) {
  const Status invalid{400, "invalid storage type"};
  const db::Storage* st = b.storage.get();
  if (!st) return invalid;
  const auto type = st->StoreType;
  if (type != settings::StorageTypeEnum::Block && type != settings::StorageTypeEnum::S3) {
    return invalid;
  }
  // The constructor is copied out so that it runs with the lock released: a slow one holds up no
  // registration, and one that registers a type itself does not deadlock.
  StorageConstructor make;
  {
    Table& t = Constructors();
    std::shared_lock lock(t.mu);
    auto it = t.makers.find(type);
    if (it == t.makers.end()) return invalid;
    make = it->second;
  }
  try {
    return make(b);
  } catch (const std::exception& e) {
    return Status{500, e.what()};
  }
}

}  // namespace brimlet::xfer::tools
