/*
 * Runs a whole transfer inside one process, from a generated file tree to content hashes, and
 * measures it. The sending chain goes from reloader through reader and encrypter to the main
 * tunnel and a UDP socket; the receiving chain goes from receiver through decrypter, dispatcher
 * and deposit to the rebuilder, whose blocks a sink thread hashes. Run builds both sides, then
 * polls shared counters until both are done or the limit is reached. After that it tells the
 * sessions to exit and wakes blocked tasks before it joins the threads and reads what they left.
 */
#include "testing/prime_loopback.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "db/session.h"
#include "db/transfer.h"
#include "dtls/request.h"
#include "dtls/xkey.h"
#include "hznetwork/socketer.h"
#include "structs/aead.h"
#include "testing/helpers.h"
#include "testing/storage_double.h"
#include "testing/stream_tunnel.h"
#include "testing/tunnel_link.h"
#include "xfer/decrypt/decrypt.h"
#include "xfer/encrypter/encrypter.h"
#include "xfer/partree/partree.h"
#include "xfer/partree/reloader.h"
#include "xfer/partree/test_info.h"
#include "xfer/receive/receive.h"
#include "xfer/speedo/speedo.h"
#include "xfer/tunnels/prime/prime.h"

namespace brimlet::xfer::tunnels::prime::loopback {
namespace {

using Clock = std::chrono::steady_clock;
using hznetwork::Socketer;

// On Linux a new thread starts with its creator's name, so Run takes one of these while it starts
// a side's stages, and CpuWatch finds their threads by it. A name has room for 15 characters.
constexpr char kSendName[] = "dp-send";
constexpr char kRecvName[] = "dp-recv";

std::string Hex(const unsigned char* d, size_t n) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

// A running SHA-256: the pieces may be cut anywhere, as the digest depends on the bytes and their
// order alone. Done finishes the context, so call it once, after the last Add.
struct Sha {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Sha() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void Add(const uint8_t* d, size_t n) { EVP_DigestUpdate(ctx.get(), d, n); }
  std::string Done() {
    unsigned char out[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &n);
    return Hex(out, n);
  }
};

// The hash a file should arrive with, made from PatternByte over the node's ID and the offset, in
// steps of 64 KiB so that a large file needs no buffer of its size. A size of 70000 takes two
// steps, 65536 and 4464 bytes.
std::string Expected(int64_t id, int64_t size) {
  Sha h;
  std::vector<uint8_t> buf(65536);
  for (int64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(size - at, int64_t(buf.size())));
    for (size_t i = 0; i < n; ++i) buf[i] = testing::PatternByte(id, at + int64_t(i));
    h.Add(buf.data(), n);
    at += int64_t(n);
  }
  return h.Done();
}

// CPU seconds of this process's threads by name, sampled now and then:
// a thread that ended keeps the last figure seen of it.
class CpuWatch {
 public:
  void Sample() {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    DIR* d = opendir("/proc/self/task");
    if (!d) return;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string base = std::string("/proc/self/task/") + e->d_name;
      std::ifstream st(base + "/stat");
      std::string line;
      std::getline(st, line);
      const size_t open = line.find('(');
      // The name stands in parentheses and may hold spaces or a closing parenthesis itself, so its
      // end is sought from the back of the line.
      const size_t close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      const std::string name = line.substr(open + 1, close - open - 1);
      if (name != kSendName && name != kRecvName) continue;
      // Skipping the parenthesis and the space after it leaves field 3 as the first word, hence
      // the loop from 3. Fields 14 and 15 are user and system time in clock ticks: 250 and 50 at
      // 100 ticks a second make 3.0 seconds.
      std::istringstream rest(line.substr(close + 2));
      std::string f;
      long long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && rest >> f; ++i) {
        if (i == 14) utime = std::stoll(f);
        if (i == 15) stime = std::stoll(f);
      }
      seen_[e->d_name] = {name, static_cast<double>(utime + stime) / tick};
    }
    closedir(d);
  }
  double Of(const std::string& name) const {
    double sum = 0;
    for (const auto& [tid, v] : seen_) {
      if (v.first == name) sum += v.second;
    }
    return sum;
  }

 private:
  std::map<std::string, std::pair<std::string, double>> seen_;
};

void Name(const char* n) { pthread_setname_np(pthread_self(), n); }

struct Pair {
  std::unique_ptr<testing::TunnelLink> link;
  std::shared_ptr<Socketer> a, b;
};

Result<Pair> Sockets(const Options& o, std::shared_ptr<structs::AEAD> aead) {
  Pair p;
  if (o.relay) {
    testing::TunnelLink::Options lo;
    lo.forward = o.forward;
    lo.reverse = o.reverse;
    lo.seed = o.seed;
    lo.packet_size = o.packet_size;
    lo.min_rtt = o.min_rtt;
    auto l = testing::TunnelLink::Start(lo);
    if (!l.ok()) return l.status();
    p.link = std::move(*l);
    p.a = p.link->a;
    p.b = p.link->b;
  } else {
    // Neither port is known before its socket exists, so b starts with a peer that is to be
    // replaced, a dials b's real address, and b is then pointed at a.
    auto b = Socketer::Dial("127.0.0.1:0", "127.0.0.1:9");
    if (!b.ok()) return b.status();
    auto a = Socketer::Dial("127.0.0.1:0", (*b)->LocalAddr().String());
    if (!a.ok()) return a.status();
    (*b)->Dial((*a)->LocalAddr().String());
    p.a = *a;
    p.b = *b;
    for (auto* s : {&p.a, &p.b}) {
      (*s)->PacketSize = o.packet_size;
      (*s)->Rtt()->SetMRtt(o.min_rtt);
    }
  }
  for (auto* s : {&p.a, &p.b}) {
    // One cipher for the stages and the socket's own seals.
    (*s)->SetAEAD(aead);
    (void)(*s)->SetReadBuffer(256 << 20);
    (void)(*s)->SetWriteBuffer(256 << 20);
  }
  return p;
}

struct Side {
  std::shared_ptr<db::Session> sess;
  std::unique_ptr<xfer::run::Run> run;
};

Result<Side> MakeSide(const Options& o, std::shared_ptr<Socketer> soc, bool recv) {
  Side s;
  s.sess = testing::RunningSession();
  s.sess->PMTU = o.packet_size;
  s.sess->MaxBlockSize = o.block;
  s.sess->MaxRate = settings::Rate(static_cast<int64_t>(o.max_rate));
  if (o.wr_ratio_threshold) {
    s.sess->Spec = std::make_shared<db::Spec>();
    s.sess->Spec->TransferSpecSettings.EqualWRDeltaRatioThreshold = *o.wr_ratio_threshold;
  }
  s.run = testing::TunnelRun(s.sess, recv);
  s.run->conn = soc;
  auto sp = speedo::NewSpeedo(s.sess, soc, o.max_rate, 20);
  if (!sp.ok()) return sp.status();
  s.run->speedo = *sp;
  auto key = dtls::XKey::Generate();
  if (!key.ok()) return key.status();
  s.run->key = *key;
  s.run->requester = dtls::Requester::Server(soc, *key);
  return s;
}

}  // namespace

Outcome Run(const Options& o) {
  Outcome out;
  // Linux thread names take 16 bytes with the closing zero. The caller's name is kept because Run
  // renames the thread while it starts the stages and must hand it back as it was.
  char old_name[16] = {};
  pthread_getname_np(pthread_self(), old_name, sizeof old_name);

  std::vector<uint8_t> keybytes(32);
  // The key follows from the seed, so a run can be repeated with it. Sums are cut to a byte: seed
  // 1 gives 1, 38, 75 and, at i = 7, 260 cut to 4.
  for (size_t i = 0; i < keybytes.size(); ++i) keybytes[i] = static_cast<uint8_t>(i * 37 + o.seed);
  auto aead = structs::AEAD::New(keybytes);
  auto pair = Sockets(o, aead.ok() ? *aead : nullptr);
  if (!aead.ok() || !pair.ok()) {
    out.send_status = pair.ok() ? aead.status() : pair.status();
    return out;
  }
  auto snd = MakeSide(o, pair->a, false);
  auto rcv = MakeSide(o, pair->b, true);
  if (!snd.ok() || !rcv.ok()) {
    out.send_status = snd.ok() ? rcv.status() : snd.status();
    return out;
  }

  // The sending tree.
  auto tree = std::make_shared<partree::Partree>();
  std::map<std::string, bool> dirs;
  for (const File& f : o.files) {
    // Writes a folder for each prefix that ends at a slash, parents first, and dirs keeps a shared
    // folder from being written twice. The search starts at 1 to pass over a leading slash:
    // /a/b/c.bin gives /a and /a/b.
    for (size_t at = f.path.find('/', 1); at != std::string::npos; at = f.path.find('/', at + 1)) {
      const std::string d = f.path.substr(0, at);
      if (dirs.emplace(d, true).second) {
        partree::PathPair pp{.Path = d, .FI = partree::testinfo::Dir(d), .Size = -1,
                             .Blocksize = o.block};
        tree->WritePP(pp);
      }
    }
    partree::PathPair pp{.Path = f.path, .FI = partree::testinfo::File(f.size, f.path),
                         .Size = -1, .Blocksize = o.block};
    partree::Range* r = tree->WritePP(pp);
    // The pattern depends on the node's ID, which is read from the range that WritePP returns, so
    // the expected hash cannot be worked out earlier.
    if (r && r->node) out.want[f.path] = Expected(r->node->ID, f.size);
  }
  (void)tree->Close();

  // ---- the sending side
  Name(kSendName);
  auto packets = std::make_shared<partree::BufferPool>(64);
  auto data = std::make_shared<partree::BufferPool>(64);
  auto reloader = std::make_shared<partree::Reloader>(snd->sess, tree->Ranges(), packets);
  auto reader = testing::NewGeneratedReader(snd->sess);
  const int read_state = reader->Work(reloader, 0, data);
  auto enc = encrypter::Encrypter::New(*snd->run, *aead, packets, data);
  auto smt = MainTunnel::New(*snd->run, reloader, nullptr, pair->a);
  if (!enc.ok() || !smt.ok()) {
    out.send_status = enc.ok() ? smt.status() : enc.status();
    Name(old_name);
    return out;
  }
  (*enc)->Work(reloader, read_state);
  auto srx = Rexer::New(*snd->run, pair->a, smt->get());
  std::atomic<bool> sent{false};
  reliable::SendResult send_result;
  const Clock::time_point start = Clock::now();
  (void)(*srx)->ReadWork();
  // send_result is a plain value: the thread fills it before it sets sent, and Run reads it after
  // the join.
  std::jthread sending([&] {
    send_result = (*smt)->Send();
    sent = true;
  });

  // ---- the receiving side
  Name(kRecvName);
  auto rdata = std::make_shared<partree::BufferPool>(64);
  auto rebuilder = std::make_shared<partree::Rebuilder>(rcv->sess, std::make_shared<partree::Partree>(), rdata);
  auto rmt = MainTunnel::New(*rcv->run, nullptr, rebuilder, pair->b);
  auto rrx = Rexer::New(*rcv->run, pair->b, rmt->get());
  auto receiver = receive::Receiver::New(*rcv->run, pair->b);
  auto dec = decrypt::Decrypter::New(*rcv->run, *aead, pair->b);
  // The free queue goes to both ends, to Recv and to DepositWork, so batch buffers can go round
  // instead of being made anew.
  auto free = std::make_shared<receive::BatchQueue>(receive::kQueueCapacity);
  auto filled = (*receiver)->Recv(free);
  auto opened = (*dec)->Work(filled);
  auto dispatched = (*rrx)->Work(opened);
  // A stalling deposit: a stage of its own between the dispatcher's
  // hand-off and the deposit task, which now and then stops taking
  // batches, and passes them on as the deposit takes them.
  std::shared_ptr<receive::BatchQueue> deposited = dispatched;
  std::atomic<int64_t> stalls{0};
  std::jthread stalling;
  if (o.deposit_stall.count() > 0) {
    // A small queue, so that at most four batches wait for the deposit when a stall begins.
    // Without a stall the deposit reads the dispatcher's queue directly.
    deposited = std::make_shared<receive::BatchQueue>(4);
    stalling = std::jthread([&, deposited] {
      Clock::time_point next = Clock::now() + std::chrono::seconds(1);
      while (!rcv->sess->Exited.load()) {
        if (Clock::now() >= next) {
          stalls.fetch_add(1);
          std::this_thread::sleep_for(o.deposit_stall);
          // Counted from the end of the stall, so stalls of 300 ms begin at about 1.0, 2.3 and 3.6
          // seconds.
          next = Clock::now() + std::chrono::seconds(1);
        }
        // The wait is bounded so that a quiet queue still lets the loop notice the session's exit
        // and the time of the next stall.
        std::optional<partree::Bytes> b = dispatched->PopFor(std::chrono::milliseconds(100));
        if (!b) {
          if (dispatched->Closed() && dispatched->Len() == 0) break;
          continue;
        }
        if (!deposited->Push(std::move(*b))) break;
      }
      // Each end lets the other go, as the deposit task does.
      dispatched->Close();
      deposited->Close();
    });
  }
  (*rmt)->DepositWork(deposited, free);

  std::mutex mu;
  std::map<std::string, Sha> sums;
  std::atomic<bool> sunk{false};
  std::atomic<int64_t> hashed{0};
  db::ProgressBar& sp = snd->sess->AD->ProgressBar;
  db::ProgressBar& rp = rcv->sess->AD->ProgressBar;
  std::jthread sink([&] {
    partree::BlockPtr b = rebuilder->GetHead();
    // Walks the chain block by block from the head. A null block ends the loop with sunk still
    // false, and the watch below then runs on to its limit.
    while ((b = rebuilder->PopWaitByState(b, partree::kStateRebuilt))) {
      if (!b->IsEnd() && b->Kind == partree::kBlockContent && b->range && b->range->node) {
        const partree::PartINode& n = *b->range->node;
        const std::string key = n.DST.empty() ? n.Path : n.DST;
        {
          std::lock_guard lock(mu);
          sums[key].Add(b->Raw.data(), b->Raw.size());
        }
        hashed += int64_t(b->Raw.size());
        rp.WrittenBytes += int64_t(b->Raw.size());
        // What the report tunnel's control packets carry in a session.
        sp.WrittenBytes.store(rp.WrittenBytes.load());
        if (o.write_delay.count() > 0) std::this_thread::sleep_for(o.write_delay);
      }
      // The buffer goes back to the rebuilder's pool. Assigning an empty one leaves Raw in a known
      // state after the move, whether or not the pool took it.
      if (b->Raw.capacity()) rdata->TryPut(std::move(b->Raw));
      b->Raw = partree::Bytes();
      const bool end = b->IsEnd();
      rebuilder->SetState(*b, partree::kStateWritten);
      if (end) {
        sunk = true;
        break;
      }
    }
  });
  // The sink and the stalling thread were started under the receiving name, so their time, hashing
  // included, counts in cpu_recv. The polling below runs under the caller's name and counts for
  // neither side.
  Name(old_name);

  // ---- watch until both ends are done
  const Clock::time_point give_up = start + o.limit;
  CpuWatch cpu;
  Clock::time_point next_sample = start;
  int64_t total = 0;
  for (const File& f : o.files) total += f.size;
  Clock::time_point t10{}, t90{};
  int64_t b10 = 0, b90 = 0;
  Clock::time_point first_sent{}, last_sent{};
  int64_t first_bytes = 0, last_bytes = 0;
  int64_t first_socket = 0, last_socket = 0;
  while (!(sent && sunk) && Clock::now() < give_up) {
    if (Clock::now() >= next_sample) {
      cpu.Sample();
      next_sample = Clock::now() + std::chrono::milliseconds(20);
    }
    // How far the reloaded count runs ahead of the transferred one. A peak shorter than the pause
    // between two looks can be missed, as with the other maxima sampled in this loop.
    const int64_t ahead = snd->sess->AD->Reloaded.load() - sp.TransferredBytes.load();
    out.max_ahead = std::max(out.max_ahead, ahead);
    out.max_flight = std::max(out.max_flight, (*smt)->Flight());
    {
      // The span opens at a time read before the counters and closes at
      // one read after them, so a look delayed in between (a busy host)
      // counts no byte sent outside the span, but for the one write in
      // progress as it opened (the sender counts a write once it is out).
      const Clock::time_point before = Clock::now();
      const int64_t w = sp.TransferredBytes.load() + sp.RetransferredBytes.load();
      const int64_t on_socket = pair->a->SentBytes();
      const Clock::time_point after = Clock::now();
      // Zero means nothing has been seen sent yet. The first count seen is the base, so bytes sent
      // before that look are left out of the rate. Later looks move the end when the count has
      // grown, so an idle tail is not timed.
      if (first_bytes == 0 && w > 0) {
        first_bytes = last_bytes = w;
        first_socket = last_socket = on_socket;
        first_sent = before;
        last_sent = after;
      } else if (w > last_bytes) {
        last_bytes = w;
        last_socket = on_socket;
        last_sent = after;
      }
    }
    const int64_t h = hashed.load();
    if (o.watch && pair->link) o.watch(h, pair->link->Relay(), *pair->a->Rtt());
    // Marks the first looks at or past a tenth and nine tenths of the content, which leaves start
    // and tail out of the steady rate. With a total of 1000, looks at 120 bytes and, one second
    // later, 910 give 790 bytes, or 6320 bits a second.
    if (b10 == 0 && h >= total / 10) {
      b10 = h;
      t10 = Clock::now();
    }
    if (b90 == 0 && h >= total / 10 * 9) {
      b90 = h;
      t90 = Clock::now();
    }
    const double rate = (*smt)->speedo().Rate();
    out.max_ctl_rate = std::max(out.max_ctl_rate, rate);
    if ((*smt)->reliable().LID.load() >= 0) {
      if (out.rate_at_last_id < 0) out.rate_at_last_id = out.min_rate_after_last_id = rate;
      out.min_rate_after_last_id = std::min(out.min_rate_after_last_id, rate);
    }
    out.max_unwritten =
        std::max(out.max_unwritten, rp.RebuiltBytes.load() - rp.WrittenBytes.load());
    out.max_handoff = std::max(out.max_handoff, int64_t(dispatched->Len()));
    out.min_ra_ratio = std::min(out.min_ra_ratio, sp.RADeltaRatio.load());
    out.min_wr_ratio = std::min(out.min_wr_ratio, sp.WRDeltaRatio.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Taken before the shutdown, since a Send that returns because of it still sets sent, and a run
  // that hit its limit would then look finished.
  out.finished = sent && sunk;
  if (b90 > b10 && t90 > t10) {
    out.steady_rate = double(b90 - b10) * 8 / std::chrono::duration<double>(t90 - t10).count();
  }
  if (last_sent > first_sent) {
    out.sent_seconds = std::chrono::duration<double>(last_sent - first_sent).count();
    out.sent_rate = double(last_bytes - first_bytes) * 8 / out.sent_seconds;
    out.socket_rate = double(last_socket - first_socket) * 8 / out.sent_seconds;
  }
  if (!out.finished && std::getenv("BRIMLET_LOOPBACK_DEBUG")) {
    auto& sr = (*smt)->reliable();
    auto& rr = (*rmt)->reliable();
    partree::BlockPtr cur = (*smt)->sender()->Cur();
    std::fprintf(stderr,
                 "stalled: sent=%d sunk=%d cur.kind=%d cur.low=%ld cur.high=%ld cur.end=%d "
                 "next=%d lost=%ld s.mcid=%ld s.lsid=%ld s.done=%ld ra=%f wr=%f reloaded=%ld "
                 "transferred=%ld r.mcid=%ld r.mrid=%ld r.gaps=%ld next_id=%ld status=%d\n",
                 int(sent.load()), int(sunk.load()), int(cur->Kind), long(cur->LowID.load()),
                 long(cur->HighID.load()), int(cur->IsEnd()), int(bool(cur->Next.load())),
                 long((*smt)->cache().LostSKP().Len()), long(sr.MCID.load()),
                 long(sr.LSID.load()), long(sr.ProcessDone.load()), sp.RADeltaRatio.load(),
                 sp.WRDeltaRatio.load(), long(snd->sess->AD->Reloaded.load()),
                 long(sp.TransferredBytes.load()), long(rr.MCID.load()), long(rr.MRID.load()),
                 long(rr.Gaps().Len()), long((*rmt)->assembler().NextID()),
                 int(snd->sess->Status.load()));
    std::fprintf(stderr,
                 "  s.ctl=%ld r.rmcid=%ld r.lsid=%ld r.termed=%d/%d s.termed=%d/%d s.fail=%d "
                 "r.fail=%d rxdrop=%lu decdrop=%lu s.rexer.rex=%ld lost.ids=%ld\n",
                 long((*smt)->ControlIDSeq.load()), long(rr.RMCID.load()), long(rr.LSID.load()),
                 int(rcv->sess->AD->PeerTermed.load()), int(rcv->sess->AD->TimeoutTermed.load()),
                 int(snd->sess->AD->PeerTermed.load()), int(snd->sess->AD->TimeoutTermed.load()),
                 int(pair->a->Failed()), int(pair->b->Failed()),
                 (unsigned long)(*receiver)->Dropped(), (unsigned long)(*dec)->Dropped(),
                 long(std::chrono::duration_cast<std::chrono::milliseconds>(
                          Clock::now() - (*smt)->LastRexTime.load()).count()),
                 long((*smt)->LossCounter()));
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The last sample has to come before the joins, as a thread that has ended is gone from /proc.
  cpu.Sample();
  out.cpu_send = cpu.Of(kSendName);
  out.cpu_recv = cpu.Of(kRecvName);

  // ---- stop everything, blocked tasks first woken
  snd->sess->Exit();
  // Exit and Stop on both sides come before the first join; a task still blocked on a chain or a
  // socket would otherwise keep that join waiting.
  rcv->sess->Exit();
  reloader->Stop();
  rebuilder->Stop();
  (void)pair->a->Complete(snd->sess->Log);
  (void)pair->b->Complete(rcv->sess->Log);
  sending.join();
  sink.join();
  (*srx)->Join();
  (*rrx)->Join();
  (*receiver)->Join();
  (*dec)->Join();
  (*rmt)->JoinDeposit();
  // Not joinable when no stall was asked for, as no thread was then started.
  if (stalling.joinable()) stalling.join();
  (*enc)->Join();
  reader.reset();

  {
    std::lock_guard lock(mu);
    // Done closes the hashes, and the sink that added to them has been joined by now. A file of
    // which no content block arrived has no entry in got.
    for (auto& [k, h] : sums) out.got[k] = h.Done();
  }
  out.content_bytes = hashed.load();
  out.transferred = sp.TransferredBytes.load();
  out.retransferred = sp.RetransferredBytes.load();
  out.send_status = send_result.status;
  out.send_err = snd->sess->Err;
  out.recv_err = rcv->sess->Err;
  out.loss_ids = (*smt)->LossCounter();
  out.dark_spells = (*smt)->DarkSpells();
  out.dark_seconds = std::chrono::duration<double>((*smt)->DarkTime()).count();
  out.deposit_stalls = stalls.load();
  out.repeat_bytes = (*rmt)->reliable().RepeatBytes();
  out.paused_by_ratio = (*smt)->sender()->PausedByRatio();
  out.paused_by_lag = (*smt)->sender()->PausedByLag();
  out.dropped_batches = (*receiver)->Dropped() + (*dec)->Dropped();
  out.kernel_dropped_send = testing::UDPDrops(pair->a->LocalAddr().String());
  out.kernel_dropped_recv = testing::UDPDrops(pair->b->LocalAddr().String());
  if (pair->link) {
    out.reused = pair->link->Reused();
    out.forward = pair->link->Relay().Forward();
    out.reverse = pair->link->Relay().Reverse();
  }
  return out;
}

}  // namespace brimlet::xfer::tunnels::prime::loopback
