#include "xfer/tools/tools.h"

#include <gtest/gtest.h>

#include "db/storage.h"
#include "testing/helpers.h"
#include "testing/storage_double.h"

namespace brimlet::xfer::tools {
namespace {

TEST(GetStorageSystem, ChoosesByTypeThroughTheTable) {
  brimlet::testing::TempDir dir;
  auto ctx = config::NewContext();
  EXPECT_EQ(GetStorageSystem(*ctx).status(), (Status{400, "invalid storage type"}));

  auto sto = std::make_shared<db::Storage>();
  sto->StoreType = settings::StorageTypeEnum::Invalid;
  ctx->Set("storage", sto);
  EXPECT_EQ(GetStorageSystem(*ctx).code(), 400);

  sto->StoreType = settings::StorageTypeEnum::Block;
  EXPECT_EQ(GetStorageSystem(*ctx).status(), (Status{400, "invalid storage type"}));  // none built in

  int made = 0;
  RegisterStorageSystem(settings::StorageTypeEnum::Block,
                        [&](config::ContextI& c) -> Result<std::shared_ptr<storage::StorageI>> {
                          ++made;
                          EXPECT_TRUE(c.Get("storage").has_value());
                          return std::shared_ptr<storage::StorageI>(
                              std::make_shared<brimlet::testing::StorageDouble>(dir.path()));
                        });
  RegisterStorageSystem(settings::StorageTypeEnum::S3,
                        [](config::ContextI&) -> Result<std::shared_ptr<storage::StorageI>> {
                          return Status{400, "s3: no storage"};
                        });
  auto local = GetStorageSystem(*ctx);
  ASSERT_TRUE(local.ok()) << local.error();
  EXPECT_EQ((*local)->GetType(), settings::StorageTypeEnum::Block);
  EXPECT_EQ(made, 1);

  ctx->Set("storage", std::shared_ptr<const db::Storage>(std::make_shared<db::Storage>(*sto)));
  EXPECT_TRUE(GetStorageSystem(*ctx).ok());
  sto->StoreType = settings::StorageTypeEnum::S3;
  ctx->Set("storage", sto);
  EXPECT_EQ(GetStorageSystem(*ctx).status(), (Status{400, "s3: no storage"}));

  RegisterStorageSystem(settings::StorageTypeEnum::Block, nullptr);
  RegisterStorageSystem(settings::StorageTypeEnum::S3, nullptr);
  EXPECT_EQ(GetStorageSystem(*ctx).status(), (Status{400, "invalid storage type"}));
}

}  // namespace
}  // namespace brimlet::xfer::tools
