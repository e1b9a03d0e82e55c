/*
 * Routes record operations on transfers, sessions and upload ids through one process-wide object
 * that has two forms. One ignores its arguments and answers success with empty results; the other
 * forwards to the free functions in db, adapting arguments or results where the signatures differ.
 * An atomic slot starts at the first form, Operator() reads that slot on each call, and
 * InstallOperator replaces its content a single time. UseConfiguredStore stands apart from the
 * slot: it registers the function that supplies the client pool's connection settings, and
 * installing an operator does not call it.
 */
#include "db/operator.h"

#include <optional>

#include "db/session.h"
#include "db/transfer_ops.h"

#include <atomic>
#include <mutex>

#include "config/config.h"
#include "confile/confile.h"
#include "kv/embedded.h"
#include "settings/settings.h"

namespace brimlet::db {
namespace {

// Each override leaves its arguments untouched and returns at once, so code can call the operator
// without first asking whether a store is in use. Success from this form therefore says nothing
// about a record having been written or found.
class DiscardDBOperatorImpl final : public OperatorI {
 public:
  Status AbortSession(Transfer&, Session&) override { return {}; }
  Status AbortSessions(Transfer&, const std::vector<TransferStatus>&) override { return {}; }
  Status AbortTransfer(Transfer&, const std::vector<SyncLevel>&) override { return {}; }
  Result<int64_t> CleanEnqueuedSession(int64_t) override { return int64_t{0}; }
  Result<int64_t> CleanRunningSessions(KeyBatches&) override { return int64_t{0}; }
  Result<int64_t> CleanRunningTransfers(KeyBatches&) override { return int64_t{0}; }
  Status CompleteSession(Transfer&, Session&, const std::vector<bool>&) override { return {}; }
  Status CompleteTransfer(Transfer&, const std::vector<SyncLevel>&) override { return {}; }
  Status DelUploadID(const TransferFile&) override { return {}; }
  Status Delete(Transfer&) override { return {}; }
  // Success with a null pointer, not an error status. A caller that goes through the operator has
  // to test the pointer as well as the status before it uses the session; GetTransferFromDB below
  // answers the same way.
  Result<std::shared_ptr<Session>> GetSessionFromDB(Transfer&, std::string_view) override {
    return std::shared_ptr<Session>();
  }
  Result<std::shared_ptr<Transfer>> GetTransferFromDB(std::string_view, std::string_view,
                                                      bool) override {
    return std::shared_ptr<Transfer>();
  }
  // The file comes back as it was passed in, so success here does not mean that an upload id was
  // found.
  Status GetUploadID(TransferFile&) override { return {}; }
  // This and the other listings return a default Page whatever the filter or limit: ok, a count of
  // 0 and an empty body, so a caller sees an ordinary listing without entries.
  Page ListActiveTransfers(std::string_view, std::string_view, std::string_view,
                           std::string_view, std::string_view, std::string_view,
                           int64_t) override {
    return {};
  }
  Page ListActiveTransfersByTagFilter(std::string_view, std::string_view, std::string_view,
                                      std::string_view, std::string_view, std::string_view,
                                      std::string_view, int64_t) override {
    return {};
  }
  Page ListAllTransfers(std::string_view, std::string_view, std::string_view, std::string_view,
                        std::string_view, std::string_view, std::string_view,
                        int64_t) override {
    return {};
  }
  Page ListAllTransfersWithSort(std::string_view, bool, std::string_view, std::string_view,
                                std::string_view, std::string_view, std::string_view,
                                std::string_view, int64_t) override {
    return {};
  }
  Page ListTransferSessionFiles(std::string_view, std::string_view, std::string_view,
                                std::string_view, int64_t) override {
    return {};
  }
  Page ListTransferSessions(std::string_view, std::string_view, std::string_view,
                            TransferStatus, int64_t) override {
    return {};
  }
  Page ListTransfers(std::string_view, std::string_view, std::string_view, std::string_view,
                     std::string_view, int64_t) override {
    return {};
  }
  Page ListTransfersByTagFilter(std::string_view, std::string_view, std::string_view,
                                std::string_view, std::string_view, std::string_view,
                                int64_t) override {
    return {};
  }
  Page ListTransfersByTagFilterWithSort(std::string_view, bool, std::string_view,
                                        std::string_view, std::string_view, std::string_view,
                                        std::string_view, int64_t) override {
    return {};
  }
  Page ListTransfersWithSort(std::string_view, bool, std::string_view, std::string_view,
                             std::string_view, std::string_view, int64_t) override {
    return {};
  }
  std::vector<kv::Pair> PostSessions(Transfer&) override { return {}; }
  Status PostTransfer(Transfer&) override { return {}; }
  // False with a success status; the file is not changed.
  Result<bool> PostUploadID(TransferFile&) override { return false; }
  Status PutCompletedTransfer(SyncLevel, Transfer&) override { return {}; }
  Status PutFiles(const std::vector<TransferFile>&, Session&) override { return {}; }
  Status RePostSession(Transfer&, Session&) override { return {}; }
  Status RePostTransfer(Transfer&) override { return {}; }
  // The default value has New false and T null, so T must be tested before use even though the
  // status is a success.
  Result<RemotePosted> RemotePostSession(Session&) override { return RemotePosted{}; }
  Status ReportFileList(Session&) override { return {}; }
  Status RetrySession(Transfer&, Session&) override { return {}; }
  Status RunSession(Transfer&, Session&, const std::vector<bool>&) override { return {}; }
  // With this form in the slot, a start request launches no embedded store and reads no settings.
  void StartDB() override {}
  Status UpdateSession(Transfer&, Session&) override { return {}; }
  Status UpdateTransferRate(Transfer&) override { return {}; }
};

// Holds no state of its own, so one instance can stand in for the whole process. The db:: prefix
// on the calls matters: inside the class a bare AbortSession would name the member, and the method
// would call itself instead of the free function.
class ETCDDBOperatorImpl final : public OperatorI {
 public:
  Status AbortSession(Transfer& t, Session& s) override { return db::AbortSession(t, s); }
  Status AbortSessions(Transfer& t, const std::vector<TransferStatus>& states) override {
    return db::AbortSessions(t, states);
  }
  // An empty list reaches the db function as "no level given", which stays distinct from an
  // explicit SyncLevel::kNone. The default argument is declared on OperatorI alone, so the list
  // can be left out only when calling through the base type.
  Status AbortTransfer(Transfer& t, const std::vector<SyncLevel>& levels) override {
    return db::AbortTransfer(t, FirstLevel(levels));
  }
  Result<int64_t> CleanEnqueuedSession(int64_t revision) override {
    return db::CleanEnqueuedSession(revision);
  }
  Result<int64_t> CleanRunningSessions(KeyBatches& batches) override {
    return db::CleanRunningSessions(batches);
  }
  Result<int64_t> CleanRunningTransfers(KeyBatches& batches) override {
    return db::CleanRunningTransfers(batches);
  }
  // The one method here that reads a second flag. The size test comes first because indexing past
  // the end of a vector is undefined. Examples: {} gives false, false; {true} gives true, false;
  // {false, true} gives false, true.
  Status CompleteSession(Transfer& t, Session& s, const std::vector<bool>& flags) override {
    return db::CompleteSession(t, s, FirstFlag(flags), flags.size() > 1 && flags[1]);
  }
  Status CompleteTransfer(Transfer& t, const std::vector<SyncLevel>& levels) override {
    return db::CompleteTransfer(t, FirstLevel(levels));
  }
  Status DelUploadID(const TransferFile& f) override { return db::DelUploadID(f); }
  Status Delete(Transfer& t) override { return db::DeleteTransfer(t); }
  Result<std::shared_ptr<Session>> GetSessionFromDB(Transfer& t,
                                                    std::string_view session_id) override {
    return db::GetSessionFromDB(t, session_id);
  }
  Result<std::shared_ptr<Transfer>> GetTransferFromDB(std::string_view domain,
                                                      std::string_view id,
                                                      bool with_tokens) override {
    return db::GetTransferFromDB(domain, id, with_tokens);
  }
  Status GetUploadID(TransferFile& f) override { return db::GetUploadID(f); }
  // The listings take long runs of string_view arguments, so two swapped ones still compile. The
  // order is not the same throughout: here start comes first, the tag filter forms put the tags or
  // tag expression before start, and the sorted forms begin with next and ascending, followed by
  // the tags if they take any. Check the order against the db function when changing one.
  Page ListActiveTransfers(std::string_view start, std::string_view domain,
                           std::string_view user, std::string_view share,
                           std::string_view index, std::string_view status,
                           int64_t limit) override {
    return db::ListActiveTransfers(start, domain, user, share, index, status, limit);
  }
  Page ListActiveTransfersByTagFilter(std::string_view tag_expression, std::string_view start,
                                      std::string_view domain, std::string_view user,
                                      std::string_view share, std::string_view index,
                                      std::string_view status, int64_t limit) override {
    return db::ListActiveTransfersByTagFilter(tag_expression, start, domain, user, share, index,
                                              status, limit);
  }
  Page ListAllTransfers(std::string_view tags, std::string_view start, std::string_view domain,
                        std::string_view user, std::string_view share, std::string_view index,
                        std::string_view status, int64_t limit) override {
    return db::ListAllTransfers(tags, start, domain, user, share, index, status, limit);
  }
  Page ListAllTransfersWithSort(std::string_view next, bool ascending, std::string_view tags,
                                std::string_view domain, std::string_view user,
                                std::string_view share, std::string_view index,
                                std::string_view status, int64_t limit) override {
    return db::ListAllTransfersWithSort(next, ascending, tags, domain, user, share, index,
                                        status, limit);
  }
  Page ListTransferSessionFiles(std::string_view next, std::string_view domain,
                                std::string_view transfer_id, std::string_view session_id,
                                int64_t limit) override {
    return db::ListTransferSessionFiles(next, domain, transfer_id, session_id, limit);
  }
  Page ListTransferSessions(std::string_view start, std::string_view domain,
                            std::string_view transfer_id, TransferStatus status,
                            int64_t limit) override {
    return db::ListTransferSessions(start, domain, transfer_id, status, limit);
  }
  Page ListTransfers(std::string_view start, std::string_view domain, std::string_view user,
                     std::string_view share, std::string_view index, int64_t limit) override {
    return db::ListTransfers(start, domain, user, share, index, limit);
  }
  Page ListTransfersByTagFilter(std::string_view tag_expression, std::string_view start,
                                std::string_view domain, std::string_view user,
                                std::string_view share, std::string_view index,
                                int64_t limit) override {
    return db::ListTransfersByTagFilter(tag_expression, start, domain, user, share, index, limit);
  }
  Page ListTransfersByTagFilterWithSort(std::string_view next, bool ascending,
                                        std::string_view tags, std::string_view domain,
                                        std::string_view user, std::string_view share,
                                        std::string_view index, int64_t limit) override {
    return db::ListTransfersByTagFilterWithSort(next, ascending, tags, domain, user, share,
                                                index, limit);
  }
  Page ListTransfersWithSort(std::string_view next, bool ascending, std::string_view domain,
                             std::string_view user, std::string_view share,
                             std::string_view index, int64_t limit) override {
    return db::ListTransfersWithSort(next, ascending, domain, user, share, index, limit);
  }
  // The return type has no place for a status, so a failed post comes back as an empty list, the
  // same answer as a post that yields no pairs.
  std::vector<kv::Pair> PostSessions(Transfer& t) override {
    auto pairs = db::PostSessions(t);
    if (!pairs.ok()) return {};
    // Moves the vector out of the local result, which is about to be destroyed, instead of copying
    // the pairs.
    return std::move(*pairs);
  }
  Status PostTransfer(Transfer& t) override { return db::PostTransfer(t); }
  Result<bool> PostUploadID(TransferFile& f) override { return db::PostUploadID(f); }
  Status PutCompletedTransfer(SyncLevel level, Transfer& t) override {
    return db::PutCompletedTransfer(level, t);
  }
  Status PutFiles(const std::vector<TransferFile>& files, Session& s) override {
    return db::PutFiles(files, s);
  }
  Status RePostSession(Transfer& t, Session& s) override { return db::RePostSession(t, s); }
  Status RePostTransfer(Transfer& t) override { return db::RePostTransfer(t); }
  // Repacks the db function's result into the interface's own RemotePosted. The status is passed
  // on unchanged next to the value, so a failing status can still arrive with a record.
  Result<RemotePosted> RemotePostSession(Session& s) override {
    auto r = db::RemotePostSession(s);
    RemotePosted out;
    // The result may hold no value, and dereferencing it then would be invalid. In that case out
    // keeps its defaults, New false and T null, and only the status tells what happened.
    if (r.has_value()) out = RemotePosted{r->New, r->T};
    return Result<RemotePosted>(std::move(out), r.status());
  }
  // The db function is handed a callback for storing files, which leads back to this object's
  // PutFiles. The lambda captures this, so the operator has to outlive any use of the callback.
  Status ReportFileList(Session& s) override {
    return db::ReportFileList(
        s, [this](const std::vector<TransferFile>& files, Session& of) { return PutFiles(files, of); });
  }
  Status RetrySession(Transfer& t, Session& s) override { return db::RetrySession(t, s); }
  // Only the first flag is passed on: {true, false} and {true} both give true, while an empty list
  // gives false.
  Status RunSession(Transfer& t, Session& s, const std::vector<bool>& flags) override {
    return db::RunSession(t, s, FirstFlag(flags));
  }
  void StartDB() override { kv::StartDB(EmbeddedSettingsFromConfig()); }
  Status UpdateSession(Transfer& t, Session& s) override { return db::UpdateSession(t, s); }
  Status UpdateTransferRate(Transfer& t) override { return db::UpdateTransferRate(t); }

 private:
  // Of the optional trailing lists only the first element counts.
  static bool FirstFlag(const std::vector<bool>& flags) { return !flags.empty() && flags[0]; }
  // Nullopt stands for an empty list, so the db function can tell "not given" from a real level.
  // For {kTransfer, kNone} the result is kTransfer and the rest is ignored.
  static std::optional<SyncLevel> FirstLevel(const std::vector<SyncLevel>& levels) {
    if (levels.empty()) return std::nullopt;
    return levels.front();
  }

  // Collects the embedded store's settings afresh on each StartDB call, so values set before that
  // call are seen. The home directory comes from the current configuration file, the rest from the
  // settings.
  static kv::EmbeddedSettings EmbeddedSettingsFromConfig() {
    kv::EmbeddedSettings s;
    s.home = confile::Current()->KorvelHome;
    s.dir = settings::GetString("DBDir");
    // The fallback to Error is applied to the enum before it is turned into text, so the store
    // gets a level name even when none is set.
    s.log_level = settings::String(
        settings::GetValue<settings::DBLogLevel>("DBLogLevel").value_or(settings::DBLogLevel::Error));
    // Endpoints are replaced only if the setting has a value; otherwise the default of
    // EmbeddedSettings stays.
    if (auto e = settings::GetValue<std::vector<std::string>>("DBEndpoints")) s.endpoints = *e;
    s.timeout = settings::GetMinDuration("DBTimeout").Chrono();
    s.auto_compaction_mode = settings::GetString("DBAutoCompactionMode");
    s.auto_compaction_retention = settings::GetString("DBAutoCompactionRetention");
    // These three TLS paths, like the endpoints and time-out above, are read from the same setting
    // names that UseConfiguredStore uses for clients, so a change to one of them affects both
    // sides.
    s.cert_path = settings::GetString("DBCertPath");
    s.key_path = settings::GetString("DBKeyPath");
    s.ca_path = settings::GetString("DBCAPath");
    return s;
  }
};

// Function-local statics are built on first use, once even if threads race, so the slot is ready
// whenever it is first asked for. The discard object is declared first because the slot's initial
// value is its address.
std::atomic<OperatorI*>& Slot() {
  // The do-nothing form lives for the process: a reader may still hold it
  // after the store-backed one is installed.
  static DiscardDBOperatorImpl discard;
  static std::atomic<OperatorI*> slot{&discard};
  return slot;
}

}  // namespace

// The classes are local to this source file, so these two factories are how other code obtains an
// instance. The object made here is separate from the one the slot starts with.
std::unique_ptr<OperatorI> NewDiscardDBOperatorImpl() {
  return std::make_unique<DiscardDBOperatorImpl>();
}
std::unique_ptr<OperatorI> NewETCDDBOperatorImpl() {
  return std::make_unique<ETCDDBOperatorImpl>();
}

// The acquire load pairs with the release store in InstallOperator: a thread that sees the new
// pointer also sees the object fully built. The pointer is not tested, so the slot must never hold
// null.
OperatorI& Operator() { return *Slot().load(std::memory_order_acquire); }

// The operator passed in must not be null, since Operator() dereferences the slot unchecked. Once
// stored, it is not deleted here, which keeps references handed out by Operator() valid.
Status InstallOperator(std::unique_ptr<OperatorI> op) {
  static std::once_flag once;
  bool installed = false;
  // Only the first call runs the lambda; a concurrent one waits for it to finish. The local
  // installed flag then tells them apart: it stays false for a later caller, who gets 409, and
  // because release() was not reached, the refused operator is destroyed with its unique_ptr.
  std::call_once(once, [&] {
    Slot().store(op.release(), std::memory_order_release);
    installed = true;
  });
  if (!installed) return Status{409, "record operator already installed"};
  return {};
}

void UseConfiguredStore() {
  // The lambda captures nothing and reads each setting when it runs, so it stays valid after this
  // function returns and does not freeze the values of this moment.
  kv::SetConnectionSettingsSource([] {
    kv::ConnectionSettings c;
    c.connection_pool_size = settings::GetMinInt64("DBConnectionPoolSize");
    c.timeout = settings::GetMinDuration("DBTimeout").Chrono();
    if (auto e = settings::GetValue<std::vector<std::string>>("DBEndpoints")) c.endpoints = *e;
    c.username = settings::GetString("DBUsername");
    c.password = settings::GetString("DBPassword");
    c.ca_path = settings::GetString("DBCAPath");
    c.cert_path = settings::GetString("DBCertPath");
    c.key_path = settings::GetString("DBKeyPath");
    c.insecure = settings::GetBool("DBInsecure");
    // Unlike the fields above, the passphrase is taken from the process configuration, not from
    // the settings.
    c.passphrase = config::Process().GetString("db_passphrase");
    return c;
  });
}

}  // namespace brimlet::db
