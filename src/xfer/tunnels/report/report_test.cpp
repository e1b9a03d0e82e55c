// The report and remove-after tunnels between two loopback endpoints
// through the relay, and their Process on crafted packets.
#include "xfer/tunnels/report/report.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "logger/test_util.h"
#include "structs/byteorder.h"
#include "testing/stream_tunnel.h"
#include "testing/tunnel_link.h"

namespace brimlet::xfer::tunnels::report {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using logger::testing::CaptureSink;

bool Logged(CaptureSink& sink, std::string_view message, std::string_view field = "") {
  for (const auto& l : sink.Lines()) {
    if (l.find("\"message\":\"" + std::string(message) + "\"") != std::string::npos &&
        l.find(field) != std::string::npos) {
      return true;
    }
  }
  return false;
}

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
    auto rctx = testing::TunnelContext(recv_sess, true);
    auto sctx = testing::TunnelContext(send_sess, false);
    sctx->Set("remover", std::shared_ptr<RemoveQueue>(removals));
    auto s = NewReportTunnel(*rctx, kReportTunnel, reports, nullptr, link->a);
    auto r = NewReportTunnel(*sctx, kReportTunnel, nullptr, tree, link->b);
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
  EXPECT_TRUE(Logged(*e.send_log, "report", "\"level\":\"error\""));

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
  EXPECT_TRUE(Logged(*e.send_log, "report process EOF"));
  EXPECT_TRUE(Logged(*e.recv_log, "report send done", "\"lid\":"));
  EXPECT_TRUE(e.link->Reused().empty());
}

INSTANTIATE_TEST_SUITE_P(PacketSizes, ReportTunnelStream, ::testing::Values(1440, 946));

}  // namespace
}  // namespace brimlet::xfer::tunnels::report
