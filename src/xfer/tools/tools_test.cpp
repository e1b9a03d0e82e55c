/*
 * Drives the constructor table through registration, lookup and removal in one test. The steps
 * share the process-wide table and one storage record, so their order matters: the lookup of an
 * unregistered Block comes before the registrations, and removal comes last.
 */
#include "xfer/tools/tools.h"

#include <gtest/gtest.h>

#include "db/storage.h"
#include "testing/helpers.h"
#include "testing/storage_double.h"

namespace brimlet::xfer::tools {
namespace {

TEST(GetStorageSystem, ChoosesByTypeThroughTheTable) {
  brimlet::testing::TempDir dir;
  storage::Backing b;
  EXPECT_EQ(GetStorageSystem(b).status(), (Status{400, "invalid storage type"}));

  auto sto = std::make_shared<db::Storage>();
  sto->StoreType = settings::StorageTypeEnum::Invalid;
  // The backing shares this record, so a later change of sto's type shows in the next lookup
  // without setting b.storage again.
  b.storage = sto;
  EXPECT_EQ(GetStorageSystem(b).code(), 400);

  sto->StoreType = settings::StorageTypeEnum::Block;
  EXPECT_EQ(GetStorageSystem(b).status(), (Status{400, "invalid storage type"}));  // none built in

  int made = 0;
  RegisterStorageSystem(settings::StorageTypeEnum::Block,
                        [&](const storage::Backing& c) -> Result<std::shared_ptr<storage::StorageI>> {
                          ++made;
                          EXPECT_EQ(c.storage, b.storage);
                          return std::shared_ptr<storage::StorageI>(
                              std::make_shared<brimlet::testing::StorageDouble>(dir.path()));
                        });
  RegisterStorageSystem(settings::StorageTypeEnum::S3,
                        [](const storage::Backing&) -> Result<std::shared_ptr<storage::StorageI>> {
                          return Status{400, "s3: no storage"};
                        });
  auto local = GetStorageSystem(b);
  ASSERT_TRUE(local.ok()) << local.error();
  EXPECT_EQ((*local)->GetType(), settings::StorageTypeEnum::Block);
  EXPECT_EQ(made, 1);

  // A separate const copy, still of type Block: the change of sto to S3 below does not reach it,
  // which is why b.storage is then pointed back at sto.
  b.storage = std::make_shared<const db::Storage>(*sto);
  EXPECT_TRUE(GetStorageSystem(b).ok());
  sto->StoreType = settings::StorageTypeEnum::S3;
  b.storage = sto;
  // Same code 400 as an unknown type, so the text is what proves that the constructor ran and its
  // own status came through.
  EXPECT_EQ(GetStorageSystem(b).status(), (Status{400, "s3: no storage"}));

  // The Block constructor holds references to made, b and dir, so it must leave the table before
  // these locals end.
  RegisterStorageSystem(settings::StorageTypeEnum::Block, nullptr);
  RegisterStorageSystem(settings::StorageTypeEnum::S3, nullptr);
  EXPECT_EQ(GetStorageSystem(b).status(), (Status{400, "invalid storage type"}));
}

}  // namespace
}  // namespace brimlet::xfer::tools
