#include "db/operator.h"

#include <atomic>
#include <mutex>

#include "config/config.h"
#include "confile/confile.h"
#include "kv/embedded.h"
#include "settings/settings.h"

namespace brimlet::db {
namespace {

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
  Result<std::shared_ptr<Session>> GetSessionFromDB(Transfer&, std::string_view) override {
    return std::shared_ptr<Session>();
  }
  Result<std::shared_ptr<Transfer>> GetTransferFromDB(std::string_view, std::string_view,
                                                      bool) override {
    return std::shared_ptr<Transfer>();
  }
  Status GetUploadID(TransferFile&) override { return {}; }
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
  Result<bool> PostUploadID(TransferFile&) override { return false; }
  Status PutCompletedTransfer(SyncLevel, Transfer&) override { return {}; }
  Status PutFiles(const std::vector<TransferFile>&, Session&) override { return {}; }
  Status RePostSession(Transfer&, Session&) override { return {}; }
  Status RePostTransfer(Transfer&) override { return {}; }
  Result<RemotePosted> RemotePostSession(Session&) override { return RemotePosted{}; }
  Status ReportFileList(Session&) override { return {}; }
  Status RetrySession(Transfer&, Session&) override { return {}; }
  Status RunSession(Transfer&, Session&, const std::vector<bool>&) override { return {}; }
  void StartDB() override {}
  Status UpdateSession(Transfer&, Session&) override { return {}; }
  Status UpdateTransferRate(Transfer&) override { return {}; }
};

// The transfer and session operations come with the transfer-record
// operations; until then the store-backed form says so rather than
// pretending to have recorded anything.
Status NotSupported() { return {501, "not supported"}; }
Page NotSupportedPage() {
  Page p;
  p.status = NotSupported();
  return p;
}

class ETCDDBOperatorImpl final : public OperatorI {
 public:
  Status AbortSession(Transfer&, Session&) override { return NotSupported(); }
  Status AbortSessions(Transfer&, const std::vector<TransferStatus>&) override {
    return NotSupported();
  }
  Status AbortTransfer(Transfer&, const std::vector<SyncLevel>&) override {
    return NotSupported();
  }
  Result<int64_t> CleanEnqueuedSession(int64_t) override {
    return Result<int64_t>(0, NotSupported());
  }
  Result<int64_t> CleanRunningSessions(KeyBatches&) override {
    return Result<int64_t>(0, NotSupported());
  }
  Result<int64_t> CleanRunningTransfers(KeyBatches&) override {
    return Result<int64_t>(0, NotSupported());
  }
  Status CompleteSession(Transfer&, Session&, const std::vector<bool>&) override {
    return NotSupported();
  }
  Status CompleteTransfer(Transfer&, const std::vector<SyncLevel>&) override {
    return NotSupported();
  }
  Status DelUploadID(const TransferFile& f) override { return db::DelUploadID(f); }
  Status Delete(Transfer&) override { return NotSupported(); }
  Result<std::shared_ptr<Session>> GetSessionFromDB(Transfer&, std::string_view) override {
    return NotSupported();
  }
  Result<std::shared_ptr<Transfer>> GetTransferFromDB(std::string_view, std::string_view,
                                                      bool) override {
    return NotSupported();
  }
  Status GetUploadID(TransferFile& f) override { return db::GetUploadID(f); }
  Page ListActiveTransfers(std::string_view, std::string_view, std::string_view,
                           std::string_view, std::string_view, std::string_view,
                           int64_t) override {
    return NotSupportedPage();
  }
  Page ListActiveTransfersByTagFilter(std::string_view, std::string_view, std::string_view,
                                      std::string_view, std::string_view, std::string_view,
                                      std::string_view, int64_t) override {
    return NotSupportedPage();
  }
  Page ListAllTransfers(std::string_view, std::string_view, std::string_view, std::string_view,
                        std::string_view, std::string_view, std::string_view,
                        int64_t) override {
    return NotSupportedPage();
  }
  Page ListAllTransfersWithSort(std::string_view, bool, std::string_view, std::string_view,
                                std::string_view, std::string_view, std::string_view,
                                std::string_view, int64_t) override {
    return NotSupportedPage();
  }
  Page ListTransferSessionFiles(std::string_view next, std::string_view domain,
                                std::string_view transfer_id, std::string_view session_id,
                                int64_t limit) override {
    return db::ListTransferSessionFiles(next, domain, transfer_id, session_id, limit);
  }
  Page ListTransferSessions(std::string_view, std::string_view, std::string_view,
                            TransferStatus, int64_t) override {
    return NotSupportedPage();
  }
  Page ListTransfers(std::string_view, std::string_view, std::string_view, std::string_view,
                     std::string_view, int64_t) override {
    return NotSupportedPage();
  }
  Page ListTransfersByTagFilter(std::string_view, std::string_view, std::string_view,
                                std::string_view, std::string_view, std::string_view,
                                int64_t) override {
    return NotSupportedPage();
  }
  Page ListTransfersByTagFilterWithSort(std::string_view, bool, std::string_view,
                                        std::string_view, std::string_view, std::string_view,
                                        std::string_view, int64_t) override {
    return NotSupportedPage();
  }
  Page ListTransfersWithSort(std::string_view, bool, std::string_view, std::string_view,
                             std::string_view, std::string_view, int64_t) override {
    return NotSupportedPage();
  }
  std::vector<kv::Pair> PostSessions(Transfer&) override { return {}; }
  Status PostTransfer(Transfer&) override { return NotSupported(); }
  Result<bool> PostUploadID(TransferFile& f) override { return db::PostUploadID(f); }
  Status PutCompletedTransfer(SyncLevel, Transfer&) override { return NotSupported(); }
  Status PutFiles(const std::vector<TransferFile>& files, Session& s) override {
    return db::PutFiles(files, s);
  }
  Status RePostSession(Transfer&, Session&) override { return NotSupported(); }
  Status RePostTransfer(Transfer&) override { return NotSupported(); }
  Result<RemotePosted> RemotePostSession(Session&) override { return NotSupported(); }
  Status ReportFileList(Session&) override { return NotSupported(); }
  Status RetrySession(Transfer&, Session&) override { return NotSupported(); }
  Status RunSession(Transfer&, Session&, const std::vector<bool>&) override {
    return NotSupported();
  }
  void StartDB() override { kv::StartDB(EmbeddedSettingsFromConfig()); }
  Status UpdateSession(Transfer&, Session&) override { return NotSupported(); }
  Status UpdateTransferRate(Transfer&) override { return NotSupported(); }

 private:
  static kv::EmbeddedSettings EmbeddedSettingsFromConfig() {
    kv::EmbeddedSettings s;
    s.home = confile::Current()->KorvelHome;
    s.dir = settings::GetString("DBDir");
    s.log_level = settings::String(
        settings::GetValue<settings::DBLogLevel>("DBLogLevel").value_or(settings::DBLogLevel::Error));
    if (auto e = settings::GetValue<std::vector<std::string>>("DBEndpoints")) s.endpoints = *e;
    s.timeout = settings::GetMinDuration("DBTimeout").Chrono();
    s.auto_compaction_mode = settings::GetString("DBAutoCompactionMode");
    s.auto_compaction_retention = settings::GetString("DBAutoCompactionRetention");
    s.cert_path = settings::GetString("DBCertPath");
    s.key_path = settings::GetString("DBKeyPath");
    s.ca_path = settings::GetString("DBCAPath");
    return s;
  }
};

std::atomic<OperatorI*>& Slot() {
  // The do-nothing form lives for the process: a reader may still hold it
  // after the store-backed one is installed.
  static DiscardDBOperatorImpl discard;
  static std::atomic<OperatorI*> slot{&discard};
  return slot;
}

}  // namespace

std::unique_ptr<OperatorI> NewDiscardDBOperatorImpl() {
  return std::make_unique<DiscardDBOperatorImpl>();
}
std::unique_ptr<OperatorI> NewETCDDBOperatorImpl() {
  return std::make_unique<ETCDDBOperatorImpl>();
}

OperatorI& Operator() { return *Slot().load(std::memory_order_acquire); }

Status InstallOperator(std::unique_ptr<OperatorI> op) {
  static std::once_flag once;
  bool installed = false;
  std::call_once(once, [&] {
    Slot().store(op.release(), std::memory_order_release);
    installed = true;
  });
  if (!installed) return Status{409, "record operator already installed"};
  return {};
}

void UseConfiguredStore() {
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
    c.passphrase = config::Process().GetString("db_passphrase");
    return c;
  });
}

}  // namespace brimlet::db
