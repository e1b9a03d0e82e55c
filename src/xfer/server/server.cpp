#include "xfer/server/server.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "authauth/authauth.h"
#include "confile/confile.h"
#include "db/operator.h"
#include "db/session.h"
#include "db/transfer_ops.h"
#include "db/share.h"
#include "db/storage.h"
#include "dtls/hello.h"
#include "kv/kv.h"
#include "logger/logger.h"
#include "settings/settings.h"
#include "structs/closed_connections.h"
#include "xfer/run/run.h"
#include "xfer/speedo/speedo.h"
#include "xfer/storage/paths.h"
#include "xfer/storage/workers.h"
#include "xfer/tools/tools.h"
#include "xfer/transfer/transfer.h"

namespace brimlet::xfer::server {
namespace {

int64_t WholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// This node's server id ("cluster id" "." "host part").
std::string OwnServerID() {
  auto c = confile::Current();
  return c ? c->ServerID : std::string();
}

// The served runs from their registration to the end of their way out
// (their completion in the store included).
class LiveRuns {
 public:
  void Add(const db::Session* s) {
    std::lock_guard lock(mu_);
    live_.insert(s);
  }
  void Remove(const db::Session* s) {
    {
      std::lock_guard lock(mu_);
      live_.erase(s);
    }
    cv_.notify_all();
  }
  // Whether all of them left before the deadline.
  bool WaitGone(const std::vector<std::shared_ptr<db::Session>>& runs,
                std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] {
      return std::none_of(runs.begin(), runs.end(), [&](const auto& r) { return live_.count(r.get()) > 0; });
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<const db::Session*> live_;
};

LiveRuns& Live() {
  static LiveRuns l;
  return l;
}

// How long a request waits for the earlier runs of its transfer to end:
// well inside the time its initiator waits for the answer.
constexpr auto kEarlierRunsEnd = std::chrono::seconds(5);

// Whether `other`, served here, belongs to an earlier queueing of the
// transfer of `s` by the same owner.
bool EarlierRunOf(const db::Session& other, const db::Session& s) {
  return other.Domain == s.Domain && other.Createdby == s.Createdby &&
         other.TransferID == s.TransferID && other.LastEnqueuedAt < s.LastEnqueuedAt;
}

// Ends the runs of this transfer that this node still serves for an
// earlier queueing (`earlier`: the one this session's own id held), and
// waits for them to finish: their initiator has moved on, and a late write
// of theirs, a completion above all, would land on the records the new run
// begins, ending it as they end.
void EndEarlierRuns(std::shared_ptr<db::Session> earlier, const db::Session& s) {
  std::vector<std::shared_ptr<db::Session>> ending;
  auto end = [&](std::shared_ptr<db::Session> other) {
    if (!other || other.get() == &s || !EarlierRunOf(*other, s)) return;
    other->Status = db::TransferStatus::kAborted;
    other->Exit();
    ending.push_back(std::move(other));
  };
  end(std::move(earlier));
  const int64_t parallel = s.Spec ? std::clamp<int64_t>(s.Spec->Parallel, 1, db::kMaxParallelSessions) : 1;
  for (int64_t i = 0; i < parallel; ++i) {
    const std::string id = db::SessionID(s.TransferID, i, parallel);
    if (id != s.ID) end(db::ServedSessions().Get(id));
  }
  if (ending.empty()) return;
  if (!Live().WaitGone(ending, std::chrono::steady_clock::now() + kEarlierRunsEnd)) {
    s.Log.Warn().Int("runs", static_cast<int64_t>(ending.size())).Msg("earlier runs still ending");
  }
}

// Whether the initiator of the session writes this node's store: its
// server id is of this node's cluster, and the transfer record under the
// keys this side would write is the initiator's own. Its word alone is not
// enough: a peer that only claims the cluster would otherwise switch off
// the records of what it moves here.
bool InitiatorSharesStore(const db::Session& s) {
  const std::string own = OwnServerID();
  const size_t cut = own.find('.');
  if (cut == 0 || cut == std::string::npos) return false;
  const std::string_view peer = s.MachineID;
  if (peer.substr(0, peer.find('.')) != std::string_view(own).substr(0, cut)) return false;
  auto t = db::Operator().GetTransferFromDB(s.Domain, s.TransferID, false);
  return t.ok() && *t && (*t)->Initiator;
}

}  // namespace

bool PeerIsThisNode(std::string_view machine_id, const hznetwork::UDPAddr& peer,
                    const hznetwork::UDPAddr& local) {
  const std::string own = OwnServerID();
  if (own.empty() || machine_id != own) return false;
  if (dtls::IsLoopback(peer)) return true;
  return !local.empty() && dtls::HostText(local) == dtls::HostText(peer);
}

Result<Parsed> parsePayload(std::string_view payload, const hznetwork::UDPAddr& peer,
                            const hznetwork::UDPAddr& local) {
  auto p = dtls::ParsePayload(payload);
  if (!p.ok()) return Status{400, p.error()};
  auto s = db::GetSessionFromRequestBody(p->Session);
  if (!s.ok()) return Status{400, s.error()};
  Parsed out;
  out.Token = std::move(p->Token);
  out.Session = std::make_shared<db::Session>(std::move(*s));
  db::Session& sess = *out.Session;
  // The peer's word alone is not enough: a peer claiming this node's id or
  // cluster would otherwise switch off the file reports, the rate and
  // completion.
  sess.Localhost = PeerIsThisNode(sess.MachineID, peer, local) || InitiatorSharesStore(sess);
  sess.AD = db::NewAD();
  sess.Progress = std::shared_ptr<db::ProgressBar>(sess.AD, &sess.AD->ProgressBar);
  sess.MachineID = OwnServerID();
  return out;
}

// Everything one served request holds, and what its way out must undo.
struct Server::Run {
  std::shared_ptr<hznetwork::Socketer> conn;
  dtls::RequestMessage m;
  std::vector<uint8_t> request;  // the datagram m came in
  std::shared_ptr<db::Session> sess;
  std::shared_ptr<db::Transfer> tran;
  std::shared_ptr<structs::AEAD> sessionKey;
  // The steps set up, undone in reverse order when serve returns.
  bool exitMark = false;
  bool registered = false;
  bool finishedLog = false;
  bool finalStep = false;
  bool closedConn = false;
  // The status task and the file-list task.
  std::jthread status;
  std::jthread fileList;
};

Status Server::echo(Run& run, std::string_view message, int64_t state, std::string error) {
  responseToken_.State = state;
  responseToken_.Err = error.empty() ? std::nullopt : std::optional<std::string>(error);
  dtls::RequestMessage m = run.m;
  m.Payload = responseToken_.Marshal();
  // Until the accepting answer the peer resends its request, to the
  // listener once this socket closes: a refusal is kept to go again.
  auto e = run.closedConn ? requester_->Echo(std::move(m), xpriv_, *run.conn)
                          : requester_->Refuse(std::move(m), xpriv_, *run.conn, run.request);
  if (!e.err.ok()) {
    logger::Get()->Debug().Err(e.err.error).Msg("echo");
  }
  if (run.sess) {
    run.sess->SetErr(error, message);
  } else {
    logger::Get()->Error().Err(error).Msg(message);
  }
  return Status{state >= 400 && state < 600 ? static_cast<int>(state) : 500, std::move(error)};
}

Status Server::multiClientMsgs(Run& run) {
  const uint32_t total = run.m.SeqTotal;
  if (total > kMaxFragments) return Status{400, "request too large"};
  std::vector<std::optional<dtls::RequestMessage>> slots(total);
  size_t filled = 0;
  auto place = [&](dtls::RequestMessage f) {
    if (f.Seq >= total || f.ID != run.m.ID) return;
    if (!slots[f.Seq]) ++filled;
    slots[f.Seq] = std::move(f);
  };
  place(run.m);
  std::vector<uint8_t> buf(static_cast<size_t>(run.m.PMTU) + 64);
  const auto limit = std::chrono::nanoseconds(settings::GetMinDuration("SocketTimeout").ns);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (filled < total && std::chrono::steady_clock::now() < deadline) {
    hznetwork::IOResult r = run.conn->Read(buf);
    if (!r.ok() || r.n <= 0) {
      if (run.conn->Done()) break;
      continue;
    }
    dtls::RequestMessage f;
    if (!requester_->Unmarshal(std::span<const uint8_t>(buf.data(), static_cast<size_t>(r.n)), f)
             .ok()) {
      continue;
    }
    place(std::move(f));
  }
  if (filled < total) return Status{400, "partial request"};
  std::string payload;
  for (auto& s : slots) payload += s->Payload;
  run.m.Payload = std::move(payload);
  return {};
}

Status Server::finalStep(Run& run) {
  db::Session& s = *run.sess;
  if (db::ProgressBar* p = s.RunProgress()) {
    p->ComputeProgress();
    s.Log.Info().RawJSON("remote final progress", p->String()).Msg("");
  }
  if (s.Status == db::TransferStatus::kRunning) s.Status = db::TransferStatus::kCompleted;
  if (!run.tran) return {};
  Status c = db::Operator().CompleteSession(*run.tran, s);
  if (c.ok()) return {};
  const int64_t last = responseToken_.State == 0 ? 200 : responseToken_.State;
  (void)echo(run, "remote complete session", last, c.error);
  return c;
}

Status Server::serve(Run& run) {
  Status st = serveSteps(run);
  // The way out, in this order: the closed-session record, the final step,
  // the log line, the registry, the exit mark.
  if (run.closedConn) {
    const std::string peer = run.conn->RemoteAddr().String();
    structs::ClosedConnections().Store(peer, run.sessionKey);
    run.sess->Log.Trace().Str("remote", peer).Msg("cache remote");
  }
  if (run.finalStep) {
    // A run that could not be completed in the store is no success either.
    Status completed = finalStep(run);
    if (st.ok()) st = completed;
  }
  // The tasks beside the pipeline: the status task sees the status leave
  // running; the file list is closed, so its reader drains and ends.
  if (run.status.joinable()) {
    run.status.request_stop();
    run.status.join();
  }
  if (run.sess && run.sess->RunProgress() && run.sess->RunProgress()->FileList) {
    run.sess->RunProgress()->FileList->Close();
  }
  if (run.fileList.joinable()) run.fileList.join();
  if (run.finishedLog) run.sess->Log.Info().Msg("remote finished");
  // A later run of the session may have taken the entry over.
  if (run.registered) {
    if (db::ServedSessions().Get(run.sess->ID) == run.sess) db::ServedSessions().Set(run.sess->ID, nullptr);
    Live().Remove(run.sess.get());
  }
  if (run.exitMark) run.sess->Exit();
  return st;
}

Status Server::serveSteps(Run& run) {
  // The request, joined from its fragments, and its payload.
  if (run.m.SeqTotal > 1) {
    if (Status s = multiClientMsgs(run); !s.ok()) {
      return echo(run, "request message integrity", 400, s.error);
    }
  }
  auto local = run.conn->Getsockname();
  const hznetwork::UDPAddr& peer = run.conn->RemoteAddr();
  auto parsed = parsePayload(run.m.Payload, peer, local.ok() ? *local : hznetwork::UDPAddr{});
  if (!parsed.ok()) return echo(run, "", 400, parsed.error());
  run.sess = parsed->Session;
  run.exitMark = true;
  db::Session& sess = *run.sess;

  // The session's own logger and path values; a spec whose paths climb out
  // of their folders is refused before the session counts as served.
  sess.Log = logger::Get()->With().Str("session", sess.ID).Logger();
  sess.PMTU = run.m.PMTU;
  if (!sess.Spec) return echo(run, "", 400, "session has no spec");
  db::Spec& spec = *sess.Spec;
  // The peer's paths never climb out of the folders they start from.
  if (Status s = storage::SpecPathsCheck(spec); !s.ok()) return echo(run, "", s.code, s.error);
  std::shared_ptr<db::Session> earlier = db::ServedSessions().Get(sess.ID);
  db::ServedSessions().Set(sess.ID, run.sess);
  Live().Add(run.sess.get());
  run.registered = true;

  // Who asks, and for what.
  const std::string& share_name = spec.RemoteShare();
  // Its reads are made again while the store elects a leader: the
  // initiator would otherwise see its session fail for a moment's trouble.
  auto aa = db::RetryTransient(
      [&] { return authauth::AA("", share_name, spec.RemotePermissions(), parsed->Token, sess.Domain); });
  if (!aa.ok()) return echo(run, "", aa.code(), aa.error());
  std::shared_ptr<db::Storage> storage_rec;
  std::shared_ptr<db::Share> share_rec;
  if (share_name.empty()) {
    if (aa->user.Role != db::UserRole::kSuper) {
      return echo(run, "", 403, std::string(authauth::kInsufficientPermission));
    }
    auto [root_share, root_storage] = db::GetLocalRootShareStorage();
    storage_rec = std::make_shared<db::Storage>(std::move(root_storage));
    share_rec = std::make_shared<db::Share>(std::move(root_share));
  } else {
    if (!aa->storage || !aa->share) return echo(run, "", 404, "share not found");
    storage_rec = std::make_shared<db::Storage>(std::move(*aa->storage));
    share_rec = std::make_shared<db::Share>(std::move(*aa->share));
  }
  if (aa->claims) {
    const db::JWTToken* claims = &*aa->claims;
    if (Status s = authauth::JWTRemoteShareAccess(claims, sess); !s.ok()) {
      return echo(run, "", 403, s.error);
    }
    if (Status s = authauth::JWTRemotePathsAccess(claims, sess); !s.ok()) {
      return echo(run, "", 403, s.error);
    }
  }

  // The session takes the log level, owner, domain, storage and share it
  // runs under.
  sess.Log.SetLevel(
      settings::GetEqualLogLevel("EqualTransferLogLevel", {storage_rec->Settings, share_rec->Settings}));
  sess.Log.Info().Msg("remote started");
  run.finishedLog = true;
  sess.Createdby = aa->user.ID;
  sess.Lastupdatedby = aa->user.ID;
  sess.LocalCluster = true;
  sess.Domain = share_rec->Domain;
  storage_rec->WithMeta = true;
  sess.Storage = storage_rec;
  sess.Share = share_rec;
  spec.Storage = storage_rec->ID;
  sess.Loopback = dtls::IsLoopback(peer);

  // The served session in the store.
  EndEarlierRuns(std::move(earlier), sess);
  auto posted = db::Operator().RemotePostSession(sess);
  if (!posted.ok()) return echo(run, "remote post session", posted.code(), posted.error());
  if (posted.has_value() && posted->T) {
    run.tran = posted->T;
    if (run.tran->Spec) run.tran->Spec->Storage = storage_rec->ID;
    sess.Tran = run.tran;
  }
  run.finalStep = true;

  // The storage back-end, and what the spec asks of it. Its writers put
  // their reports on the run's queue.
  auto reports = std::make_shared<storage::ReportQueue>();
  auto fs = tools::GetStorageSystem({storage_rec, share_rec, run.sess, reports});
  if (!fs.ok() || !fs.has_value() || !*fs) {
    Status s = fs.ok() ? Status::Err("no storage back-end") : fs.status();
    return echo(run, "", s.code, s.error);
  }
  std::shared_ptr<storage::StorageI> backend = *fs;
  if (spec.Source.Filters) (void)spec.Source.Filters->CompileFilters();
  if (!share_name.empty()) {
    auto dot = backend->Stat(storage::Join(backend->GetCD(), storage::kDotFolder));
    if (!dot.ok()) return echo(run, "", 500, dot.error());
  }
  if (sess.Side() == "source") {
    if (Status s = backend->SetCD(spec.Source.CD); !s.ok()) return echo(run, "", s.code, s.error);
  }
  if (Status s = authauth::FeatureAllowedRemote(sess); !s.ok()) {
    return echo(run, "", 403, s.error);
  }

  // Rates, the fresh key, and the path values the initiator measured.
  sess.MaxRate = settings::GetMinRate("MaxRate", {storage_rec->Settings, share_rec->Settings});
  const settings::Rate rate = settings::GetMinRate(
      "MaxRate", {storage_rec->Settings, share_rec->Settings, spec.TransferSpecSettings});
  spec.SetMaxRate(rate);
  if (sess.Unfairness < 1) sess.Unfairness = 20;
  // The controller starts from the path's least round trip.
  if (run.conn->Rtt()) run.conn->Rtt()->SetMRtt(std::chrono::nanoseconds(run.m.MRTT));
  auto sp = speedo::NewSpeedo(run.sess, run.conn, static_cast<double>(rate.bps), sess.Unfairness);
  if (!sp.ok()) return echo(run, "", 500, sp.error());
  auto fresh = dtls::XKey::Generate();
  if (!fresh.ok()) return echo(run, "", 500, fresh.error());
  run.conn->PacketSize = run.m.PMTU;
  sess.Log.Info()
      .Int("pmtu", run.m.PMTU)
      .Int("mrtt", WholeMillis(std::chrono::nanoseconds(run.m.MRTT)))
      .Msg("remote");

  // Accept, under the fresh key.
  dtls::RequestMessage ok = run.m;
  responseToken_ = db::ResponseToken{200, std::nullopt};
  ok.Payload = responseToken_.Marshal();
  auto e = requester_->Echo(std::move(ok), *fresh, *run.conn);
  if (!e.err.ok()) return e.err;
  run.sessionKey = e.aead;
  run.conn->SetAEAD(e.aead);
  run.closedConn = true;
  sess.Log.Debug()
      .Str("remote_address", peer.String())
      .Int("pmtu", run.m.PMTU)
      .Int("mrtt", WholeMillis(std::chrono::nanoseconds(run.m.MRTT)))
      .Str("opt", db::String(spec.Action))
      .Msg("request received");

  // The status task, and the file list when the spec reports files.
  if (run.tran) {
    if (settings::GetBool("ReportFile", {spec.TransferSpecSettings})) {
      run.fileList = std::jthread([s = run.sess] { (void)db::Operator().ReportFileList(*s); });
    }
    run.status = std::jthread([t = run.tran, s = run.sess](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      while (s->Status == db::TransferStatus::kRunning) {
        if (cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; })) break;
        if (s->Status != db::TransferStatus::kRunning) break;
        if (db::ProgressBar* p = s->RunProgress()) {
          p->ComputeProgress();
          s->Log.Info().RawJSON("remote progress", p->String()).Msg("");
        }
        // The served node records only the first session of a transfer
        // (later ones write nothing), so the first of several to end
        // completes the stored transfer while its siblings still run:
        // from the store a served session takes an abort, never a
        // completion that is not its own.
        db::Session probe = *s;
        (void)db::Operator().UpdateSession(*t, probe);
        s->Lastupdatedat = probe.Lastupdatedat;
        s->OwnRevision = probe.OwnRevision;
        if (probe.Status == db::TransferStatus::kAborted) s->Status = db::TransferStatus::kAborted;
        if (stop.stop_requested()) break;
      }
    });
  }

  // The run. A failure goes to the peer, the session and the caller.
  auto pipe = std::make_shared<xfer::run::Run>();
  pipe->session = run.sess;
  pipe->conn = run.conn;
  pipe->backend = backend;
  pipe->speedo = *sp;
  pipe->requester = requester_;
  pipe->key = *fresh;
  pipe->reports = std::move(reports);
  pipe->remote_side = true;
  pipe->knobs = xfer::run::ResolveKnobs(sess);
  auto pipeline = transfer::Transfer::New(std::move(pipe));
  if (!pipeline.has_value()) return echo(run, "", 500, pipeline.error());
  Status r = (*pipeline)->Run();
  (*pipeline)->Stop();
  if (!r.ok()) return echo(run, "", 500, r.error);
  return {};
}

Status Server::Serve(int64_t, std::shared_ptr<hznetwork::Socketer> conn, const dtls::XKey& xpriv,
                     std::span<const uint8_t> dgram) {
  // Held for the whole session: a logger swapped meanwhile (a settings
  // change) is freed once its last holder lets it go.
  const std::shared_ptr<const logger::Logger> plogp = logger::Get();
  const logger::Logger& plog = *plogp;
  if (!conn) return Status::Err("serve: no socket");
  xpriv_ = xpriv;
  requester_ = std::shared_ptr<dtls::Requester>(dtls::Requester::Server(conn, xpriv));
  Run run;
  run.conn = conn;
  run.request.assign(dgram.begin(), dgram.end());
  if (Status s = requester_->Validate(dgram, run.m); !s.ok()) {
    (void)conn->Complete(plog);
    return s;
  }
  Status st;
  try {
    st = serve(run);
  } catch (const std::exception& e) {
    st = Status::Err(std::string("serve: ") + e.what());
  }
  if (!st.ok()) plog.Error().Err(st.error).Msg("serve");
  (void)conn->Complete(plog);
  return st;
}

std::unique_ptr<interfaces::ServeI> New() { return std::make_unique<Server>(); }

}  // namespace brimlet::xfer::server
