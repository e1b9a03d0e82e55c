// The life of transfers and sessions in the store: listings, posting,
// claiming, progress, completion and abort, retry and re-post, the served
// side's records, file reports and clean-ups. The store-backed record
// operator (db/operator.h) answers with these; each change is one
// conditional transaction, so any number of nodes may call them at once.
//
//   if (Status s = PostTransfer(t); s.code == 409) ...   // the id is taken
//   Status claim = RunSession(t, s);                     // 200: this node runs it
//
// Every operation first changes the caller's objects (status, times,
// progress, error) and then runs its transaction; the objects keep those
// changes whatever the outcome. Tokens are written only under the token
// key, never into a record, a reply or a log record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// Whether a store error is a passing one (an election, a lost quorum, a
// store that did not answer in time) rather than a refusal: the same
// request may work a little later.
bool TransientStoreError(std::string_view error);

// The call again while the store fails it transiently, with the bounded
// back-off of the store's writes (about ten seconds in all), for reads and
// writes that a run cannot do without: an election fails them for a
// moment only. The last answer; *retried: whether it was not the first.
bool PauseAfterStoreTrouble(int attempt, std::string_view error);
template <class F>
auto RetryTransient(F&& call, bool* retried = nullptr) -> decltype(call()) {
  if (retried) *retried = false;
  for (int attempt = 1;; ++attempt) {
    auto r = call();
    if (r.ok() || !TransientStoreError(r.error()) || !PauseAfterStoreTrouble(attempt, r.error())) {
      return r;
    }
    if (retried) *retried = true;
  }
}

// ---- listings -------------------------------------------------------------------
//
// An empty text means the argument is not given; `start` is a decoded next
// token of a key-order page, `next` the token of a creation-order page.

Page ListAllTransfers(std::string_view tags, std::string_view start, std::string_view domain,
                      std::string_view user, std::string_view share, std::string_view index,
                      std::string_view status, int64_t limit);
Page ListAllTransfersWithSort(std::string_view next, bool ascending, std::string_view tags,
                              std::string_view domain, std::string_view user,
                              std::string_view share, std::string_view index,
                              std::string_view status, int64_t limit);
Page ListTransfers(std::string_view start, std::string_view domain, std::string_view user,
                   std::string_view share, std::string_view index, int64_t limit);
Page ListTransfersWithSort(std::string_view next, bool ascending, std::string_view domain,
                           std::string_view user, std::string_view share,
                           std::string_view index, int64_t limit);
Page ListActiveTransfers(std::string_view start, std::string_view domain, std::string_view user,
                         std::string_view share, std::string_view index,
                         std::string_view status, int64_t limit);
Page ListActiveTransfersWithSort(std::string_view next, bool ascending, std::string_view domain,
                                 std::string_view user, std::string_view share,
                                 std::string_view index, std::string_view status,
                                 int64_t limit);
Page ListTransfersByTagFilter(std::string_view tag_expression, std::string_view start,
                              std::string_view domain, std::string_view user,
                              std::string_view share, std::string_view index, int64_t limit);
Page ListTransfersByTagFilterWithSort(std::string_view next, bool ascending,
                                      std::string_view tags, std::string_view domain,
                                      std::string_view user, std::string_view share,
                                      std::string_view index, int64_t limit);
Page ListActiveTransfersByTagFilter(std::string_view tag_expression, std::string_view start,
                                    std::string_view domain, std::string_view user,
                                    std::string_view share, std::string_view index,
                                    std::string_view status, int64_t limit);
Page ListActiveTransfersByTagFilterWithSort(std::string_view next, bool ascending,
                                            std::string_view tags, std::string_view domain,
                                            std::string_view user, std::string_view share,
                                            std::string_view index, std::string_view status,
                                            int64_t limit);

// The key prefix a listing walks; the active form refuses any status but
// "enqueued" and "running" with 400.
std::string listTransfersPrefix(std::string_view domain, std::string_view user,
                                std::string_view share, std::string_view index);
Result<std::string> listActiveTransfersPrefix(std::string_view domain, std::string_view user,
                                              std::string_view share, std::string_view status);

// ---- whole transfers -----------------------------------------------------------------

// 200, 409 (the id is taken), 500.
Status PostTransfer(Transfer& t);
// 200, 400 "not initiator" / "repost transfer: still active", 500.
Status RePostTransfer(Transfer& t);
// Rewrites a finished transfer and its sessions at the spec's level,
// moving them from old_level. 200, 400 "put transfer: still active", 500.
Status PutCompletedTransfer(SyncLevel old_level, Transfer& t);
// Removes the transfer and everything of it and its sessions. 200 (also
// when nothing is stored), 400 "delete transfer: still active", 500.
// Once removed, the transfer is handed to the gone handler.
Status DeleteTransfer(Transfer& t);

// A transfer removed from the store for good (deleted, or by retention)
// can leave what no record names any more: the unfinished multipart
// uploads whose ids were stored under it, and partial files on the node
// that wrote them. The node that removed the transfer hands it, with the
// upload-id records read just before the removal, to this handler, on
// the remover's thread. None is installed until the daemon's REST service
// installs one; a null handler removes it.
using TransferGoneHandler =
    std::function<void(const Transfer& t, const std::vector<TransferFile>& uploads)>;
void SetTransferGoneHandler(TransferGoneHandler handler);
// The installed handler, or null.
std::shared_ptr<const TransferGoneHandler> TransferGone();
// 200, 404 "no such transfer", 500.
Result<std::shared_ptr<Transfer>> GetTransferFromDB(std::string_view domain, std::string_view id,
                                                    bool with_tokens);

struct CompletedSessions {
  std::vector<std::string> required;  // each rebuilt session's completed key at the old level
  std::vector<std::string> deletes;   // the same keys when the level changes
  std::vector<kv::Pair> pairs;        // the rebuilt sessions' completed pairs
};
Result<CompletedSessions> putCompletedSessions(SyncLevel old_level, const Transfer& t);

// ---- posting and claiming ------------------------------------------------------------------

// The most sessions one transfer may have: far beyond any node's session
// limit; a larger count would only exhaust memory building its one
// transaction.
inline constexpr int64_t kMaxParallelSessions = 10000;

// A new session record of the transfer: no id, index or enqueue time.
Session DeduceSession(const Transfer& t);
// The transfer record as a session knows it: id, the session's spec
// object, domain, tags, creator, authoriser, creation and last update;
// every other field empty.
Transfer TransferOfSession(const Session& s);
// The pairs that post the transfer's sessions (record pairs and "post"
// event of each, in index order); raises a parallel count below 1 to 1.
Result<std::vector<kv::Pair>> PostSessions(Transfer& t);
// Claims a queued session: 200 for exactly one caller, 409 for the others
// and for a session object that is not queued (unless forced), 500.
Status RunSession(Transfer& t, Session& s, bool force = false);

// ---- progress and rate ---------------------------------------------------------------------

// Stores progress and reads back the stored transfer status and rate into
// the objects. 200 (with a decoding error of the stored transfer, if any),
// 500.
Status UpdateSession(Transfer& t, Session& s);
// 200, 404, 500.
Status UpdateTransferRate(Transfer& t);

// ---- completion and abort ---------------------------------------------------------------------

// Without force the session must not be completed yet (409); with
// only_queued it must also still wait in the queue, unclaimed (409).
Status CompleteSession(Transfer& t, Session& s, bool force = false, bool only_queued = false);
Status AbortSession(Transfer& t, Session& s);
Status CompleteTransfer(Transfer& t, std::optional<SyncLevel> level = std::nullopt);
Status AbortTransfer(Transfer& t, std::optional<SyncLevel> level = std::nullopt);
Status AbortSessions(Transfer& t, const std::vector<TransferStatus>& statuses);
Status abortSessions(Transfer& t, std::vector<Session>& sessions);
Status completeInactiveTransfer(Transfer& t);
// Folds every session record of the transfer into the caller's object.
Status AggTransferProgress(Transfer& t);
// Ends a transfer whose sessions all ended without a completion to end
// it (the reaper timed out the last of them), as that completion would
// have: aggregated, moved to the completed family. Nothing happens while a
// session is still queued or running, or once the transfer ended; `now`
// is its last update. 200, 500.
Status CompleteReapedTransfer(std::string_view domain, std::string_view transfer_id,
                              const structs::Time& now);

// ---- retry, re-post and served sessions ------------------------------------------------------

// Answers at once; after the retry delay the session goes back to the
// queue, unless it stopped running meanwhile.
Status RetrySession(Transfer& t, Session& s);
// Waits until every retry whose time has come by now has run (tests).
void DrainRetries();
Status RePostSession(Transfer& t, Session& s);
Result<std::shared_ptr<Session>> GetSessionFromDB(const Transfer& t, std::string_view session_id);
Page ListTransferSessions(std::string_view start, std::string_view domain,
                          std::string_view transfer_id, TransferStatus status, int64_t limit);
struct RemotePostedRecords {
  bool New = false;
  std::shared_ptr<Transfer> T;
};
Result<RemotePostedRecords> RemotePostSession(Session& s);

// ---- file reports and clean-ups --------------------------------------------------------------

using PutFilesFn = std::function<Status(const std::vector<TransferFile>&, Session&)>;
// Drains the session's finished-file list until it is closed, storing the
// records in batches of 51 through put when the spec's report_file is set.
// A failed batch is logged once and draining goes on; the answer is then
// the first failure.
Status ReportFileList(Session& s, const PutFilesFn& put);

using CleanKeyBatches = structs::BlockingList<std::vector<std::string>>;
// Removes the queued keys of idle queued sessions (modified at or before
// revision, when it is above 0); the number of keys deleted.
Result<int64_t> CleanEnqueuedSession(int64_t revision);
// Completes idle running sessions named by the key batches.
Result<int64_t> CleanRunningSessions(CleanKeyBatches& batches);
Result<int64_t> CleanRunningTransfers(CleanKeyBatches& batches);

}  // namespace brimlet::db
