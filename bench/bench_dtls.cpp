// Handshakes on loopback: whole sessions set up per second (dial with
// signed hellos at 16356, 1440 and 946 bytes, the sealed request and the
// accepting answer) against an in-process listener, beside the cost of its
// parts: building and checking one hello datagram, and one X25519
// agreement.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "certificate/certificate.h"
#include "db/session.h"
#include "db/token.h"
#include "dtls/dtls.h"
#include "interfaces/interfaces.h"
#include "listener/listener.h"
#include "structs/uid.h"

namespace {

using namespace brimlet;
using namespace std::chrono_literals;

std::shared_ptr<const certificate::Certificate> Cert() {
  auto c = certificate::CreateSelfSignedCertificate({"udp://127.0.0.1:55001"});
  return std::make_shared<const certificate::Certificate>(std::move(*c));
}

// Opens the request, accepts it with a fresh key and ends.
class Accept : public interfaces::ServeI {
 public:
  Status Serve(int64_t, std::shared_ptr<hznetwork::Socketer> conn, const dtls::XKey& xpriv,
               std::span<const uint8_t> dgram) override {
    auto r = dtls::Requester::Server(conn, xpriv);
    dtls::RequestMessage m;
    if (r->Validate(dgram, m).ok()) {
      db::ResponseToken ok;
      ok.State = 200;
      m.Payload = ok.Marshal();
      (void)r->Echo(m, *dtls::XKey::Generate(), *conn);
    }
    (void)conn->Complete(logger::Logger());
    return Status::OK();
  }
};

void BM_Handshake(benchmark::State& state) {
  auto ctx = config::NewContext();
  ctx->Set("endpoint", std::string("127.0.0.1:0"));
  listener::Server srv(*ctx, [] { return std::make_unique<Accept>(); }, Cert());
  if (Status s = srv.Start(); !s.ok()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const std::string address = srv.Address();
  auto cert = Cert();
  auto sess = std::make_shared<db::Session>();
  sess->Status = db::TransferStatus::kRunning;
  db::Token token;
  (void)token.SetToken("Basic dXNlcjpwYXNz");
  const std::string payload = dtls::MakePayload(token, R"({"id":"se.bench.0"})");
  int64_t failed = 0;
  logger::Set(logger::Logger());
  for (auto _ : state) {
    // The kernel hands out ephemeral ports again within the two minutes a
    // sender is remembered; this measures set-up, not that refusal.
    listener::MultiRequestMsgs().Expire(0s);
    auto xpriv = *dtls::XKey::Generate();
    dtls::Dialer d(sess, address);
    auto r = d.Dial(logger::Logger(), cert, xpriv, 0, 5s);
    if (!r.hello) {
      ++failed;
      continue;
    }
    auto req = dtls::Requester::Client(r.hello->Conn, r.hello.get(), xpriv, sess);
    if (!req->Reqest(payload, dtls::Deadline::In(5s)).ok()) ++failed;
    (void)r.hello->Conn->Complete(logger::Logger());
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
  srv.Stop();
}
BENCHMARK(BM_Handshake)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_HelloDatagram(benchmark::State& state) {
  auto cert = Cert();
  auto signer = *security::NewSignerFromKey(cert->PrivateKey);
  dtls::HelloMessage m;
  const auto id = structs::NewUID();
  m.ID.assign(reinterpret_cast<const char*>(id.bytes().data()), 12);
  m.ServerID = "cluster.node";
  m.XPublicKey = std::string(dtls::XKey::Generate()->PublicText());
  m.CertPemBlock = certificate::NodeCertPEM();
  for (auto _ : state) {
    auto d = dtls::PackHello(m, dtls::kHelloLarge, signer, 64, 64);
    dtls::HelloMessage got;
    benchmark::DoNotOptimize(got.Unmarshal((*d)[0]));
  }
  state.counters["hellos/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HelloDatagram);

void BM_X25519Agreement(benchmark::State& state) {
  auto a = *dtls::XKey::Generate();
  auto b = *dtls::XKey::Generate();
  for (auto _ : state) benchmark::DoNotOptimize(dtls::GetAEAD(a, b.PublicText()));
  state.counters["agreements/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_X25519Agreement);

}  // namespace

BENCHMARK_MAIN();
