#include "db/operator.h"

#include <gtest/gtest.h>

namespace brimlet::db {
namespace {

TEST(Operator, DoNothingUntilInstalledThenOnce) {
  auto discard = NewDiscardDBOperatorImpl();
  Transfer t;
  Session s;
  TransferFile f;
  // Success with empty results: a read is 200 without a record.
  auto got = discard->GetTransferFromDB("dom", "id", true);
  EXPECT_TRUE(got.ok());
  EXPECT_EQ(got.code(), 200);
  EXPECT_EQ(*got, nullptr);
  EXPECT_TRUE(discard->PostSessions(t).empty());
  EXPECT_EQ(discard->PostUploadID(f).value(), false);
  EXPECT_EQ(discard->CleanEnqueuedSession(5).value(), 0);
  Page p = discard->ListAllTransfersWithSort("", false, "", "", "", "", "", "", 10);
  EXPECT_TRUE(p.ok());
  EXPECT_EQ(p.count, 0);
  EXPECT_TRUE(p.body.empty());
  auto remote = discard->RemotePostSession(s);
  EXPECT_FALSE(remote->New);
  EXPECT_EQ(remote->T, nullptr);
  discard->StartDB();  // starts nothing

  // The process operator starts as the do-nothing form.
  EXPECT_TRUE(Operator().PostTransfer(t).ok());

  auto store = NewETCDDBOperatorImpl();
  OperatorI* installed = store.get();
  ASSERT_TRUE(InstallOperator(std::move(store)).ok());
  EXPECT_EQ(&Operator(), installed);
  // Transfer operations of the store-backed form are not built yet and say so.
  Status post = Operator().PostTransfer(t);
  EXPECT_EQ(post, (Status{501, "not supported"}));
  EXPECT_FALSE(post.ok());
  EXPECT_EQ(InstallOperator(NewDiscardDBOperatorImpl()).code, 409);
  EXPECT_EQ(&Operator(), installed);
}

}  // namespace
}  // namespace brimlet::db
