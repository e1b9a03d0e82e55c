// The record operator: every change and read of transfers, sessions, upload
// ids and session file lists goes through it. The process holds one; it
// answers with the do-nothing form until a command that records installs the
// store-backed one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/files.h"
#include "db/listing.h"
#include "db/transfer.h"
#include "kv/kv.h"
#include "structs/blocking_list.h"
#include "structs/status.h"

namespace brimlet::db {

struct Session;  // db/session.h

// The batches of keys a clean-up sweep hands over for the record of each.
using KeyBatches = structs::BlockingList<std::vector<std::string>>;

struct RemotePosted {
  bool New = false;
  std::shared_ptr<Transfer> T;  // nullptr: no record
};

class OperatorI {
 public:
  virtual ~OperatorI() = default;
  virtual Status AbortSession(Transfer& t, Session& s) = 0;
  virtual Status AbortSessions(Transfer& t, const std::vector<TransferStatus>& states) = 0;
  virtual Status AbortTransfer(Transfer& t, const std::vector<SyncLevel>& levels = {}) = 0;
  // Clears the queued keys of idle sessions modified at or before the
  // store revision (no bound when 0 or less).
  virtual Result<int64_t> CleanEnqueuedSession(int64_t revision) = 0;
  virtual Result<int64_t> CleanRunningSessions(KeyBatches& batches) = 0;
  virtual Result<int64_t> CleanRunningTransfers(KeyBatches& batches) = 0;
  // flags: force, then only while still queued (db::CompleteSession).
  virtual Status CompleteSession(Transfer& t, Session& s, const std::vector<bool>& flags = {}) = 0;
  virtual Status CompleteTransfer(Transfer& t, const std::vector<SyncLevel>& levels = {}) = 0;
  virtual Status DelUploadID(const TransferFile& f) = 0;
  virtual Status Delete(Transfer& t) = 0;
  // A 200 without a session means there is none to give (the do-nothing
  // form answers so).
  virtual Result<std::shared_ptr<Session>> GetSessionFromDB(Transfer& t,
                                                            std::string_view session_id) = 0;
  virtual Result<std::shared_ptr<Transfer>> GetTransferFromDB(std::string_view domain,
                                                              std::string_view id,
                                                              bool with_tokens) = 0;
  virtual Status GetUploadID(TransferFile& f) = 0;
  virtual Page ListActiveTransfers(std::string_view start, std::string_view domain,
                                   std::string_view user, std::string_view share,
                                   std::string_view index, std::string_view status,
                                   int64_t limit) = 0;
  virtual Page ListActiveTransfersByTagFilter(std::string_view tag_expression,
                                              std::string_view start, std::string_view domain,
                                              std::string_view user, std::string_view share,
                                              std::string_view index, std::string_view status,
                                              int64_t limit) = 0;
  virtual Page ListAllTransfers(std::string_view tags, std::string_view start,
                                std::string_view domain, std::string_view user,
                                std::string_view share, std::string_view index,
                                std::string_view status, int64_t limit) = 0;
  virtual Page ListAllTransfersWithSort(std::string_view next, bool ascending,
                                        std::string_view tags, std::string_view domain,
                                        std::string_view user, std::string_view share,
                                        std::string_view index, std::string_view status,
                                        int64_t limit) = 0;
  virtual Page ListTransferSessionFiles(std::string_view next, std::string_view domain,
                                        std::string_view transfer_id,
                                        std::string_view session_id, int64_t limit) = 0;
  virtual Page ListTransferSessions(std::string_view start, std::string_view domain,
                                    std::string_view transfer_id, TransferStatus status,
                                    int64_t limit) = 0;
  virtual Page ListTransfers(std::string_view start, std::string_view domain,
                             std::string_view user, std::string_view share,
                             std::string_view index, int64_t limit) = 0;
  virtual Page ListTransfersByTagFilter(std::string_view tag_expression, std::string_view start,
                                        std::string_view domain, std::string_view user,
                                        std::string_view share, std::string_view index,
                                        int64_t limit) = 0;
  virtual Page ListTransfersByTagFilterWithSort(std::string_view next, bool ascending,
                                                std::string_view tags, std::string_view domain,
                                                std::string_view user, std::string_view share,
                                                std::string_view index, int64_t limit) = 0;
  virtual Page ListTransfersWithSort(std::string_view next, bool ascending,
                                     std::string_view domain, std::string_view user,
                                     std::string_view share, std::string_view index,
                                     int64_t limit) = 0;
  virtual std::vector<kv::Pair> PostSessions(Transfer& t) = 0;
  virtual Status PostTransfer(Transfer& t) = 0;
  virtual Result<bool> PostUploadID(TransferFile& f) = 0;
  virtual Status PutCompletedTransfer(SyncLevel level, Transfer& t) = 0;
  virtual Status PutFiles(const std::vector<TransferFile>& files, Session& s) = 0;
  virtual Status RePostSession(Transfer& t, Session& s) = 0;
  virtual Status RePostTransfer(Transfer& t) = 0;
  virtual Result<RemotePosted> RemotePostSession(Session& s) = 0;
  virtual Status ReportFileList(Session& s) = 0;
  virtual Status RetrySession(Transfer& t, Session& s) = 0;
  virtual Status RunSession(Transfer& t, Session& s, const std::vector<bool>& flags = {}) = 0;
  virtual void StartDB() = 0;
  virtual Status UpdateSession(Transfer& t, Session& s) = 0;
  virtual Status UpdateTransferRate(Transfer& t) = 0;
};

// Answers every operation with success and stores nothing.
std::unique_ptr<OperatorI> NewDiscardDBOperatorImpl();
// The store-backed operator (its clients come from the pool).
std::unique_ptr<OperatorI> NewETCDDBOperatorImpl();

// The process's record operator: the do-nothing form until Install.
OperatorI& Operator();
// Installs the operator once, before any thread that uses it starts; a
// second call is refused and changes nothing.
Status InstallOperator(std::unique_ptr<OperatorI> op);

// Points the client pool at the store the settings name (db.endpoints,
// login, TLS, time-out, pool size), read each time a client is made.
void UseConfiguredStore();

}  // namespace brimlet::db
