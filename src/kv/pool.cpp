// The process-wide client pool, the client TLS configuration made once, and
// the cluster id.
#include <deque>
#include <mutex>

#include "kv/conn.h"
#include "logger/logger.h"
#include "structs/encoding.h"
#include "structs/uid.h"

namespace brimlet::kv {

// ---- ClientPool -----------------------------------------------------------

struct ClientPool::State {
  mutable std::mutex mu;
  std::deque<std::unique_ptr<KVI>> idle;
};

ClientPool::ClientPool(int64_t capacity)
    : capacity_(capacity > 0 ? capacity : 0), state_(std::make_unique<State>()) {}

ClientPool::~ClientPool() = default;

// Hands out the client that has been idle longest, since Give appends at the back. An empty queue
// gives null at once instead of waiting, and the caller then opens a client itself, as Store does.
std::unique_ptr<KVI> ClientPool::Take() {
  std::lock_guard lk(state_->mu);
  if (state_->idle.empty()) return nullptr;
  auto c = std::move(state_->idle.front());
  state_->idle.pop_front();
  return c;
}

// Takes ownership in both cases: the client goes idle while there is room, else it is closed and
// the caller gets Close's status. With capacity 2, two clients stay idle and a third is closed;
// with capacity 0 none is kept.
Status ClientPool::Give(std::unique_ptr<KVI> client) {
  if (!client) return {};
  {
    std::lock_guard lk(state_->mu);
    if (static_cast<int64_t>(state_->idle.size()) < capacity_) {
      state_->idle.push_back(std::move(client));
      return {};
    }
  }
  // Runs after the lock is released, so a slow Close does not hold up other threads in Take and
  // Give.
  return client->Close();
}

size_t ClientPool::idle() const {
  std::lock_guard lk(state_->mu);
  return state_->idle.size();
}

// ---- process-wide ---------------------------------------------------------

namespace {

struct Process {
  std::mutex mu;
  std::function<ConnectionSettings()> source;
  std::unique_ptr<ClientPool> pool;                 // made by the first client
  std::shared_ptr<const TLSConfig> tls;             // made once when needed
  std::mutex tls_mu;
  std::mutex id_mu;
  std::string cluster_id;
};

Process& P() {
  static Process p;
  return p;
}

ConnectionSettings CurrentSettings() {
  // The source is copied out and called without the lock; called under it, a source that came back
  // into these functions would deadlock on mu.
  std::function<ConnectionSettings()> src;
  {
    std::lock_guard lk(P().mu);
    src = P().source;
  }
  return src ? src() : ConnectionSettings{};
}

// The raw pointer outlives the lock because the pool, once set by Store, is not replaced.
ClientPool* PoolIfMade() {
  std::lock_guard lk(P().mu);
  return P().pool.get();
}

// This process's candidate: Base64 of "kv.clu." and a fresh unique id.
const std::string& Candidate() {
  static const std::string c = structs::Base64StdEncode("kv.clu." + structs::NewUID().String());
  return c;
}

}  // namespace

void SetConnectionSettingsSource(std::function<ConnectionSettings()> source) {
  std::lock_guard lk(P().mu);
  P().source = std::move(source);
}

Result<std::unique_ptr<KVI>> Store() {
  try {
    if (auto* pool = PoolIfMade()) {
      if (auto c = pool->Take()) return c;
    }
    ConnectionSettings s = CurrentSettings();
    {
      // The first caller to get here fixes the capacity for the process; a later
      // connection_pool_size has no effect.
      std::lock_guard lk(P().mu);
      if (!P().pool) P().pool = std::make_unique<ClientPool>(s.connection_pool_size);
    }
    if (s.endpoints.empty()) s.endpoints = {"localhost:2379"};
    std::shared_ptr<const TLSConfig> tls;
    {
      // A lock apart from mu, so reading certificates does not block the pool lookup. A failed
      // build is not kept, so the next call tries again.
      std::lock_guard lk(P().tls_mu);
      if (!P().tls && WantsTLS(s.endpoints)) {
        auto made = MakeTLSConfig(s);
        if (!made.ok()) return made.status();
        P().tls = std::move(*made);
      }
      tls = P().tls;
    }
    auto c = EtcdClient::Open(s, tls);
    if (!c.ok()) {
      logger::Get()->Error().Err(c.error()).Msg("");
      return c.status();
    }
    return std::unique_ptr<KVI>(std::move(*c));
  } catch (const std::exception& e) {
    return DBError(e.what());
  }
}

Status PushKV(std::unique_ptr<KVI> client) {
  if (!client) return {};
  if (auto* pool = PoolIfMade()) return pool->Give(std::move(client));
  return client->Close();
}

std::string ClusterIDValue() {
  std::lock_guard lk(P().id_mu);
  if (P().cluster_id.empty()) P().cluster_id = Candidate();
  return P().cluster_id;
}

Result<std::string> ClusterIDOver(KVI& kv, std::string_view key) {
  // Claims the key in one transaction: if it is absent our candidate is written, else the stored
  // value is read. Processes starting together therefore agree on whichever id was written first.
  std::string candidate = ClusterIDValue();
  Multiops m;
  m.not_exist = {std::string(key)};
  m.then_puts = {{std::string(key), candidate}};
  m.else_reads = {std::string(key)};
  auto r = kv.Multiop(m);
  // A failure still carries the id known so far next to the error.
  if (!r.ok()) return Result<std::string>(ClusterIDValue(), r.status());
  std::lock_guard lk(P().id_mu);
  if (r->succeeded) {
    P().cluster_id = candidate;
  } else {
    r->iter([&](int64_t, std::string_view k, std::string_view v, int64_t, int64_t, int64_t) {
      if (k == key) P().cluster_id = std::string(v);
      return std::string();
    });
  }
  return P().cluster_id;
}

Result<std::string> GetKVClusterID(std::string_view key) {
  auto c = Store();
  if (!c.ok()) return Result<std::string>(ClusterIDValue(), c.status());
  auto id = (*c)->ClusterID(key);
  (void)PushKV(std::move(*c));
  return id;
}

}  // namespace brimlet::kv
