/*
 * Lists, posts, re-posts, rewrites, deletes and reads whole transfers in the key-value store. A
 * listing turns its filters into a key prefix and walks it. A change updates the caller's object,
 * builds its sessions, encodes the record and then sends guards, deletes and puts as one
 * transaction, so record, index keys, sessions and events change together or not at all. The
 * sessions must be built before the record is encoded. The low-level calls also share two time
 * stamps, under one mutex, that tell when the store last failed and when it came back.
 */
#include "db/transfer_ops.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "db/event.h"
#include "db/keys.h"
#include "db/session.h"
#include "db/transfer_keys.h"
#include "db/transfer_ops_support.h"
#include "structs/encoding.h"
#include "logger/logger.h"

namespace brimlet::db {

namespace tops {

// One attempt, without retry. Failing to get a client and failing the call both count as store
// trouble; wrap_pool decides whether the first kind carries the operation's name or is passed on
// as it came.
Result<kv::MultiopResult> Txn(std::string_view op, const kv::Multiops& ops, bool wrap_pool) {
  auto c = rec::StoreClient::Take();
  if (!c.ok()) {
    NoteTrouble(c.error());
    return wrap_pool ? c.status().Wrap(op) : c.status();
  }
  auto r = (*c)->Multiop(ops);
  if (!r.ok()) {
    NoteTrouble(r.error());
    return Status{500, std::string(op) + ": " + r.error()};
  }
  // Any answer shows that the store is reachable again, which closes a period of trouble if one
  // was open.
  NoteBack();
  return std::move(*r);
}

// Looks for the signs anywhere in the text, because Txn puts the operation's name in front of the
// store's words. The match is case-sensitive, hence both spellings of some signs.
bool Transient(std::string_view error) {
  // The store's own words for an election or a lost quorum, and the
  // client's for a store it cannot reach or that did not answer in time.
  static constexpr std::string_view kSigns[] = {
      "leader changed", "request timed out", "no leader", "unhealthy cluster",
      "too many requests", "context deadline exceeded", "failed to connect",
      "connection refused", "Connection refused", "Connection reset", "Socket closed",
      "Broken pipe", "GOAWAY", "unavailable", "Unavailable"};
  for (std::string_view sign : kSigns) {
    if (error.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace tops

bool TransientStoreError(std::string_view error) { return tops::Transient(error); }

// Attempts count from 1. The pauses are 200, 400, 800, 1600 and 3200 ms, then 4000 ms where
// doubling would give 6400, which makes 10.2 s in all. The seventh failure returns false without a
// pause. The calling thread sleeps meanwhile.
bool PauseAfterStoreTrouble(int attempt, std::string_view error) {
  // About ten seconds of pauses in all: several elections of a stock
  // store, far less than a session's status time-out.
  constexpr int kAttempts = 7;
  // Comes before the attempt check so that the failure that ends the retries is noted as well.
  tops::NoteTrouble(error);
  if (attempt >= kAttempts) return false;
  logger::Get()->Warn().Err(error).Int("attempt", attempt).Msg("store write retried");
  const auto pause = std::chrono::milliseconds(200) * (1 << std::min(attempt - 1, 5));
  std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, std::chrono::seconds(4)));
  return true;
}

namespace tops {

namespace {
// Guards both time stamps below, which have to be compared and set as a pair.
std::mutex trouble_mu;
structs::Time trouble_at;
// The first answer after the last trouble: the store is back from then,
// and what could not refresh before has had no chance to since.
structs::Time back_at;
}  // namespace

// The later of the two times: with trouble at 10 and the first answer at 12 this gives 12, and new
// trouble at 20 makes it 20. Zero means there has been no trouble so far.
structs::Time LastTrouble() {
  std::lock_guard lock(trouble_mu);
  return back_at > trouble_at ? back_at : trouble_at;
}

void NoteBack() {
  std::lock_guard lock(trouble_mu);
  // Keeps the first answer after a trouble and ignores later ones: with trouble at 10 and an
  // answer at 12, one at 15 changes nothing. Without this check each successful call would push
  // the time forward.
  if (trouble_at.IsZero() || back_at > trouble_at) return;
  back_at = structs::Time::Now();
}

void NoteTrouble(std::string_view error) {
  // A refusal by a working store says nothing about its health, so it leaves the time alone.
  if (!Transient(error)) return;
  const structs::Time now = structs::Time::Now();
  std::lock_guard lock(trouble_mu);
  // The clock is read before the lock is taken, so another thread may already have stored a later
  // time; the comparison keeps this one from moving it back.
  if (now > trouble_at) trouble_at = now;
}

// Each attempt takes a client anew and sends the same operations. If an earlier attempt took
// effect but its answer was lost, the next one can fail its guard on its own writes; retried lets
// the caller tell that case from a plain conflict.
Result<kv::MultiopResult> TxnRetrying(std::string_view op, const kv::Multiops& ops,
                                      bool wrap_pool, bool* retried) {
  return db::RetryTransient([&] { return Txn(op, ops, wrap_pool); }, retried);
}

}  // namespace tops

namespace {

// Has to be the encoding used for the index keys, or a listing prefix would match nothing.
std::string B64(std::string_view s) { return structs::Base64StdEncode(s); }

Page Refused(Status s) {
  Page p;
  p.status = std::move(s);
  return p;
}

// A failed page is replaced by a new one with just the wrapped status, so entries gathered before
// the failure do not reach the caller.
Page Wrapped(Page p, std::string_view prefix) {
  if (!p.ok()) {
    Page failed;
    failed.status = p.Wrap(prefix);
    return failed;
  }
  return p;
}

// Runs a change whose failed guard means the transfer or one of its
// sessions is still in play: 400 "<op>: still active".
Status RunUnlessActive(std::string_view op, const kv::Multiops& ops) {
  Status s = rec::RunChange(op, ops, 400);
  // A 400 with an empty text is how a failed guard shows up here; a 400 that brings its own text
  // is passed on unchanged.
  if (s.code == 400 && s.error.empty()) return {400, std::string(op) + ": still active"};
  return s;
}

constexpr std::string_view kList = "list transfers";
constexpr std::string_view kListByTag = "list transfers by tag";

}  // namespace

// ---- listings -------------------------------------------------------------------

std::string listTransfersPrefix(std::string_view domain, std::string_view user,
                                std::string_view share, std::string_view index) {
  if (!user.empty()) {
    return Join("korvel/tramidx/dom/usr/res", B64(domain), B64(user), B64(share));
  }
  // The index name selects this family but is not part of the path, so an index without a share
  // walks the whole domain.
  if (!share.empty() || !index.empty()) {
    return Join("korvel/tramidx/dom/res/usr", B64(domain), B64(share));
  }
  return Join("korvel/tram/dom", B64(domain));
}

// Queued and running transfers have key families of their own, so the status becomes part of the
// path and no record has to be filtered. For "enqueued", d1 and s1 the prefix is
// "korvel/tra/dom/res/usr/que/ZDE=/czE=".
Result<std::string> listActiveTransfersPrefix(std::string_view domain, std::string_view user,
                                              std::string_view share, std::string_view status) {
  const TransferStatus st = TransferStatusFromString(status);
  if (st != TransferStatus::kEnqueued && st != TransferStatus::kRunning) {
    return Status{400, "status \"" + std::string(status) + "\" is neither enqueued nor running"};
  }
  const bool queued = st == TransferStatus::kEnqueued;
  if (!user.empty()) {
    return Join(queued ? "korvel/tra/dom/usr/res/que" : "korvel/tra/dom/usr/res/rung",
                B64(domain), B64(user), B64(share));
  }
  // Also serves a listing without user and share, since this family has one key for each active
  // transfer of the domain.
  return Join(queued ? "korvel/tra/dom/res/usr/que" : "korvel/tra/dom/res/usr/rung", B64(domain),
              B64(share));
}

Page ListTransfers(std::string_view start, std::string_view domain, std::string_view user,
                   std::string_view share, std::string_view index, int64_t limit) {
  const std::string prefix = listTransfersPrefix(domain, user, share, index);
  // The token is resolved against the prefix, so a following page must be asked for with the same
  // filters as the one that gave the token.
  return Wrapped(listEntries(StartKeyFromToken(prefix, start), prefix, limit), kList);
}

Page ListTransfersWithSort(std::string_view next, bool ascending, std::string_view domain,
                           std::string_view user, std::string_view share,
                           std::string_view index, int64_t limit) {
  const std::string prefix = listTransfersPrefix(domain, user, share, index);
  // The token of a sorted listing goes on as it is and is not turned into a start key, so the two
  // kinds of token cannot be exchanged.
  return Wrapped(listEntriesWithSort(next, ascending, prefix, limit), kList);
}

// The unnamed argument is the index, which has no effect on active listings; it is there so that
// the calls take the same arguments.
Page ListActiveTransfers(std::string_view start, std::string_view domain, std::string_view user,
                         std::string_view share, std::string_view, std::string_view status,
                         int64_t limit) {
  auto prefix = listActiveTransfersPrefix(domain, user, share, status);
  // An unsuitable status is answered here, before the store is asked.
  if (!prefix.ok()) return Refused(prefix.status().Wrap(kList));
  return Wrapped(listEntries(StartKeyFromToken(*prefix, start), *prefix, limit), kList);
}

Page ListActiveTransfersWithSort(std::string_view next, bool ascending, std::string_view domain,
                                 std::string_view user, std::string_view share,
                                 std::string_view, std::string_view status, int64_t limit) {
  auto prefix = listActiveTransfersPrefix(domain, user, share, status);
  if (!prefix.ok()) return Refused(prefix.status().Wrap(kList));
  return Wrapped(listEntriesWithSort(next, ascending, *prefix, limit), kList);
}

Page ListTransfersByTagFilter(std::string_view tag_expression, std::string_view start,
                              std::string_view domain, std::string_view user,
                              std::string_view share, std::string_view index, int64_t limit) {
  const std::string prefix = listTransfersPrefix(domain, user, share, index);
  return Wrapped(
      listEntriesByTagFilter(tag_expression, prefix, StartKeyFromToken(prefix, start), limit),
      kListByTag);
}

Page ListTransfersByTagFilterWithSort(std::string_view next, bool ascending,
                                      std::string_view tags, std::string_view domain,
                                      std::string_view user, std::string_view share,
                                      std::string_view index, int64_t limit) {
  const std::string prefix = listTransfersPrefix(domain, user, share, index);
  return Wrapped(listEntriesByTagFilterWithSort(next, ascending, tags, prefix, limit),
                 kListByTag);
}

Page ListActiveTransfersByTagFilter(std::string_view tag_expression, std::string_view start,
                                    std::string_view domain, std::string_view user,
                                    std::string_view share, std::string_view,
                                    std::string_view status, int64_t limit) {
  auto prefix = listActiveTransfersPrefix(domain, user, share, status);
  if (!prefix.ok()) return Refused(prefix.status().Wrap(kListByTag));
  return Wrapped(
      listEntriesByTagFilter(tag_expression, *prefix, StartKeyFromToken(*prefix, start), limit),
      kListByTag);
}

Page ListActiveTransfersByTagFilterWithSort(std::string_view next, bool ascending,
                                            std::string_view tags, std::string_view domain,
                                            std::string_view user, std::string_view share,
                                            std::string_view, std::string_view status,
                                            int64_t limit) {
  auto prefix = listActiveTransfersPrefix(domain, user, share, status);
  if (!prefix.ok()) return Refused(prefix.status().Wrap(kListByTag));
  return Wrapped(listEntriesByTagFilterWithSort(next, ascending, tags, *prefix, limit),
                 kListByTag);
}

// A status leads to the active families and a tag expression to the filtering walk; together they
// give the four cases. A status of "completed" therefore ends in a 400 from
// listActiveTransfersPrefix and not in a list of finished transfers.
Page ListAllTransfers(std::string_view tags, std::string_view start, std::string_view domain,
                      std::string_view user, std::string_view share, std::string_view index,
                      std::string_view status, int64_t limit) {
  if (!status.empty()) {
    if (!tags.empty()) {
      return ListActiveTransfersByTagFilter(tags, start, domain, user, share, index, status,
                                            limit);
    }
    return ListActiveTransfers(start, domain, user, share, index, status, limit);
  }
  if (!tags.empty()) return ListTransfersByTagFilter(tags, start, domain, user, share, index, limit);
  return ListTransfers(start, domain, user, share, index, limit);
}

Page ListAllTransfersWithSort(std::string_view next, bool ascending, std::string_view tags,
                              std::string_view domain, std::string_view user,
                              std::string_view share, std::string_view index,
                              std::string_view status, int64_t limit) {
  if (!status.empty()) {
    if (!tags.empty()) {
      return ListActiveTransfersByTagFilterWithSort(next, ascending, tags, domain, user, share,
                                                    index, status, limit);
    }
    return ListActiveTransfersWithSort(next, ascending, domain, user, share, index, status,
                                       limit);
  }
  if (!tags.empty()) {
    return ListTransfersByTagFilterWithSort(next, ascending, tags, domain, user, share, index,
                                            limit);
  }
  return ListTransfersWithSort(next, ascending, domain, user, share, index, limit);
}

// ---- whole transfers -----------------------------------------------------------------

Status PostTransfer(Transfer& t) {
  constexpr std::string_view kOp = "post transfer";
  const structs::Time now = structs::Time::Now();
  t.LastEnqueuedAt = now;
  t.Lastupdatedat = now;
  t.Status = TransferStatus::kEnqueued;
  // The level is made explicit before encoding, so the stored record and the keys derived from it
  // agree on it.
  if (!t.Spec->Sync.SyncMode) t.Spec->Sync.SyncMode = SyncLevel::kNone;
  // The sessions first: the stored record then names the number of
  // sessions actually posted, so a later rebuild makes as many.
  auto sessions = PostSessions(t);
  if (!sessions.ok()) return sessions.status().Wrap(kOp);
  auto json = tops::Encode(kOp, t);
  if (!json.ok()) return json.status();

  // The record key is the sole guard: if a transfer with this domain and id is stored, nothing is
  // written and the answer is 409.
  kv::Multiops ops{.not_exist = {metaKey(t)}};
  ops.then_puts = putPairs(t, TransferStatus::kEnqueued, *json);
  // Written even without tokens, so a posted transfer has a token key from the start.
  ops.then_puts.push_back(transferSecretPair(t));
  tops::Append(ops.then_puts, std::move(*sessions));
  tops::Append(ops.then_puts, tops::EventOf(t, *json, "post"));
  return rec::RunChange(kOp, ops, 409);
}

Status RePostTransfer(Transfer& t) {
  constexpr std::string_view kOp = "repost transfer";
  // Checked before the first change, so a refused caller keeps its object as it was.
  if (!t.Initiator) return {400, "not initiator"};
  const structs::Time now = structs::Time::Now();
  t.Status = TransferStatus::kEnqueued;
  t.Progress.reset();
  t.Retries += 1;
  t.Err.clear();
  t.LastEnqueuedAt = now;
  t.Lastupdatedat = now;
  auto sessions = PostSessions(t);
  if (!sessions.ok()) return sessions.status().Wrap(kOp);
  auto json = tops::Encode(kOp, t);
  if (!json.ok()) return json.status();

  kv::Multiops ops;
  // These are group keys and so cover each session of the transfer: one that is still queued or
  // running stops the re-post.
  ops.not_exist = {IdxSessionStatus(t, TransferStatus::kEnqueued),
                   IdxSessionStatus(t, TransferStatus::kRunning)};
  // The transfer must also have ended at the spec's present level. If that key is missing, the
  // caller gets the same "still active" answer.
  ops.exist_keys = IdxStatus(t, TransferStatus::kCompleted);
  ops.then_deletes = IdxStatus(t, TransferStatus::kCompleted);
  // Removes the completed keys of the last run's sessions as a group, so they do not stand beside
  // the queued ones posted below.
  ops.then_deletes.push_back(IdxSessionStatus(t, TransferStatus::kCompleted));
  // The upload-id records stay: they are how the new run finds the
  // multipart uploads the last one left, and goes on with them rather
  // than leaving them open beside new ones until the transfer is deleted.
  ops.then_deletes.push_back(IdxSessionFile(t));
  ops.then_puts = putPairs(t, TransferStatus::kEnqueued, *json);
  // Otherwise the token record of the earlier post stays in force; writing the pair regardless
  // could replace stored tokens with an empty object.
  if (t.Spec->SecretUpdated) ops.then_puts.push_back(transferSecretPair(t));
  tops::Append(ops.then_puts, tops::EventOf(t, *json, "repost"));
  tops::Append(ops.then_puts, std::move(*sessions));
  return RunUnlessActive(kOp, ops);
}

// Rebuilds the sessions from the transfer alone, without reading them. Parallel must therefore be
// the number that was posted: a larger one requires keys that do not exist, and 0 gives an empty
// result. With three sessions going from no level to the session level there are 3 required keys,
// 3 deletes and 6 pairs.
Result<CompletedSessions> putCompletedSessions(SyncLevel old_level, const Transfer& t) {
  CompletedSessions out;
  const int64_t parallel = t.Spec->Parallel;
  const SyncLevel now_level = LevelOf(t.Spec.get());
  for (int64_t i = 0; i < parallel; ++i) {
    Session s = DeduceSession(t);
    s.ID = SessionID(t.ID, i, parallel);
    s.ConcurrentIdx = i;
    auto json = tops::Encode("put transfer", s);
    if (!json.ok()) return json.status();
    // The old level is passed explicitly because the spec already carries the new one.
    std::string old_key = IdxStatus(s, TransferStatus::kCompleted, old_level);
    // Copied here before the next line moves the text away, so the two pushes cannot change
    // places.
    if (old_level != now_level) out.deletes.push_back(old_key);
    out.required.push_back(std::move(old_key));
    tops::Append(out.pairs, putPairs(s, TransferStatus::kCompleted, *json));
  }
  return out;
}

Status PutCompletedTransfer(SyncLevel old_level, Transfer& t) {
  constexpr std::string_view kOp = "put transfer";
  if (!t.Spec->Sync.SyncMode) t.Spec->Sync.SyncMode = SyncLevel::kNone;
  t.Lastupdatedat = structs::Time::Now();
  auto json = tops::Encode(kOp, t);
  if (!json.ok()) return json.status();
  auto sessions = putCompletedSessions(old_level, t);
  if (!sessions.ok()) return sessions.status();

  // A completed transfer has exactly one status key, so front() is valid for this state.
  const std::string old_key = IdxStatus(t, TransferStatus::kCompleted, old_level).front();
  std::vector<std::string> required = {old_key};
  tops::Append(required, std::move(sessions->required));

  // One condition per session: each required key is a single record.
  kv::Multiops ops;
  ops.exist_keys = std::move(required);
  // With the level unchanged the puts below overwrite the same keys, so there is nothing to take
  // away.
  if (old_level != LevelOf(t.Spec.get())) {
    ops.then_deletes = {old_key};
    tops::Append(ops.then_deletes, std::move(sessions->deletes));
  }
  ops.then_puts = putPairs(t, TransferStatus::kCompleted, *json);
  if (t.Spec->SecretUpdated) ops.then_puts.push_back(transferSecretPair(t));
  tops::Append(ops.then_puts, std::move(sessions->pairs));
  tops::Append(ops.then_puts, tops::EventOf(t, *json, "put"));
  return RunUnlessActive(kOp, ops);
}

namespace {

// A static inside a function is built at first use, so the handler can be set during start-up
// whatever the order in which other statics are built.
std::atomic<std::shared_ptr<const TransferGoneHandler>>& GoneHandler() {
  static std::atomic<std::shared_ptr<const TransferGoneHandler>> h;
  return h;
}

}  // namespace

void SetTransferGoneHandler(TransferGoneHandler handler) {
  // An empty function is stored as null, so users need to test just the pointer. A thread that
  // loaded the old handler shares its ownership and may still run it after it was replaced.
  GoneHandler().store(handler ? std::make_shared<const TransferGoneHandler>(std::move(handler))
                              : nullptr);
}

std::shared_ptr<const TransferGoneHandler> TransferGone() { return GoneHandler().load(); }

Status DeleteTransfer(Transfer& t) {
  constexpr std::string_view kOp = "delete transfer";
  kv::Multiops ops;
  // There is no guard that the transfer exists, which is why deleting an unknown one succeeds.
  ops.not_exist = {IdxSessionStatus(t, TransferStatus::kEnqueued),
                   IdxSessionStatus(t, TransferStatus::kRunning)};
  ops.then_deletes = EverythingOf(t);
  // Loaded once, so the test here and the call after the removal see the same handler even if it
  // is exchanged in between.
  auto gone = TransferGone();
  // The upload ids go with the transfer: read them while they are there.
  std::vector<TransferFile> uploads;
  if (gone) {
    // If the list cannot be read the deletion still goes on, and the handler gets an empty list.
    if (auto listed = ListUploadIDs(t.Domain, t.ID); listed.ok()) uploads = std::move(*listed);
  }
  Status s = RunUnlessActive(kOp, ops);
  // Runs after the removal has succeeded; a refused or failed delete leaves the transfer in the
  // store and its uploads untouched.
  if (s.ok() && gone) (*gone)(t, uploads);
  return s;
}

Result<std::shared_ptr<Transfer>> GetTransferFromDB(std::string_view domain, std::string_view id,
                                                    bool with_tokens) {
  // A scratch object with just domain and id, which is what the record and token keys are made of.
  Transfer keys;
  keys.Domain = std::string(domain);
  keys.ID = std::string(id);
  auto read = rec::ReadRecordAndSecret("get transfer", 500, metaKey(keys), secretKey(keys),
                                       with_tokens);
  if (!read.ok()) return read.status();
  if (!read->record) return Status{404, "no such transfer"};
  auto decoded = GetTransferFromRequestBody(*read->record);
  // The decoder is the one for request bodies, but a stored record that does not decode is no
  // mistake of the caller, so its code is replaced by 500.
  if (!decoded.ok()) return Status{500, decoded.error()};
  auto t = std::make_shared<Transfer>(std::move(*decoded));
  // Tokens live under their own key and are joined to the spec here; if none were asked for or
  // stored, the spec stays as decoded.
  if (read->secret) {
    auto tokens = SpecTokens::FromJSON(*read->secret);
    if (!tokens.ok()) return Status{500, tokens.error()};
    t->Spec->Source.Token = SecretToken(tokens->Source);
    t->Spec->Dest.Token = SecretToken(tokens->Dest);
  }
  if (t->Progress) t->Progress->ComputeProgress();
  return t;
}

}  // namespace brimlet::db
