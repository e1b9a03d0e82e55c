// The path tunnels: the batch rule, the source's decisions by level, the
// destination's handling of path packets, and the whole exchange over
// loopback against a local destination prepared for each level.
#include "xfer/tunnels/resume/resume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "db/session.h"
#include "logger/test_util.h"
#include "testing/storage_double.h"
#include "testing/stream_tunnel.h"
#include "testing/tunnel_link.h"
#include "testing/local_testenv.h"

namespace brimlet::xfer::tunnels::resume {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using logger::testing::CaptureSink;
using settings::ResumeLevel;

using logger::testing::HasRecord;

partree::FileInfoPtr Info(uint32_t mode, int64_t size = 0) {
  partree::FileInfoFields f;
  f.Mode = mode;
  f.Size = size;
  f.TotalSize = size;
  return std::make_shared<partree::StaticFileInfo>(f);
}

int64_t File(partree::Partree& t, const std::string& path, partree::FileInfoPtr fi) {
  partree::PathPair pp;
  pp.SRC = "/src" + path;
  pp.Path = path;
  pp.FI = std::move(fi);
  pp.Size = -1;
  pp.Blocksize = 1 << 20;
  return t.WritePP(pp)->node->ID;
}

// What a tree holds to send: path, offset, size, until its end.
struct Filed {
  std::string path;
  int64_t offset, size;
  bool operator==(const Filed&) const = default;
  friend void PrintTo(const Filed& f, std::ostream* os) {
    *os << f.path << "@" << f.offset << "+" << f.size;
  }
};
std::vector<Filed> Ranges(const partree::Partree& t, bool* ended = nullptr) {
  std::vector<Filed> out;
  for (partree::Range* r = t.Ranges()->Next.load(); r; r = r->Next.load()) {
    if (partree::IsEndOfData(r->Err.Load())) {
      if (ended) *ended = true;
      break;
    }
    out.push_back({r->node->Path, r->Offset, r->Size});
  }
  return out;
}

std::unique_ptr<testing::TunnelLink> Link(int64_t packet_size = 1440,
                                          std::chrono::nanoseconds min_rtt = milliseconds(2)) {
  testing::TunnelLink::Options o;
  o.packet_size = packet_size;
  o.min_rtt = min_rtt;
  auto l = testing::TunnelLink::Start(o);
  EXPECT_TRUE(l.ok()) << l.error();
  return l.ok() ? std::move(*l) : nullptr;
}

TEST(NextBatch, HalvedOrDoubledAgainstTheRoundTripThenBounded) {
  struct {
    int64_t batch, mrtt_ms, outstanding, want;
  } cases[] = {
      {50, 20, 0, 100},     {100, 20, 150, 50},  {50, 20, 70, 50},  // equal: unchanged
      {1024, 20, 0, 1024},  {6, 20, 100, 5},     {5, 0, 51, 5},
      {600, 0, 10, 1024},   {50, 250, 299, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextBatch(c.batch, milliseconds(c.mrtt_ms), c.outstanding), c.want)
        << c.batch << " " << c.mrtt_ms << " " << c.outstanding;
  }
}

// With a 20 ms minimum round trip the first round sends 100 counted
// paths; ranges of kind 9 go along uncounted; the lag then halves the
// rounds and answers let them grow again; the tree's end ends them.
TEST(PathTunnel, RoundsFollowTheDestinationsLag) {
  auto link = Link(1440, milliseconds(20));
  ASSERT_TRUE(link);
  ASSERT_EQ(link->a->Rtt()->GetMRtt(), milliseconds(20));
  auto sess = testing::RunningSession();
  auto found = std::make_shared<partree::Partree>();
  File(*found, "/fifo1", Info(S_IFIFO));
  for (int i = 0; i < 50; ++i) File(*found, "/f" + std::to_string(i), Info(S_IFREG, 1));
  File(*found, "/fifo2", Info(S_IFIFO));
  for (int i = 50; i < 300; ++i) File(*found, "/f" + std::to_string(i), Info(S_IFREG, 1));
  auto run = testing::TunnelRun(sess, false);
  auto t = NewPathTunnel(*run, found, nullptr, link->a);
  ASSERT_TRUE(t.ok()) << t.error();
  PathTunnel& pt = **t;

  PathTunnel::Round r = pt.sendMany();
  EXPECT_EQ(pt.Batch(), 100);
  EXPECT_EQ(r.sent, 102);
  EXPECT_EQ(sess->NumberOfFilesSentForCheck.load(), 100);
  EXPECT_FALSE(r.ended);
  r = pt.sendMany();  // 100 outstanding
  EXPECT_EQ(pt.Batch(), 50);
  EXPECT_EQ(sess->NumberOfFilesSentForCheck.load(), 150);
  r = pt.sendMany();  // 150 outstanding
  EXPECT_EQ(pt.Batch(), 25);
  sess->NumberOfFilesChecked = 175;
  r = pt.sendMany();  // all answered
  EXPECT_EQ(pt.Batch(), 50);
  EXPECT_EQ(r.sent, 50);
  EXPECT_EQ(sess->NumberOfFilesSentForCheck.load(), 225);
  (void)found->Close();
  sess->NumberOfFilesChecked = 225;
  r = pt.sendMany();  // the remaining 75 and the end
  EXPECT_EQ(r.sent, 76);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(sess->NumberOfFilesSentForCheck.load(), 300);
  EXPECT_EQ(pt.reliable().LSID.load(), 301 + 1);  // ids from 0, the end included
  EXPECT_TRUE(pt.EOFBytes() != nullptr);
}

// The source's side of the exchange, fed answers directly.
struct SourceAck {
  std::shared_ptr<CaptureSink> log = std::make_shared<CaptureSink>();
  std::shared_ptr<db::Session> sess = testing::RunningSession(log);
  std::shared_ptr<partree::Partree> found = std::make_shared<partree::Partree>();
  std::shared_ptr<partree::Partree> send = std::make_shared<partree::Partree>();
  std::shared_ptr<structs::AList<storage::ReportPtr>> removals =
      std::make_shared<structs::AList<storage::ReportPtr>>();
  std::unique_ptr<PathACKTunnel> tunnel;

  SourceAck(testing::TunnelLink& link, ResumeLevel level, bool remove_after = true) {
    sess->Spec = std::make_shared<db::Spec>();
    sess->Spec->ResumeLevel = level;
    auto run = testing::TunnelRun(sess, false);
    if (remove_after) run->remover = std::shared_ptr<RemoveQueue>(removals);
    auto t = NewPathAckTunnel(*run, nullptr, found, send, send, link.a);
    EXPECT_TRUE(t.ok()) << t.error();
    tunnel = std::move(*t);
  }
  void Answer(uint8_t kind, int64_t id, int64_t state, int64_t offset, int64_t size,
              std::string err = "") {
    PathACKPacket a;
    a.Header = {kPathACKTunnel, kind, 614, 0};
    a.ID = id;
    a.Offset = offset;
    a.Size = size;
    a.TotalSize = size;
    a.Blocksize = 1 << 20;
    a.State = state;
    a.Err = std::move(err);
    tunnel->Process(a.Marshal(1440));
  }
  std::vector<int64_t> Removed() {
    std::vector<int64_t> out;
    while (auto r = removals->Pop()) {
      EXPECT_EQ((*r)->From, storage::kTreeResume);
      out.push_back((*r)->FID);
    }
    return out;
  }
};

// The decision table: what each level makes of the destination's state.
TEST(PathACKTunnel, DecidesByLevel) {
  auto link = Link();
  ASSERT_TRUE(link);
  enum Outcome { kSent, kIdentical, kNotDir, kNothing };
  struct {
    ResumeLevel level;
    uint8_t kind;
    int64_t state;
    Outcome want;
  } cases[] = {
      {ResumeLevel::Size, 13, 0x008, kIdentical},
      {ResumeLevel::Size, 13, 0x008 | 0x100, kIdentical},  // size alone counts
      {ResumeLevel::Size, 13, 0x010, kSent},
      {ResumeLevel::Size, 13, 0x004, kSent},
      {ResumeLevel::Attr, 13, 0x008 | 0x080, kSent},       // same size, older
      {ResumeLevel::Attr, 13, 0x048, kIdentical},
      {ResumeLevel::Attr, 14, 0x048 | 0x400, kIdentical},  // only 0x008 and 0x040 count
      {ResumeLevel::Partial, 13, 0x040 | 0x010, kSent},
      {ResumeLevel::Partial, 14, 0x008, kSent},
      {ResumeLevel::Size, 10, 0x048, kIdentical},
      {ResumeLevel::Attr, 10, 0x800, kNotDir},
      {ResumeLevel::Partial, 10, 0x004, kSent},
      {ResumeLevel::Size, 9, 0x048, kNothing},             // kind 9: ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::make_tuple(int(c.level), int(c.kind), c.state)));
    SourceAck s(*link, c.level);
    const bool folder = c.kind == partree::kKindFolder;
    const int64_t id = File(*s.found, "/p", Info(folder ? S_IFDIR | 0755 : S_IFREG, 40));
    s.Answer(c.kind, id, c.state, 10, 30);
    const std::vector<Filed> sent = Ranges(*s.send);
    const std::vector<int64_t> removed = s.Removed();
    db::ProgressBar& p = s.sess->AD->ProgressBar;
    switch (c.want) {
      case kSent:
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].path, "/p");
        if (folder) {
          EXPECT_EQ(p.ExpectedFolders.load(), 1);
        } else {
          EXPECT_EQ(sent[0], (Filed{"/p", 10, 30}));
          EXPECT_EQ(p.ExpectedBytes.load(), 30);
          EXPECT_EQ(p.ExpectedFiles.load(), 1);
        }
        EXPECT_TRUE(removed.empty());
        break;
      case kIdentical:
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(removed, std::vector<int64_t>{id});
        if (!folder) {
          EXPECT_EQ(p.IdenticalBytes.load(), 30);
          EXPECT_EQ(p.IdenticalFiles.load(), 1);
        }
        break;
      case kNotDir:
        EXPECT_TRUE(sent.empty());
        EXPECT_TRUE(removed.empty());
        EXPECT_TRUE(HasRecord(*s.log, "path ack", "\"error\":\"not dir\""));
        EXPECT_TRUE(HasRecord(*s.log, "path ack", "\"path\":\"/src/p\""));
        break;
      case kNothing:
        EXPECT_TRUE(sent.empty());
        EXPECT_TRUE(removed.empty());
        break;
    }
    EXPECT_EQ(s.sess->NumberOfFilesChecked.load(), c.want == kNothing ? 0 : 1);
    EXPECT_TRUE(s.sess->Err.empty()) << s.sess->Err;
  }
}

// Answers that change nothing but what they must: an error marks the
// node and the session and is not counted; unknown ids are ignored; a
// folder only made on the way is counted but not filed; without
// remove-after nothing is handed on; the end of the answers (id 0, "EOF")
// sets the totals and closes the tree without an error.
TEST(PathACKTunnel, ErrorsUnknownIdsAndTheEnd) {
  auto link = Link();
  ASSERT_TRUE(link);
  SourceAck s(*link, ResumeLevel::Attr, false);
  const int64_t bad = File(*s.found, "/bad", Info(S_IFREG, 5));
  const int64_t way = File(*s.found, "/way/f", Info(S_IFREG, 7));
  const int64_t via = s.found->GetPath(way)->PID;
  const int64_t same = File(*s.found, "/same", Info(S_IFREG, 9));
  s.Answer(13, bad, 0, 0, 5, "stat /bad: I/O error");
  EXPECT_EQ(s.sess->Err, "stat /bad: I/O error");
  ASSERT_NE(s.found->GetPath(bad)->GetErr(), nullptr);
  EXPECT_TRUE(HasRecord(*s.log, "path ack process", "\"level\":\"error\""));
  s.Answer(13, bad, 0x004, 0, 5);  // a node with an error: ignored
  s.Answer(13, 999, 0x004, 0, 5);  // unknown
  s.Answer(10, via, 0x004, 0, 0);  // made on the way
  s.Answer(13, way, 0x004, 0, 7);
  s.Answer(13, same, 0x048, 0, 9);
  EXPECT_EQ(s.sess->NumberOfFilesChecked.load(), 3);
  s.sess->Err.clear();
  s.Answer(partree::kKindEnd, 0, 0, 0, 0, "EOF");
  EXPECT_TRUE(s.sess->Err.empty()) << s.sess->Err;
  EXPECT_EQ(s.tunnel->reliable().ProcessDone.load(), 1);
  bool ended = false;
  // The folder on the way is filed with the path below it.
  EXPECT_EQ(Ranges(*s.send, &ended), (std::vector<Filed>{{"/way", 0, 0}, {"/way/f", 0, 7}}));
  EXPECT_TRUE(ended);
  db::ProgressBar& p = s.sess->AD->ProgressBar;
  EXPECT_EQ(p.ExpectedFiles.load(), 1);
  EXPECT_EQ(p.ExpectedBytes.load(), 7);
  EXPECT_EQ(p.IdenticalFiles.load(), 1);
  EXPECT_TRUE(s.Removed().empty());
  EXPECT_TRUE(HasRecord(*s.log, "paths acked EOF"));
}

// The destination's side: a name length past the packet's end, a path
// that failed at the source, and the end that closes the checker's queue
// once.
TEST(PathTunnel, DestinationChecksWhatArrivesWhole) {
  auto link = Link();
  ASSERT_TRUE(link);
  auto log = std::make_shared<CaptureSink>();
  auto sess = testing::RunningSession(log);
  auto checks = std::make_shared<storage::CheckQueue>(kCheckInSize);
  auto run = testing::TunnelRun(sess, true);
  auto t = NewPathTunnel(*run, nullptr, checks, link->b);
  ASSERT_TRUE(t.ok());
  PathPacket p;
  p.Header = {kPathTunnel, partree::kKindFile, 614, 0};
  p.ID = 4;
  p.PID = 2;
  p.Offset = 3;
  p.Size = 5;
  p.TotalSize = 8;
  p.MTime = 1'600'000'000'000'000'001;
  p.Name = "/f";
  (*t)->Process(p.Marshal(1440));
  ASSERT_EQ(checks->Len(), 1u);
  partree::CheckPathInfoPtr c = *checks->TryPop();
  EXPECT_EQ(std::make_tuple(c->ID, c->PID, c->Kind, c->Name, c->Offset, c->Size, c->TotalSize),
            std::make_tuple(int64_t(4), int64_t(2), partree::kKindFile, std::string("/f"),
                            int64_t(3), int64_t(5), int64_t(8)));
  EXPECT_EQ(WireTime(c->MTime), p.MTime);

  std::vector<uint8_t> cut(76 + 40, 'x');
  structs::PacketHeader{kPathTunnel, partree::kKindFile, 614, 1}.Marshal(cut);
  structs::PutI64(cut.data() + 68, 100);
  (*t)->Process(cut);
  EXPECT_EQ(sess->Err, "path packet unmarshal: invalid part length");
  (*t)->Process(std::span(cut).first(60));  // short: dropped

  p.Err = "open /src/f: permission denied";
  (*t)->Process(p.Marshal(1440));
  EXPECT_EQ(sess->Err, "remote: open /src/f: permission denied");
  EXPECT_EQ(checks->Len(), 0u);

  PathPacket end;
  end.Header = {kPathTunnel, partree::kKindEnd, 614, 3};
  end.Err = "EOF";
  (*t)->Process(end.Marshal(1440));
  (*t)->Process(end.Marshal(1440));
  EXPECT_TRUE(checks->Closed());
  EXPECT_EQ((*t)->reliable().ProcessDone.load(), 1);
  EXPECT_TRUE(HasRecord(*log, "paths process EOF"));
}

// ---- the whole exchange -----------------------------------------------------------------

// One line of what a tunnel last knew, for the message of an exchange
// that stalled: its send and receive counters, what waits to be resent
// or asked again, and how long ago it last heard from its peer and last
// sent a control packet.
std::string State(std::string_view name, ReliableTunnel& t) {
  const auto ago = [](std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - at).count();
  };
  reliable::Reliable& r = t.reliable();
  std::ostringstream o;
  o << name << ": seq=" << t.Seq.load() << " lsid=" << r.LSID.load() << " mcid=" << r.MCID.load()
    << " lid=" << r.LID.load() << " rlid=" << r.RLID.load() << " done=" << r.ProcessDone.load()
    << " next=" << t.assembler().NextID() << " gaps=" << r.Gaps().Len()
    << " cached=" << t.cache().Len() << " lost=" << t.cache().LostSKP().Len()
    << " controls=" << t.ControlIDSeq.load() << " heard " << ago(t.LastRexTime.load())
    << " ms ago, control " << ago(t.LastControlTime.load()) << " ms ago"
    << (t.socket().Failed() ? ", socket " + t.socket().ErrText() : std::string()) << "\n";
  return o.str();
}

std::string Flags(const db::Session& s) {
  const db::AD& a = *s.AD;
  std::string out(db::String(s.Status.load()));
  if (a.PeerTermed.load()) out += " peer-termed";
  if (a.TimeoutTermed.load()) out += " timeout-termed";
  if (s.Exited.load()) out += " exited";
  if (!s.Err.empty()) out += " err=" + s.Err.str();
  return out;
}

// What stalled, said again after the summary of the whole run, so that
// the last lines of its output, all a CI excerpt may keep, say it too.
class SaidAgain : public ::testing::EmptyTestEventListener {
 public:
  std::vector<std::string> notes;
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    for (const std::string& n : notes) std::printf("%s\n", n.c_str());
    std::fflush(stdout);
  }
};

void SayAgainAtTheEnd(const std::string& what) {
  static SaidAgain* said = [] {
    auto* l = new SaidAgain;  // the listener list owns it
    ::testing::UnitTest::GetInstance()->listeners().Append(l);
    return l;
  }();
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  said->notes.push_back(std::string(t->test_suite_name()) + "." + t->name() + ": " + what);
}

struct Exchange {
  std::shared_ptr<CaptureSink> src_log = std::make_shared<CaptureSink>();
  std::shared_ptr<CaptureSink> dst_log = std::make_shared<CaptureSink>();
  brimlet::testing::TempDir src;
  local::testenv::Env dst;
  std::shared_ptr<db::Session> src_sess = testing::RunningSession(src_log);
  std::shared_ptr<partree::Partree> found = std::make_shared<partree::Partree>();
  std::shared_ptr<partree::Partree> send = std::make_shared<partree::Partree>();
  std::shared_ptr<structs::AList<storage::ReportPtr>> removals =
      std::make_shared<structs::AList<storage::ReportPtr>>();
  std::map<std::string, int64_t> ids;

  explicit Exchange(ResumeLevel level) {
    src_sess->Spec = std::make_shared<db::Spec>();
    src_sess->Spec->ResumeLevel = level;
    dst.session->Status = db::TransferStatus::kRunning;
    dst.session->Log = logger::Logger(dst_log, logger::LogLevel::Trace, false);
    dst.session->Spec->ResumeLevel = level;
    // Source and destination as a resumed run meets them.
    src.Must(
        "mkdir -p dir newdir nd && head -c 10 /dev/zero > same && head -c 1000 /dev/urandom > small"
        " && head -c 10 /dev/zero > newer && head -c 10 /dev/zero > missing"
        " && head -c 3 /dev/zero > dir/inner && head -c 4 /dev/zero > newdir/x"
        " && touch -d '2024-05-01 10:00:00' same small newer missing dir/inner newdir/x");
    dst.dir.Must("cd share && mkdir -p dir && cp -p " + src.Join("same") + " " +
                 src.Join("dir/inner") + " . && mv inner dir/ && head -c 400 " +
                 src.Join("small") + " > small && touch -d '2020-01-01' small"
                 " && cp -p " + src.Join("newer") + " newer && touch -d '2030-01-01' newer"
                 " && echo f > nd");
    for (const char* p : {"/same", "/small", "/newer", "/missing", "/dir", "/dir/inner", "/nd",
                          "/newdir", "/newdir/x"}) {
      auto fi = brimlet::testing::LocalInfo::Lstat(src.path() + p);
      EXPECT_TRUE(fi.ok()) << fi.error();
      partree::PathPair pp;
      pp.SRC = src.path() + p;
      pp.Path = p;
      pp.FI = *fi;
      pp.Size = -1;
      pp.Blocksize = 1 << 20;
      ids[p] = found->WritePP(pp)->node->ID;
    }
    (void)found->Close();
  }

  // Runs both ends to their end over a lossy link; the destination's
  // answers and the source's decisions.
  void Run(const testing::TunnelLink::Options& o) {
    auto l = testing::TunnelLink::Start(o);
    ASSERT_TRUE(l.ok()) << l.error();
    auto link = std::move(*l);
    auto st = dst.MustOpen();
    ASSERT_TRUE(st);
    auto srun = testing::TunnelRun(src_sess, false);
    srun->remover = std::shared_ptr<RemoveQueue>(removals);
    auto drun = testing::TunnelRun(dst.session, true);
    auto checks = std::make_shared<storage::CheckQueue>(kCheckInSize);
    auto rebuilder = std::make_shared<partree::PathRebuilder>();
    auto src_paths = NewPathTunnel(*srun, found, nullptr, link->a);
    auto src_acks = NewPathAckTunnel(*srun, nullptr, found, send, send, link->a);
    auto dst_paths = NewPathTunnel(*drun, nullptr, checks, link->b);
    std::unique_ptr<storage::CheckerI> checker = st->GetChecker();
    auto checked = checker->Work(checks, rebuilder, false);
    auto dst_acks = NewPathAckTunnel(*drun, checked, nullptr, nullptr, nullptr, link->b);
    ASSERT_TRUE(src_paths.ok() && src_acks.ok() && dst_paths.ok() && dst_acks.ok());
    auto route = [](ReliableTunnel& paths, ReliableTunnel& acks) {
      return [&](std::span<uint8_t> p) {
        if (p[0] == kPathTunnel) paths.Rex(p);
        if (p[0] == kPathACKTunnel) acks.Rex(p);
      };
    };
    testing::Pump pa(link->a, route(**src_paths, **src_acks));
    testing::Pump pb(link->b, route(**dst_paths, **dst_acks));
    auto answering = std::async(std::launch::async, [&] { return (*dst_acks)->Send(); });
    auto asking = std::async(std::launch::async, [&] { return (*src_paths)->Send(); });
    const bool asked = asking.wait_for(seconds(30)) == std::future_status::ready;
    const bool answered = asked && answering.wait_for(seconds(30)) == std::future_status::ready;
    if (!asked || !answered) {
      // What each tunnel last knew, taken before the ends are told to stop;
      // the logs go first, so that the last lines of the output say why.
      std::ostringstream why;
      why << (asked ? "the destination's answers" : "the source's paths") << " did not end\n"
          << State("src paths", **src_paths) << State("dst paths", **dst_paths)
          << State("dst acks ", **dst_acks) << State("src acks ", **src_acks)
          << "checks " << (checks->Closed() ? "closed" : "open") << " with " << checks->Len()
          << ", checked " << (checked->Closed() ? "closed" : "open") << " with "
          << checked->Len() << "; src " << Flags(*src_sess) << "; dst " << Flags(*dst.session)
          << "; the recorders took " << link->Recorded()
          << "\nrelay a->b " << link->Relay().Forward().String()
          << "\nrelay b->a " << link->Relay().Reverse().String();
      DumpLogs();
      SayAgainAtTheEnd(why.str());
      // Ended sessions end every loop and the checker at once.
      src_sess->Exited = true;
      dst.session->Exited = true;
      FAIL() << why.str();
    }
    EXPECT_TRUE(asking.get().status.ok());
    EXPECT_TRUE(answering.get().status.ok());
    EXPECT_TRUE(link->Reused().empty());
  }
  void DumpLogs() {
    for (const auto& l : src_log->Lines()) std::cerr << "src " << l;
    for (const auto& l : dst_log->Lines()) std::cerr << "dst " << l;
    std::cerr.flush();
  }
  std::vector<int64_t> Removed() {
    std::vector<int64_t> out;
    while (auto r = removals->Pop()) out.push_back((*r)->FID);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<int64_t> Ids(std::initializer_list<const char*> paths) {
    std::vector<int64_t> out;
    for (const char* p : paths) out.push_back(ids[p]);
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::vector<Filed> Sorted(std::vector<Filed> v) {
  std::sort(v.begin(), v.end(), [](const Filed& a, const Filed& b) { return a.path < b.path; });
  return v;
}

class ResumeExchange : public ::testing::TestWithParam<ResumeLevel> {};

// Identical, smaller, newer and missing files, a folder where the
// destination holds a file, an existing and a new folder: each level
// sends what it must, "partial" only the rest of the smaller file; what
// is identical goes to the remover; the trees end closed.
TEST_P(ResumeExchange, SendsOnlyWhatDiffers) {
  const ResumeLevel level = GetParam();
  Exchange e(level);
  testing::TunnelLink::Options o;
  o.seed = 3;
  o.forward = {.loss = 0.05, .reorder = 0.05};
  o.reverse = {.loss = 0.05};
  e.Run(o);
  if (HasFatalFailure()) return;  // a stall: its message is the last word

  std::vector<Filed> want = {{"/missing", 0, 10}, {"/newdir", 0, 0}, {"/newdir/x", 0, 4}};
  std::vector<int64_t> identical;
  switch (level) {
    case ResumeLevel::Size:
      want.push_back({"/small", 0, 1000});
      identical = e.Ids({"/same", "/newer", "/dir", "/dir/inner"});
      break;
    case ResumeLevel::Attr:
      want.push_back({"/small", 0, 1000});
      want.push_back({"/newer", 0, 10});
      identical = e.Ids({"/same", "/dir", "/dir/inner"});
      break;
    default:
      want.push_back({"/small", 400, 600});
      want.push_back({"/newer", 0, 10});
      identical = e.Ids({"/same", "/dir", "/dir/inner"});
  }
  bool ended = false;
  std::vector<Filed> filed = Sorted(Ranges(*e.send, &ended));
  // Answers come back in the order the checker's tasks finish: a file's
  // answer may file its folder on the way before the folder's own answer
  // files it again, with its attributes.
  for (Filed& f : filed) {
    if (f.path == "/newdir") f.size = 0;
  }
  filed.erase(std::unique(filed.begin(), filed.end()), filed.end());
  EXPECT_EQ(filed, Sorted(want));
  EXPECT_TRUE(ended);
  EXPECT_EQ(e.Removed(), identical);
  EXPECT_TRUE(HasRecord(*e.src_log, "path ack", "\"error\":\"not dir\""));
  EXPECT_EQ(e.src_sess->NumberOfFilesSentForCheck.load(), 9);
  EXPECT_EQ(e.src_sess->NumberOfFilesChecked.load(), 9);
  db::ProgressBar& p = e.src_sess->AD->ProgressBar;
  EXPECT_EQ(p.ExpectedFiles.load(), int64_t(want.size()) - 1);
  EXPECT_EQ(p.ExpectedFolders.load(), 1);
  EXPECT_EQ(p.IdenticalFiles.load(), int64_t(identical.size()) - 1);
  EXPECT_TRUE(e.src_sess->Err.empty()) << e.src_sess->Err;
  EXPECT_TRUE(e.dst.session->Err.empty()) << e.dst.session->Err;
  EXPECT_TRUE(HasRecord(*e.src_log, "paths sent", "\"lid\":"));
  EXPECT_TRUE(HasRecord(*e.src_log, "paths acked EOF"));
  EXPECT_TRUE(HasRecord(*e.dst_log, "paths process EOF"));
  EXPECT_TRUE(HasRecord(*e.dst_log, "paths ack sent"));
  if (HasFailure()) e.DumpLogs();
}

INSTANTIATE_TEST_SUITE_P(Levels, ResumeExchange,
                         ::testing::Values(ResumeLevel::Size, ResumeLevel::Attr,
                                           ResumeLevel::Partial),
                         [](const auto& i) { return settings::String(i.param); });

}  // namespace
}  // namespace brimlet::xfer::tunnels::resume
