#include "db/operator.h"

#include <gtest/gtest.h>

#include "db/session.h"
#include "testing/transfer_testing.h"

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
  // The store-backed form records in the store.
  Transfer real = xfertest::MakeTransfer(xfertest::FreshDomain(), "t1", 1);
  ASSERT_EQ(Operator().PostTransfer(real), Status());
  auto back = Operator().GetTransferFromDB(real.Domain, "t1", false);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ((*back)->Status, TransferStatus::kEnqueued);
  EXPECT_EQ(Operator().PostTransfer(real).code, 409);
  // Only the first of the trailing flags counts: a forced claim of a
  // session object that is not queued.
  Session claimed = xfertest::StoredSession(real, 0);
  claimed.Status = TransferStatus::kRunning;
  EXPECT_EQ(Operator().RunSession(real, claimed).code, 409);
  EXPECT_EQ(Operator().RunSession(real, claimed, {true, false}), Status());
  // And the first of the levels: the transfer is not completed at "transfer".
  EXPECT_EQ(Operator().CompleteTransfer(real, {SyncLevel::kTransfer, SyncLevel::kNone}), Status());
  EXPECT_EQ(Operator().AbortTransfer(real, {SyncLevel::kNone}).code, 409);
  EXPECT_EQ(InstallOperator(NewDiscardDBOperatorImpl()).code, 409);
  EXPECT_EQ(&Operator(), installed);
}

}  // namespace
}  // namespace brimlet::db
