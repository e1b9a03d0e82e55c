// The records-store client: the KVI interface over the store's v3 API, its
// one implementation EtcdClient, the process-wide client pool and the
// cluster id.
//
//   auto c = kv::Store();                 // take or make a client
//   if (!c.ok()) return {500, c.error()};
//   auto r = (*c)->Multiop({.not_exist = {key}, .then_puts = {{key, val}}});
//   kv::PushKV(std::move(*c));            // give it back on every way out
//
// Every failure of a KVI operation is an error only: the path error
// "db : <cause>" in Status::error (its code is 500 and means nothing; record
// operations choose their own code). A failed operation still carries a
// value: zero counts, not succeeded, an empty iterator.
//
// gRPC stays out of this header; RawCLI hands out the channel by pointer to
// a forward-declared type.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "structs/status.h"

namespace grpc {
class Channel;
}

namespace brimlet::kv {

// One key and the value to write.
struct Pair {
  std::string Key;
  std::string Val;
};

// A key and the version it must have (writes since creation; 0: absent).
struct VerPair {
  std::string Key;
  int64_t Ver = 0;
};

// A key and the store revision it was last written at (0: absent).
struct RevPair {
  std::string Key;
  int64_t Rev = 0;
};

// One entry of a read, as the iterator hands it to its callback.
struct KVEntry {
  int64_t count = 0;  // keys the read matched in all, before any limit
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t fifth = 0;  // version, modification or create revision (by call)
  int64_t lease = 0;
};

// Walks the results of one read call; keeps them, so it can walk again. A
// default-made iterator (the missing iterator of a failed call) walks
// nothing.
class KVIterator {
 public:
  // A non-empty returned text stops the walk at once (it is not passed on).
  using Callback = std::function<std::string(
      int64_t count, std::string_view key, std::string_view value,
      int64_t create_revision, int64_t fifth, int64_t lease)>;

  KVIterator() = default;
  explicit KVIterator(std::shared_ptr<const std::vector<KVEntry>> entries)
      : entries_(std::move(entries)) {}

  void operator()(const Callback& cb) const;
  // Whether the call produced results (false for a failed call).
  explicit operator bool() const { return entries_ != nullptr; }
  size_t size() const { return entries_ ? entries_->size() : 0; }
  const std::vector<KVEntry>& entries() const;

 private:
  std::shared_ptr<const std::vector<KVEntry>> entries_;
};

// The base context of a client's operations: a stop request cancels the
// operation in flight, and an operation's deadline is the earlier of its
// own time-out and this deadline. The default never ends.
struct Context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::time_point::max();
};

// The ten lists of Multiop, in their order, and four more of exact keys.
// Get-op texts: a key, optionally "?" and a query of limit, serializable,
// countonly, keyonly, lastKey, firstKey. Keys in conditions, deletions and
// reads stand for their subtree (the key and every key beginning with the
// key and "/"), except in the lists after the ten.
struct Multiops {
  std::vector<std::string> not_exist{};     // 1. subtree holds no key
  std::vector<std::string> exist{};         // 2. subtree holds a key
  std::vector<VerPair> versions{};          // 3. the key itself has Ver
  std::vector<std::string> reads{};         // 4. both branches, before changes
  std::vector<std::string> then_deletes{};  // 5.
  std::vector<std::string> else_deletes{};  // 6.
  std::vector<Pair> then_puts{};            // 7.
  std::vector<Pair> else_puts{};            // 8.
  std::vector<std::string> then_reads{};    // 9. after the branch's changes
  std::vector<std::string> else_reads{};    // 10.
  // 11. the key itself exists (its subtree is not consulted). One flat
  // condition each, so a batch may hold many, where exist nests a
  // transaction per key.
  std::vector<std::string> exist_keys{};
  // 12. the key itself is absent, and 13. the key itself deleted when the
  // conditions hold: for keys that name one record, below which nothing is
  // ever stored, where a subtree would cost the store a range scan more.
  std::vector<std::string> absent_keys{};
  std::vector<std::string> then_delete_keys{};
  // 14. the key itself was last written at Rev: a writer that knows the
  // revision of its own last write learns in the same transaction whether
  // anyone wrote the key since.
  std::vector<RevPair> mod_revisions{};
};

struct MultiopResult {
  bool succeeded = false;  // every condition held
  int64_t deleted = 0;     // keys deleted by the branch that ran
  KVIterator iter;         // every read of that branch, in branch order
  // The store's revision after the transaction: when the branch wrote,
  // the revision of its writes (the mod revision of every key it put).
  int64_t revision = 0;
};

// A folder read: the keys the range matched in all, whether more remain
// beyond the limit, the entries, and the store revision the read saw (pass
// it to GetPrefixFromAt to read further pages of the same moment, and watch
// from one past it to miss nothing written after).
struct PrefixPage {
  int64_t count = 0;
  bool more = false;
  KVIterator iter;
  int64_t revision = 0;
};

struct IfExistPage {
  bool succeeded = false;
  int64_t count = 0;
  bool more = false;
  KVIterator iter;
};

struct Versioned {
  std::string value;
  int64_t mod_revision = 0;  // 0 when the key is absent
};

struct DeletedMany {
  int64_t deleted = 0;
  bool succeeded = false;
};

enum class EventType { Put, Delete };

struct WatchEvent {
  EventType type = EventType::Put;
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

// One message of a watch: a batch of events, a progress notification (no
// events, the store's revision) or a failure (error set; the watch ends).
struct WatchMessage {
  int64_t revision = 0;  // the store's revision when the message was sent
  std::vector<WatchEvent> events;
  bool canceled = false;
  int64_t compact_revision = 0;
  std::string error;  // "db : <cause>"
  bool IsProgressNotify() const {
    return events.empty() && !canceled && compact_revision == 0 &&
           error.empty() && revision != 0;
  }
};

// The channel of a watch. Messages are buffered in order; the channel is
// closed when the watch ends (its stop token, Cancel, the client's Close,
// or after a message carrying an error).
class WatchChannel {
 public:
  enum class Recv { kMessage, kClosed, kTimeout };
  virtual ~WatchChannel() = default;
  // Waits for the next message, at most `wait`.
  virtual Recv Next(WatchMessage* out, std::chrono::nanoseconds wait =
                                           std::chrono::nanoseconds::max()) = 0;
  // Ends the watch; a waiting Next returns kClosed. Safe from any thread.
  virtual void Cancel() = 0;
};

// The key-value store client. One caller at a time; see the file comment
// for the error form.
class KVI {
 public:
  virtual ~KVI() = default;

  virtual Status Close() = 0;
  // Creates the cluster id under key once, or reads the one kept there.
  virtual Result<std::string> ClusterID(std::string_view key) = 0;
  virtual Result<int64_t> Count(std::string_view folder) = 0;
  virtual Result<std::vector<int64_t>> Counts(
      const std::vector<std::string>& folders) = 0;
  virtual Result<int64_t> Delete(std::string_view key) = 0;
  virtual Result<DeletedMany> DeleteMany(const std::vector<std::string>& keys) = 0;
  // The value, or "" without an error when the key is absent.
  virtual Result<std::string> Get(std::string_view key) = 0;
  virtual Result<KVIterator> GetMany(const std::vector<std::string>& keys) = 0;
  virtual Result<PrefixPage> GetPrefix(std::string_view folder, int64_t limit) = 0;
  virtual Result<PrefixPage> GetPrefixFrom(std::string_view start,
                                           std::string_view folder,
                                           bool exclusive, int64_t limit) = 0;
  // GetPrefixFrom as the store was at `revision` (0: the present). A
  // revision already compacted fails.
  virtual Result<PrefixPage> GetPrefixFromAt(std::string_view start,
                                             std::string_view folder,
                                             bool exclusive, int64_t limit,
                                             int64_t revision) = 0;
  virtual Result<PrefixPage> GetPrefixFrom1(std::string_view start,
                                            std::string_view folder,
                                            bool exclusive, int64_t limit) = 0;
  virtual Result<IfExistPage> GetPrefixFromIfExist(
      const std::vector<std::string>& keys, std::string_view start,
      std::string_view folder, bool exclusive, int64_t limit) = 0;
  virtual Result<PrefixPage> GetPrefixWithSort(int64_t cursor, bool ascending,
                                               std::string_view folder,
                                               bool exclusive, int64_t limit) = 0;
  virtual Result<Versioned> GetVersion(std::string_view key) = 0;
  virtual Result<MultiopResult> Multiop(const Multiops& ops) = 0;
  virtual Status Put(std::string_view key, std::string_view value) = 0;
  virtual Result<bool> PutMany(const std::vector<Pair>& pairs) = 0;
  virtual std::shared_ptr<grpc::Channel> RawCLI() = 0;
  virtual void SetCTX(Context ctx) = 0;
  // Watches the key, or with `folder` every key beginning with key + "/".
  // start_revision > 0 replays from that revision, else from now. The
  // watch ends when `stop` is requested (a default token: never, until
  // Cancel or Close). Returns once the store has accepted the watch or the
  // client's time-out has passed (the watch then keeps trying).
  virtual std::unique_ptr<WatchChannel> Watch(std::string_view key, bool folder,
                                              bool skip_writes,
                                              bool skip_deletes,
                                              int64_t start_revision,
                                              std::stop_token stop = {}) = 0;
};

// The "db" settings a client is made from. The lead fills it from the
// settings tree (knob in brackets) and installs the source with
// SetConnectionSettingsSource; the pool reads it each time it makes a
// client.
struct ConnectionSettings {
  int64_t connection_pool_size = 1000;         // DBConnectionPoolSize
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);  // DBTimeout
  std::vector<std::string> endpoints{"http://127.0.0.1:2379"};  // DBEndpoints
  std::string username;                        // DBUsername ("": no login)
  std::string password;                        // DBPassword
  std::string ca_path;                         // DBCAPath
  std::string cert_path;                       // DBCertPath
  std::string key_path;                        // DBKeyPath
  bool insecure = true;                        // DBInsecure
  std::string passphrase;  // the configuration key "db_passphrase"
};

// The client TLS configuration (opaque here; see conn.h).
struct TLSConfig;

// Whether the endpoints, joined with a blank, contain "https" anywhere.
bool WantsTLS(const std::vector<std::string>& endpoints);

// Builds the client TLS configuration from the settings: the trust set of
// ca_path (or the system roots), the client key pair, skip-verify.
Result<std::shared_ptr<const TLSConfig>> MakeTLSConfig(const ConnectionSettings& s);

class EtcdClient final : public KVI {
 public:
  // Opens a connection: waits up to the settings' time-out for it, then
  // logs in when a user name is set. tls may be null (plain connection).
  static Result<std::unique_ptr<EtcdClient>> Open(
      const ConnectionSettings& s, std::shared_ptr<const TLSConfig> tls);
  ~EtcdClient() override;

  Status Close() override;
  Result<std::string> ClusterID(std::string_view key) override;
  Result<int64_t> Count(std::string_view folder) override;
  Result<std::vector<int64_t>> Counts(const std::vector<std::string>& folders) override;
  Result<int64_t> Delete(std::string_view key) override;
  Result<DeletedMany> DeleteMany(const std::vector<std::string>& keys) override;
  Result<std::string> Get(std::string_view key) override;
  Result<KVIterator> GetMany(const std::vector<std::string>& keys) override;
  Result<PrefixPage> GetPrefix(std::string_view folder, int64_t limit) override;
  Result<PrefixPage> GetPrefixFrom(std::string_view start, std::string_view folder,
                                   bool exclusive, int64_t limit) override;
  Result<PrefixPage> GetPrefixFromAt(std::string_view start, std::string_view folder,
                                     bool exclusive, int64_t limit, int64_t revision) override;
  Result<PrefixPage> GetPrefixFrom1(std::string_view start, std::string_view folder,
                                    bool exclusive, int64_t limit) override;
  Result<IfExistPage> GetPrefixFromIfExist(const std::vector<std::string>& keys,
                                           std::string_view start,
                                           std::string_view folder,
                                           bool exclusive, int64_t limit) override;
  Result<PrefixPage> GetPrefixWithSort(int64_t cursor, bool ascending,
                                       std::string_view folder, bool exclusive,
                                       int64_t limit) override;
  Result<Versioned> GetVersion(std::string_view key) override;
  Result<MultiopResult> Multiop(const Multiops& ops) override;
  Status Put(std::string_view key, std::string_view value) override;
  Result<bool> PutMany(const std::vector<Pair>& pairs) override;
  std::shared_ptr<grpc::Channel> RawCLI() override;
  void SetCTX(Context ctx) override;
  std::unique_ptr<WatchChannel> Watch(std::string_view key, bool folder,
                                      bool skip_writes, bool skip_deletes,
                                      int64_t start_revision,
                                      std::stop_token stop = {}) override;

  struct Impl;

 private:
  explicit EtcdClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- the pool -------------------------------------------------------------

// A bounded set of idle clients. Take never waits (nullptr when empty);
// Give closes the client instead when the set is full.
class ClientPool {
 public:
  explicit ClientPool(int64_t capacity);
  ~ClientPool();
  std::unique_ptr<KVI> Take();
  Status Give(std::unique_ptr<KVI> client);
  int64_t capacity() const { return capacity_; }
  size_t idle() const;

 private:
  struct State;
  int64_t capacity_;
  std::unique_ptr<State> state_;
};

// Where Store reads the db settings; until set, the built-in defaults.
void SetConnectionSettingsSource(std::function<ConnectionSettings()> source);

// Takes an idle client without waiting, or makes one (the first client made
// also makes the process-wide pool, capacity DBConnectionPoolSize, and, when
// the endpoints ask for TLS, the TLS configuration).
Result<std::unique_ptr<KVI>> Store();
// Gives a client back (null: ignored); a full pool (or none yet) closes it
// and returns the error of closing, which a caller may drop: it is gone.
Status PushKV(std::unique_ptr<KVI> client);

// The key under which the cluster id is kept.
inline constexpr std::string_view kClusterIDKey = "korvel/clu/id";
// Runs ClusterID(key) on a pooled client and gives the client back.
Result<std::string> GetKVClusterID(std::string_view key);
// The process-wide cluster id text: this process's candidate until
// ClusterID has run, then the id the store keeps.
std::string ClusterIDValue();

// ClusterID over any client (EtcdClient::ClusterID runs this).
Result<std::string> ClusterIDOver(KVI& kv, std::string_view key);

}  // namespace brimlet::kv
