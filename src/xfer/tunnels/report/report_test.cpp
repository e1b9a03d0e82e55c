// The report and remove-after tunnels between two loopback endpoints
// through the relay, and their Process on crafted packets.
#include "xfer/tunnels/report/report.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db/session.h"
#include "logger/test_util.h"
#include "structs/byteorder.h"
#include "testing/stream_tunnel.h"
#include "testing/tunnel_link.h"
#include "testing/helpers.h"
#include "testing/local_testenv.h"

namespace brimlet::xfer::tunnels::report {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using brimlet::testing::Eventually;
using logger::testing::CaptureSink;

using logger::testing::HasRecord;

std::shared_ptr<db::Session> ListingSession(std::shared_ptr<CaptureSink> sink) {
  auto s = testing::RunningSession(std::move(sink));
  s->TransferID = "tr1";
  s->Domain = "do1";
  s->AuthorizedBy = "alice";
  s->Spec = std::make_shared<db::Spec>();
  s->Spec->TransferSpecSettings.ReportFile = true;
  return s;
}

std::vector<db::TransferFile> Drain(db::FileListQueue& q) {
  std::vector<db::TransferFile> out;
  while (auto f = q.Pop(false)) out.push_back(*f);
  return out;
}

// One side of each end: the receiving side sends the writers' reports,
// the sending side takes them in against its tree.
struct ReportEnds {
  std::shared_ptr<CaptureSink> send_log = std::make_shared<CaptureSink>();
  std::shared_ptr<CaptureSink> recv_log = std::make_shared<CaptureSink>();
  std::shared_ptr<db::Session> send_sess = ListingSession(send_log);
  std::shared_ptr<db::Session> recv_sess = ListingSession(recv_log);
  std::shared_ptr<partree::Partree> tree = std::make_shared<partree::Partree>();
  std::shared_ptr<ReportQueue> reports = std::make_shared<ReportQueue>();
  std::shared_ptr<structs::AList<storage::ReportPtr>> removals =
      std::make_shared<structs::AList<storage::ReportPtr>>();
  std::unique_ptr<testing::TunnelLink> link;
  std::unique_ptr<ReportTunnel> sender;    // sends the reports
  std::unique_ptr<ReportTunnel> receiver;  // takes them in
  std::unique_ptr<testing::Pump> a_pump, b_pump;

  explicit ReportEnds(const testing::TunnelLink::Options& o) {
    auto l = testing::TunnelLink::Start(o);
    EXPECT_TRUE(l.ok()) << l.error();
    link = std::move(*l);
    auto rrun = testing::TunnelRun(recv_sess, true);
    auto srun = testing::TunnelRun(send_sess, false);
    srun->remover = std::shared_ptr<RemoveQueue>(removals);
    auto s = NewReportTunnel(*rrun, kReportTunnel, reports, nullptr, link->a);
    auto r = NewReportTunnel(*srun, kReportTunnel, nullptr, tree, link->b);
    EXPECT_TRUE(s.ok() && r.ok());
    sender = std::move(*s);
    receiver = std::move(*r);
    // Each read holds no more than the packet size: a sealed report that
    // grew beyond it would arrive cut and never open.
    const size_t read = static_cast<size_t>(o.packet_size);
    a_pump = std::make_unique<testing::Pump>(
        link->a, [this](std::span<uint8_t> p) { if (p[0] == kReportTunnel) sender->Rex(p); }, read);
    b_pump = std::make_unique<testing::Pump>(
        link->b, [this](std::span<uint8_t> p) { if (p[0] == kReportTunnel) receiver->Rex(p); },
        read);
  }
  ~ReportEnds() {
    a_pump.reset();
    b_pump.reset();
  }

  int64_t File(const std::string& path, bool folder = false) {
    partree::PathPair pp;
    pp.SRC = "/src" + path;
    pp.Path = path;
    partree::FileInfoFields f;
    f.Mode = folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    f.Type = folder ? db::FileTypeEnum::kFolder : db::FileTypeEnum::kFile;
    f.Name = path.substr(1);
    f.Path = pp.SRC;
    pp.FI = std::make_shared<partree::StaticFileInfo>(f);
    return tree->WritePP(pp)->node->ID;
  }
};

class ReportTunnelStream : public ::testing::TestWithParam<int64_t> {};

// A stream of files, one of them failed with a 2000-character error:
// every report arrives; the failed file is marked, recorded on the
// session, neither listed nor removed; merged files go to the remover,
// folders are never listed; the end of stream closes the lists and
// carries the written counters.
TEST_P(ReportTunnelStream, EveryReportArrivesAndIsSorted) {
  testing::TunnelLink::Options o;
  o.packet_size = GetParam();
  o.seed = 7;
  o.forward = {.loss = 0.05, .reorder = 0.05};
  o.reverse = {.loss = 0.05};
  ReportEnds e(o);
  constexpr int kFiles = 300;
  std::vector<int64_t> ids;
  for (int i = 0; i < kFiles; ++i) ids.push_back(e.File("/f" + std::to_string(i)));
  const int64_t folder = e.File("/d", true);
  const std::string long_error(2000, 'e');
  const int failed = 123;
  const int not_merged = 200;

  auto receiving = std::async(std::launch::async, [&] { return e.receiver->FinilizeReceive(false); });
  auto sending = std::async(std::launch::async, [&] { return e.sender->Send(); });
  auto report = [&](int64_t fid, uint8_t kind, bool merged, std::string err) {
    auto r = std::make_shared<structs::ReportPacket>();
    r->Merged = merged;
    r->From = storage::kTreeMain;
    r->FID = fid;
    r->Size = fid * 10;
    r->FType = kind;
    r->Path = "/dst/" + std::to_string(fid);
    r->Err = std::move(err);
    e.reports->Push(r);
  };
  for (int i = 0; i < kFiles; ++i) {
    report(ids[i], partree::kKindFile, i != failed && i != not_merged,
           i == failed ? long_error : "");
    // Pacing, not a wait: the reports come in bursts as writers send
    // them. A busy machine changes only the bursts' shape.
    if (i % 50 == 0) std::this_thread::sleep_for(milliseconds(5));
  }
  report(folder, partree::kKindFolder, true, "");
  e.recv_sess->AD->ProgressBar.WrittenFiles = kFiles - 1;
  e.recv_sess->AD->ProgressBar.WrittenBytes = 4242;
  e.reports->Close();

  ASSERT_EQ(sending.wait_for(seconds(30)), std::future_status::ready);
  const SendResult sent = sending.get();
  EXPECT_TRUE(sent.status.ok()) << sent.status.error;
  EXPECT_GT(sent.n, 0);
  ASSERT_EQ(receiving.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_TRUE(receiving.get().ok());

  // The failed file: its error, cut to what one packet carries.
  const size_t carried = static_cast<size_t>(GetParam()) - 92;
  EXPECT_EQ(e.send_sess->Err, long_error.substr(0, carried));
  ASSERT_NE(e.tree->GetPath(ids[failed])->GetErr(), nullptr);
  EXPECT_EQ(e.tree->GetPath(ids[failed])->GetErr()->error, long_error.substr(0, carried));
  EXPECT_TRUE(HasRecord(*e.send_log, "report", "\"level\":\"error\""));

  // The sending side lists every file but the failed one and the folder,
  // with its own paths; the remover gets the merged ones.
  std::vector<db::TransferFile> listed = Drain(*e.send_sess->AD->ProgressBar.FileList);
  ASSERT_EQ(listed.size(), size_t(kFiles - 1));
  EXPECT_EQ(listed[0].Path, "/f0");
  EXPECT_EQ(listed[0].FileType, "file");
  EXPECT_EQ(listed[0].Size, ids[0] * 10);
  EXPECT_EQ(listed[0].TransferID, "tr1");
  EXPECT_EQ(listed[0].Domain, "do1");
  EXPECT_EQ(listed[0].AuthorizedBy, "alice");
  for (const auto& f : listed) EXPECT_NE(f.Path, "/f" + std::to_string(failed));
  std::vector<int64_t> removed;
  while (auto r = e.removals->Pop()) removed.push_back((*r)->FID);
  std::vector<int64_t> want;
  for (int i = 0; i < kFiles; ++i)
    if (i != failed && i != not_merged) want.push_back(ids[i]);
  want.push_back(folder);  // made whole at the destination, so it may go
  EXPECT_EQ(removed, want);
  EXPECT_TRUE(e.removals->Closed());

  // The receiving side listed what it wrote, also the failed file with
  // its error, never the folder.
  std::vector<db::TransferFile> wrote = Drain(*e.recv_sess->AD->ProgressBar.FileList);
  EXPECT_EQ(wrote.size(), size_t(kFiles));
  EXPECT_EQ(wrote[failed].Err, long_error);

  EXPECT_EQ(e.send_sess->AD->ProgressBar.WrittenFiles.load(), kFiles - 1);
  EXPECT_EQ(e.send_sess->AD->ProgressBar.WrittenBytes.load(), 4242);
  EXPECT_TRUE(HasRecord(*e.send_log, "report process EOF"));
  EXPECT_TRUE(HasRecord(*e.recv_log, "report send done", "\"lid\":"));
  EXPECT_TRUE(e.link->Reused().empty());
}

INSTANTIATE_TEST_SUITE_P(PacketSizes, ReportTunnelStream, ::testing::Values(1440, 946));

std::unique_ptr<testing::TunnelLink> Link() {
  auto l = testing::TunnelLink::Start({});
  EXPECT_TRUE(l.ok()) << l.error();
  return l.ok() ? std::move(*l) : nullptr;
}

std::vector<uint8_t> Wire(uint8_t tunnel, const structs::ReportPacket& r, size_t limit = 1440) {
  structs::ReportPacket c = r;
  c.Header = {tunnel, kKindReport, 614, 0};
  structs::ReportPacket::Encoded e = c.Marshal(limit);
  e.buf.resize(e.len);
  return e.buf;
}

std::vector<uint8_t> End(uint8_t tunnel, int64_t written_files) {
  reliable::ControlPacket c;
  c.Header = {tunnel, reliable::kKindEOF, 614, 0};
  c.Progress.WrittenFiles = written_files;
  std::vector<uint8_t> b(reliable::ControlPacket::kSize);
  c.Marshal(b);
  return b;
}

// The sending side's Process: short reports are dropped; a report of an
// unknown file changes only the session error; a merged report that names
// another tree than the main one is listed but never removed; a session
// local to this node lists nothing; the end sets the written counters
// even to 0 and closes the remover's list and the file list.
TEST(ReportTunnel, ProcessSortsWhatTheDestinationReports) {
  auto link = Link();
  ASSERT_TRUE(link);
  auto log = std::make_shared<CaptureSink>();
  auto sess = ListingSession(log);
  auto tree = std::make_shared<partree::Partree>();
  partree::PathPair pp{.SRC = "/src/f", .Path = "/f"};
  const int64_t f = tree->WritePP(pp)->node->ID;
  auto removals = std::make_shared<structs::AList<storage::ReportPtr>>();
  auto run = testing::TunnelRun(sess, false);
  run->remover = std::shared_ptr<RemoveQueue>(removals);
  auto t = NewReportTunnel(*run, kReportTunnel, nullptr, tree, link->b);
  ASSERT_TRUE(t.ok()) << t.error();
  db::FileListQueue& list = *sess->AD->ProgressBar.FileList;

  structs::ReportPacket r;
  r.Merged = true;
  r.From = storage::kTreeMain;
  r.FID = f;
  r.Err = "x";
  const std::vector<uint8_t> whole = Wire(kReportTunnel, r);
  (*t)->Process(std::span(whole).first(60));
  EXPECT_TRUE(sess->Err.empty());
  r.FID = 999;
  r.Err = "write /f: no space left on device";
  (*t)->Process(Wire(kReportTunnel, r));
  EXPECT_EQ(sess->Err, "write /f: no space left on device");
  EXPECT_EQ(list.Len(), 0);

  r.FID = f;
  r.Err.clear();
  r.From = storage::kTreeResume;  // merged, but not of the main tree
  (*t)->Process(Wire(kReportTunnel, r));
  EXPECT_EQ(removals->Len(), 0);
  EXPECT_EQ(list.Len(), 1);
  r.From = storage::kTreeMain;
  sess->Localhost = true;
  (*t)->Process(Wire(kReportTunnel, r));
  EXPECT_EQ(list.Len(), 1);
  EXPECT_EQ(removals->Len(), 1);

  sess->AD->ProgressBar.WrittenFiles = 5;
  (*t)->Process(End(kReportTunnel, 0));
  EXPECT_EQ(sess->AD->ProgressBar.WrittenFiles.load(), 0);
  EXPECT_TRUE(removals->Closed());
  EXPECT_EQ(list.Pop(true)->Path, "/f");
  EXPECT_FALSE(list.Pop(true).has_value());  // closed
  EXPECT_EQ((*t)->reliable().ProcessDone.load(), 1);
  EXPECT_TRUE(HasRecord(*log, "report process EOF"));
}

// The receiving side's Process of removal results: From 34 through the
// path index, From 103 through this side's tree by its own id; any other
// origin, or one this side has no index for, changes only the session
// error.
TEST(ReportRemoverTunnel, ProcessRecordsFailedRemovals) {
  auto link = Link();
  ASSERT_TRUE(link);
  auto log = std::make_shared<CaptureSink>();
  auto sess = ListingSession(log);
  auto tree = std::make_shared<partree::Partree>();
  partree::PathPair other{.SRC = "/dst/o", .Path = "/o"};
  partree::PathPair pp{.SRC = "/dst/f", .Path = "/f"};
  tree->WritePP(other);
  const int64_t own = tree->WritePP(pp)->node->ID;
  auto index = std::make_shared<partree::PathRebuilder>();
  auto cpi = std::make_shared<partree::CheckPathInfo>();
  cpi->ID = 7;
  cpi->Name = "/same";
  index->Rebuild(cpi);
  auto run = testing::TunnelRun(sess, true);
  auto t = NewReportRemoverTunnel(*run, nullptr, tree, index, link->b);
  ASSERT_TRUE(t.ok()) << t.error();
  auto plain = NewReportRemoverTunnel(*run, nullptr, nullptr, nullptr, link->b);
  ASSERT_TRUE(plain.ok());

  structs::ReportPacket r;
  r.From = storage::kTreeResume;
  r.FID = 7;
  r.Err = "Remove /src/same: permission denied";
  (*t)->Process(Wire(kRemoverTunnel, r));
  EXPECT_EQ(sess->Err, r.Err);
  ASSERT_NE(index->GetCPI(7)->Err.Load(), nullptr);
  EXPECT_TRUE(HasRecord(*log, "remove after report", "\"path\":\"/same\""));
  EXPECT_TRUE(HasRecord(*log, "remover after report", "\"level\":\"error\""));

  r.From = storage::kTreeMain;
  r.FID = 1;  // the sending side's id
  r.RFID = own;
  r.Err = "Remove /src/f: directory not empty";
  (*t)->Process(Wire(kRemoverTunnel, r));
  ASSERT_NE(tree->GetPath(own)->GetErr(), nullptr);
  EXPECT_EQ(tree->GetPath(own)->GetErr()->error, r.Err);
  EXPECT_EQ(tree->GetPath(1)->GetErr(), nullptr);
  EXPECT_TRUE(HasRecord(*log, "remove after report", "\"path\":\"/dst/f\""));

  for (int64_t from : {int64_t(55), storage::kTreeResume}) {
    sess->Err.clear();
    r.From = from;
    r.FID = 1;
    r.RFID = 1;
    r.Err = "elsewhere";
    (from == 55 ? *t : *plain)->Process(Wire(kRemoverTunnel, r));
    EXPECT_EQ(sess->Err, "elsewhere");
    EXPECT_EQ(tree->GetPath(1)->GetErr(), nullptr);
  }

  r.From = storage::kTreeMain;
  r.RFID = 1;
  r.Err.clear();
  (*t)->Process(Wire(kRemoverTunnel, r));
  EXPECT_EQ(tree->GetPath(1)->GetErr(), nullptr);
  EXPECT_TRUE(HasRecord(*log, "remove after report", "\"level\":\"trace\",\"path\":\"/dst/o\""));
  (*t)->Process(End(kRemoverTunnel, 0));
  EXPECT_EQ((*t)->reliable().ProcessDone.load(), 1);
  EXPECT_TRUE(HasRecord(*log, "remover process EOF"));
}

// While idle a tunnel sends one control packet a tick; once a report went
// out the tick also repeats it until the peer acknowledges it. Told by
// what crossed the link, in its order, and by a count no loaded machine
// can push up (ticks are a tick apart at the least), rather than by how
// many came in a second.
TEST(ReportTunnel, TicksRepeatTheLastReportUntilAcknowledged) {
  testing::TunnelLink::Options o;
  o.forward.record_arrivals = true;
  auto started = testing::TunnelLink::Start(o);
  ASSERT_TRUE(started.ok()) << started.error();
  auto link = std::move(*started);
  auto sess = ListingSession(nullptr);
  auto peer = ListingSession(nullptr);
  auto reports = std::make_shared<ReportQueue>();
  auto tree = std::make_shared<partree::Partree>();
  auto srun = testing::TunnelRun(sess, true);
  auto prun = testing::TunnelRun(peer, false);
  auto t = NewReportTunnel(*srun, kReportTunnel, reports, nullptr, link->a);
  auto r = NewReportTunnel(*prun, kReportTunnel, nullptr, tree, link->b);
  ASSERT_TRUE(t.ok() && r.ok());
  testing::Pump pa(link->a, [&](std::span<uint8_t> p) { (*t)->Rex(p); });
  const auto t0 = Clock::now();
  auto sending = std::async(std::launch::async, [&] { return (*t)->Send(); });
  // A failed step still ends the send loop before the future waits on it.
  struct CloseAtEnd {
    std::shared_ptr<ReportQueue> q;
    ~CloseAtEnd() { q->Close(); }
  } close_at_end{reports};
  // The sizes of what a sent, in the order it crossed.
  auto sizes = [&] {
    std::vector<uint32_t> out;
    for (const auto& a : link->Relay().Forward().arrivals) out.push_back(a.bytes);
    return out;
  };
  // At most one tick in each tick's time since the start, however late.
  auto most_ticks = [&] { return static_cast<size_t>((Clock::now() - t0) / ReportStream::kTick) + 1; };
  constexpr size_t kSeen = 5;  // ticks looked at in each phase

  // Idle: control packets alone, one a tick at most.
  ASSERT_TRUE(Eventually([&] { return sizes().size() >= kSeen; }));
  std::vector<uint32_t> idle = sizes();
  EXPECT_LE(idle.size(), most_ticks());
  const uint32_t control = idle[0];
  for (uint32_t b : idle) EXPECT_EQ(b, control) << "only control packets while idle";

  // Unacknowledged: the report, then at every tick its control packet and
  // the report again.
  reports->Push(std::make_shared<structs::ReportPacket>());
  auto report_at = [&](const std::vector<uint32_t>& v) {
    for (size_t i = idle.size(); i < v.size(); ++i) {
      if (v[i] != control) return i;
    }
    return v.size();
  };
  ASSERT_TRUE(Eventually([&] {
    const auto v = sizes();
    return v.size() >= report_at(v) + 2 * kSeen + 1;
  }));
  std::vector<uint32_t> unacked = sizes();
  const size_t first = report_at(unacked);
  const uint32_t report = unacked[first];
  EXPECT_NE(report, control);
  size_t controls = 0;
  for (size_t i = 0; i < unacked.size(); ++i) controls += unacked[i] == control;
  EXPECT_LE(controls, most_ticks());
  for (size_t i = idle.size(); i < first; ++i) EXPECT_EQ(unacked[i], control) << i;
  for (size_t i = first + 1; i + 1 < unacked.size(); i += 2) {
    EXPECT_EQ(unacked[i], control) << i;
    EXPECT_EQ(unacked[i + 1], report) << i << ": the tick repeats the unacknowledged report";
  }
  {
    // Acknowledged: control packets alone again (past a tick that may
    // have been under way when the acknowledgement came).
    testing::Pump pb(link->b, [&](std::span<uint8_t> p) { (*r)->Rex(p); });
    ASSERT_TRUE(Eventually([&] { return (*t)->reliable().MCID.load() >= 0; }));
    ASSERT_EQ((*t)->reliable().MCID.load(), 0);
    const size_t acked_at = sizes().size() + 2;
    ASSERT_TRUE(Eventually([&] { return sizes().size() >= acked_at + kSeen; }));
    const std::vector<uint32_t> acked = sizes();
    for (size_t i = acked_at; i < acked.size(); ++i) {
      EXPECT_EQ(acked[i], control) << i << ": no repeat once acknowledged";
    }
    reports->Close();
    ASSERT_EQ(sending.wait_for(seconds(60)), std::future_status::ready);
  }
  EXPECT_TRUE(sending.get().status.ok());
}

// Remove-after from end to end over loopback, against a local source:
// exactly the merged files go (and the folder they emptied), nothing
// under the hidden folder or outside the share; a removal that fails
// comes back and fails the file on the receiving side.
TEST(ReportRemoverTunnel, RemoveAfterRemovesMergedFilesAndReturnsFailures) {
  testing::TunnelLink::Options o;
  o.seed = 11;
  o.forward = {.loss = 0.05};
  o.reverse = {.loss = 0.05};
  auto l = testing::TunnelLink::Start(o);
  ASSERT_TRUE(l.ok()) << l.error();
  auto link = std::move(*l);

  // The sending side, holding the sources.
  local::testenv::Env src;
  auto send_log = std::make_shared<CaptureSink>();
  src.session->Status = db::TransferStatus::kRunning;
  src.session->Log = logger::Logger(send_log, logger::LogLevel::Trace, false);
  src.session->Spec->Source.Share = "s1";
  src.session->Spec->Source.Paths = {"/a", "/b", "/sub", "/full"};
  src.dir.Must("mkdir -p outside share/sub share/full share/.brimlet/s1/.meta && echo a > share/a"
               " && echo b > share/b && echo c > share/sub/c && echo k > share/full/k"
               " && echo m > share/.brimlet/s1/.meta/x && echo o > outside/o");
  auto st = src.MustOpen();
  ASSERT_TRUE(st);
  auto tree = std::make_shared<partree::Partree>();
  std::map<std::string, int64_t> ids;
  for (const auto& [src_path, path] : std::vector<std::pair<std::string, std::string>>{
           {src.Root() + "a", "/a"},
           {src.Root() + "b", "/b"},
           {src.Root() + "sub/c", "/sub/c"},
           {src.Root() + "full", "/full"},  // a file when found, a folder now
           {src.Root() + ".brimlet/s1/.meta/x", "/x"},
           {src.dir.Join("outside/o"), "/o"}}) {
    partree::PathPair pp{.SRC = src_path, .Path = path};
    ids[path] = tree->WritePP(pp)->node->ID;
  }
  auto results = std::make_shared<ReportQueue>();
  std::shared_ptr<storage::RemoverI> remover =
      st->GetRemover({{storage::kTreeMain, tree}}, results);
  auto srun = testing::TunnelRun(src.session, false);
  srun->remover = remover;
  auto s_reports = NewReportTunnel(*srun, kReportTunnel, nullptr, tree, link->b);
  auto s_results = NewReportRemoverTunnel(*srun, results, nullptr, nullptr, link->b);
  ASSERT_TRUE(s_reports.ok() && s_results.ok());

  // The receiving side: its own tree, filed in another order, so its ids
  // are not the sender's.
  auto recv_log = std::make_shared<CaptureSink>();
  auto recv = ListingSession(recv_log);
  auto rtree = std::make_shared<partree::Partree>();
  std::map<std::string, int64_t> rids;
  for (const char* p : {"/o", "/x", "/full", "/sub/c", "/b", "/a"}) {
    partree::PathPair pp{.SRC = std::string("/dst") + p, .Path = p};
    rids[p] = rtree->WritePP(pp)->node->ID;
  }
  auto reports = std::make_shared<ReportQueue>();
  auto rrun = testing::TunnelRun(recv, true);
  auto r_reports = NewReportTunnel(*rrun, kReportTunnel, reports, nullptr, link->a);
  auto r_results = NewReportRemoverTunnel(*rrun, nullptr, rtree, nullptr, link->a);
  ASSERT_TRUE(r_reports.ok() && r_results.ok());

  auto route = [](ReliableTunnel& reports_t, ReliableTunnel& results_t) {
    return [&](std::span<uint8_t> p) {
      if (p[0] == kReportTunnel) reports_t.Rex(p);
      if (p[0] == kRemoverTunnel) results_t.Rex(p);
    };
  };
  testing::Pump pa(link->a, route(**r_reports, **r_results));
  testing::Pump pb(link->b, route(**s_reports, **s_results));
  std::jthread working([&] { remover->Work(); });
  auto results_sent = std::async(std::launch::async, [&] { return (*s_results)->Send(); });
  auto results_in = std::async(std::launch::async, [&] { return (*r_results)->FinilizeReceive(false); });
  auto reports_sent = std::async(std::launch::async, [&] { return (*r_reports)->Send(); });
  for (const auto& [path, merged] : std::vector<std::pair<std::string, bool>>{
           {"/a", true}, {"/b", false}, {"/sub/c", true}, {"/full", true}, {"/x", true},
           {"/o", true}}) {
    auto r = std::make_shared<structs::ReportPacket>();
    r->Merged = merged;
    r->From = storage::kTreeMain;
    r->FID = ids[path];
    r->RFID = rids[path];
    r->FType = partree::kKindFile;
    r->Path = path;
    reports->Push(r);
  }
  reports->Close();
  ASSERT_EQ(reports_sent.wait_for(seconds(30)), std::future_status::ready);
  ASSERT_EQ(results_sent.wait_for(seconds(30)), std::future_status::ready);
  ASSERT_EQ(results_in.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_TRUE(reports_sent.get().status.ok());
  EXPECT_TRUE(results_sent.get().status.ok());
  EXPECT_TRUE(results_in.get().ok());
  working.join();

  EXPECT_EQ(src.dir.Must("cd share && find . | sort | tr '\\n' ' '"),
            ". ./.brimlet ./.brimlet/s1 ./.brimlet/s1/.meta ./.brimlet/s1/.meta/x ./.brimlet/s1/trash"
            " ./b ./full ./full/k ");
  EXPECT_EQ(src.dir.Must("cat outside/o"), "o");
  EXPECT_EQ(src.session->AD->ProgressBar.DeletedFiles.load(), 2);
  EXPECT_TRUE(HasRecord(*send_log, "remove after", "directory not empty"));

  // The failure came back: the receiving side's own node of the file.
  ASSERT_NE(rtree->GetPath(rids["/full"])->GetErr(), nullptr);
  EXPECT_NE(recv->Err.find("directory not empty"), std::string::npos) << recv->Err;
  EXPECT_TRUE(HasRecord(*recv_log, "remove after report", "\"path\":\"/dst/full\""));
  EXPECT_TRUE(HasRecord(*recv_log, "remover after report", "\"level\":\"error\""));
  for (const char* p : {"/a", "/b", "/sub/c", "/x", "/o"}) {
    EXPECT_EQ(rtree->GetPath(rids[p])->GetErr(), nullptr) << p;
  }
  EXPECT_TRUE(HasRecord(*send_log, "remover send done"));
  EXPECT_TRUE(HasRecord(*recv_log, "remover process EOF"));
  EXPECT_TRUE(link->Reused().empty());
}

}  // namespace
}  // namespace brimlet::xfer::tunnels::report
