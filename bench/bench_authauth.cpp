// Verified bearer requests per second through AA with a warm store (a
// one-member etcd on free loopback ports): each request verifies the
// token and reads issuer, key and markers in one transaction, then the
// share and its storage. Printed beside the raw verify rate of the same
// token with the key in hand, for Ed25519 (EdDSA) and RSA-2048 (RS256).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "authauth/authorize.h"
#include "authauth/jwt.h"
#include "db/authkey.h"
#include "db/password.h"
#include "db/share.h"
#include "db/storage.h"
#include "db/user.h"
#include "security/pem.h"
#include "security/security.h"
#include "testing/etcd_fixture.h"

namespace {

using namespace brimlet;
using json = nlohmann::json;

// The two halves come from one token: the public key feeds the raw verify runs and the credential
// feeds AA, so the two rates differ only by what AA adds.
struct Signed {
  security::Key pub;
  db::Token credential;
};
// Populate fills both before any benchmark thread starts and the runs only read them, so eight
// threads can share them without a lock.
Signed g_ed, g_rsa;
// Atomic because up to eight threads add to it at once inside the timed loops.
std::atomic<int64_t> g_failures{0};

// Whole seconds since the epoch, the unit JWT uses for iat and exp.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Setup errors end the process with code 1, since rates over a half-filled store would mean
// nothing. Failures in the timed loops are counted instead.
void Check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "bench_authauth: %s: %s\n", what, s.error.c_str());
    std::exit(1);
  }
}

// Registers the key for "reg" and signs a token of "reg" in domain "d".
Signed Register(security::Key priv, const char* alg) {
  // The fingerprint goes both into the record's ID and into the signing call, so the token and the
  // stored key agree on one name.
  auto fp = security::PublicKeyFingerprint(priv.Public());
  Check(fp.status(), "fingerprint");
  security::PemBlock pem;
  pem.Type = "PUBLIC KEY";
  pem.Bytes = *priv.Public().MarshalPKIX();
  db::Authkey k;
  k.ID = "key." + *fp;
  k.UserID = "reg";
  k.Domain = "d";
  k.Key = security::EncodePEM(pem);
  Check(db::PostAuthkey(k), "post auth key");
  // The issuer and domain repeat the UserID and Domain of the key record above. The token is
  // signed once for the whole run and expires after 600 s, so longer runs would begin to count
  // failures.
  json claims = {{"iss", "reg"}, {"iat", Now()}, {"dom", "d"}, {"exp", Now() + 600}};
  auto t = authauth::SignJWT(json{{"alg", alg}}.dump(), claims.dump(), priv, *fp);
  Check(t.status(), "sign");
  Signed out;
  out.pub = priv.Public();
  Check(out.credential.SetToken("Bearer " + *t), "token");
  return out;
}

// Records name each other by ID, so each is posted after the one it names: the share after its
// storage, the keys after their user.
void Populate() {
  db::User u;
  u.ID = "reg";
  u.Domain = "d";
  u.Role = db::UserRole::kRegular;
  u.Salt = db::SecretToken("salt");
  u.Password = db::SecretToken(db::Passwordify("pass-word", "salt"));
  Check(db::PostUser(u), "post user");
  db::Storage st;
  st.ID = "st";
  st.Domain = "d";
  st.StoreType = settings::StorageTypeEnum::Block;
  st.Store = db::LocalStorage{"/tmp", {}};
  Check(db::PostStorage(st), "post storage");
  db::Share sh;
  sh.ID = "sh";
  sh.Storage = "st";
  sh.Domain = "d";
  // The share grants exactly the two permissions in kWanted, so a request is refused only when
  // something else is wrong.
  sh.Permissions = {db::PermissionEnum::kRead, db::PermissionEnum::kStat};
  Check(db::PostShare(sh), "post share");
  g_ed = Register(*security::GenerateEd25519Key(), "EdDSA");
  g_rsa = Register(security::Key::Adopt(EVP_RSA_gen(2048), true), "RS256");
}

const std::vector<db::PermissionEnum> kWanted{db::PermissionEnum::kRead,
                                              db::PermissionEnum::kStat};

void RunAA(benchmark::State& state, const Signed& s) {
  for (auto _ : state) {
    auto r = authauth::AA("", "sh", kWanted, s.credential, "");
    if (!r.ok()) ++g_failures;
    benchmark::DoNotOptimize(r);
  }
  // The library adds up the counters of all threads and divides by the elapsed time, so the
  // 8-thread figure is the total, not a per-thread rate.
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Only one thread reports, as counters are summed over threads. The loop's end is a barrier, so
  // the others have finished counting, and the exchange starts the next run from zero.
  if (state.thread_index() == 0) {
    state.counters["failures"] = static_cast<double>(g_failures.exchange(0));
  }
}

void RunVerify(benchmark::State& state, const Signed& s) {
  // Drops the seven characters of "Bearer " once, outside the timed loop.
  const std::string token = s.credential.Token.substr(7);
  for (auto _ : state) {
    auto r = authauth::VerifyJWT(token, s.pub);
    if (!r.ok()) ++g_failures;
    benchmark::DoNotOptimize(r);
  }
  state.counters["verifies/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The wrappers read the globals when they run. At registration, before main, the keys and tokens
// do not exist yet.
void BM_AA_EdDSA(benchmark::State& state) { RunAA(state, g_ed); }
void BM_Verify_EdDSA(benchmark::State& state) { RunVerify(state, g_ed); }
void BM_AA_RS256(benchmark::State& state) { RunAA(state, g_rsa); }
void BM_Verify_RS256(benchmark::State& state) { RunVerify(state, g_rsa); }

BENCHMARK(BM_Verify_EdDSA)->Threads(1)->UseRealTime()->MinTime(1.0);
// Wall time is used because a request spends part of its time waiting for etcd, which CPU time
// would leave out.
BENCHMARK(BM_AA_EdDSA)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Verify_RS256)->Threads(1)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_AA_RS256)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  auto etcd = testing::EtcdCluster::Start();
  if (!etcd.ok()) {
    std::fprintf(stderr, "bench_authauth: cannot start etcd: %s\n", etcd.error().c_str());
    return 1;
  }
  auto settings = (*etcd)->Settings(std::chrono::seconds(10));
  settings.connection_pool_size = 64;
  // Must come before Populate, whose first post already needs the store. The lambda keeps its own
  // copy of the settings.
  kv::SetConnectionSettingsSource([settings] { return settings; });
  Populate();
  // Warm the store and the client pool before measuring.
  for (int i = 0; i < 100; ++i) (void)authauth::AA("", "sh", kWanted, g_ed.credential, "");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
