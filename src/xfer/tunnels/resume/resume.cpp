/*
 * Runs the check of a resumed transfer over two reliable streams. PathTunnel::Send walks the found
 * ranges and sends a record for each, and PathTunnel::Process turns the records into entries of a
 * check queue. PathACKTunnel::Send pops checked entries and answers them, and
 * PathACKTunnel::Process sorts the answers into a tree of what differs and reports of what is
 * identical. Two session counters, paths sent and paths checked, tie the streams together: their
 * gap sets how many paths go out per tick. Each Send finishes in the same order: LID, the end
 * record, then FinilizeSend.
 */
#include "xfer/tunnels/resume/resume.h"

#include <thread>
#include <utility>

#include "db/session.h"
#include "structs/packet.h"
#include "xfer/storage/workers.h"
#include "xfer/tunnels/reliable/packets.h"

namespace brimlet::xfer::tunnels::resume {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kErrInvalidPart = "path packet unmarshal: invalid part length";
// A socket whose path was never probed still carries the smaller probe.
constexpr size_t kUnprobedPacketSize = 946;

// Zero or below counts as unprobed, which also keeps a negative size from becoming a huge size_t.
size_t Limit(const hznetwork::Socketer& s) {
  const int64_t p = s.PacketSize.load();
  return p > 0 ? static_cast<size_t>(p) : kUnprobedPacketSize;
}

// The kinds both session counters follow. The sending loop and the answer handler must agree on
// them, or the gap between the counters would drift and NextBatch would settle on a wrong pace.
bool Counted(uint8_t kind) {
  return kind == partree::kKindFolder || kind == partree::kKindFile ||
         kind == partree::kKindLink;
}

// Any one of these stops both Send loops. The session's AD is dereferenced first, so it must be
// set.
bool Ends(const hznetwork::Socketer& s, const db::Session& sess) {
  const db::AD& a = *sess.AD;
  return s.Failed() || a.PeerTermed.load() || a.TimeoutTermed.load() ||
         sess.Status.load() != db::TransferStatus::kRunning || sess.Exited.load();
}

// Seals and sends a plain record through the base: numbered by Seq, kept
// in the cache; a kind 21 record is the stream's end.
SendResult SendPlain(ReliableTunnel& t, uint8_t kind, const std::vector<uint8_t>& plain) {
  // The header inside the plain record is skipped, since SendData takes the kind separately and
  // the body alone. Marshal returns at least the fixed part, so the subspan is always in range.
  return t.SendData(kind, std::span<const uint8_t>(plain).subspan(structs::kPacketHeaderSize));
}

void LogDone(ReliableTunnel& t, std::string_view message) {
  const Status ex = t.Exception();
  auto r = t.session().Log.Debug();
  r.Int("lid", t.reliable().LID.load());
  if (!ex.ok()) r.Err(ex.error);
  r.Msg(message);
}


}  // namespace

// Adapts the batch by doubling or halving. The limit is one outstanding path per millisecond of
// round trip, plus 50: at 30 ms it is 80, so 100 outstanding halves the batch, 20 doubles it and
// exactly 80 leaves it alone.
int64_t NextBatch(int64_t batch, std::chrono::nanoseconds mrtt, int64_t outstanding) {
  const int64_t limit = std::chrono::duration_cast<std::chrono::milliseconds>(mrtt).count() + 50;
  if (outstanding > limit) {
    batch /= 2;
  } else if (outstanding < limit) {
    batch *= 2;
  }
  // Clamped after the step, so the batch can neither grow without end while the peer keeps up nor
  // be halved down to zero, which would stop sending.
  if (batch > kBatchMax) return kBatchMax;
  if (batch < kBatchMin) return kBatchMin;
  return batch;
}

// ---- the path tunnel ------------------------------------------------------------------

PathTunnel::PathTunnel(Setup s, std::shared_ptr<partree::Partree> found,
                       std::shared_ptr<storage::CheckQueue> out)
    : ReliableTunnel(std::move(s)), found_(std::move(found)), out_(std::move(out)) {
  // Reads the member, as the parameter has been moved from. ranges_ is a cursor on the last range
  // handled: sending starts at its Next, so the range returned here is itself not sent.
  if (found_) ranges_ = found_->Ranges();
}

bool PathTunnel::Running() const { return !Ends(socket(), session()); }

Status PathTunnel::send(partree::Range* r) {
  const partree::PartINode* node = r->node;
  PathPacket p;
  p.Header = {Tunn, node->Kind.load(), reliable::kSid, 0};
  p.ID = node->ID;
  p.PID = node->PID;
  p.Offset = r->Offset;
  p.Size = r->Size;
  p.Blocksize = r->Blocksize;
  // A node with file info gives its current size and time; one without falls back to the stored
  // size and the unset time.
  p.TotalSize = node->FI ? node->FI->Size() : node->TotalSize;
  p.MTime = node->FI ? WireTime(node->FI->ModTime()) : kUnsetTime;
  p.Name = node->Part;
  // The range's own error goes before the node's. On the other side a non-empty error fails the
  // session instead of queueing the path.
  partree::Error e = r->Err.Load();
  if (!e) e = node->Err.Load();
  if (e) p.Err = e->error;
  return SendPlain(*this, p.Header.Kind, p.Marshal(Limit(socket()))).status;
}

PathTunnel::Round PathTunnel::sendMany() {
  Round round;
  if (!ranges_) return round;
  db::Session& s = session();
  const hznetwork::RTT* rtt = socket().Rtt();
  // Without a round-trip measure the limit in NextBatch is 50 paths.
  batch_ = NextBatch(batch_, rtt ? rtt->GetMRtt() : reliable::Nanos(0),
                     s.NumberOfFilesSentForCheck.load() - s.NumberOfFilesChecked.load());
  int64_t counted = 0;
  partree::Range* next;
  // A null Next means that nothing more is linked yet, not that the walk is over: the round ends
  // with ended unset and Send tries again at the next tick. Uncounted kinds go out without using
  // up the batch.
  while (counted < batch_ && (next = ranges_->Next.load()) != nullptr) {
    if (Counted(next->node->Kind.load())) {
      // Only this loop raises it; the dispatcher only reads it.
      s.NumberOfFilesSentForCheck = s.NumberOfFilesSentForCheck.load() + 1;
      ++counted;
    }
    round.status = send(next);
    ++round.sent;
    // The cursor stays on the range just sent rather than moving to its null Next, so a range
    // linked later is still found.
    ranges_ = next;
    if (partree::IsEndOfData(next->Err.Load())) {
      round.ended = true;
      break;
    }
  }
  return round;
}

SendResult PathTunnel::Send() {
  Round last;
  Clock::time_point tick = Clock::now();
  while (Running()) {
    last = sendMany();
    if (last.ended) break;
    // Advanced from the previous tick, not from now, so the time spent sending comes out of the
    // sleep. After an overlong round sleep_until returns at once.
    tick += kTick;
    std::this_thread::sleep_until(tick);
    Control();
    // Only an idle round writes the last bytes again: nothing sent in it and nothing listed as
    // lost.
    if (cache().LostSKP().Len() == 0 && last.sent == 0) {
      // A nudge that is lost is written again at the next tick; a fatal
      // socket error is the socket's own, and every loop sees it.
      if (reliable::Scene b = LastSentBytes()) (void)socket().Write(*b);
    }
  }
  // Taken before the end goes out, so nothing that sending the end does to LSID shows in LID. This
  // point is reached however the loop stopped.
  reliable().LID = reliable().LSID.load();
  // The end is kept before it is written, and FinilizeSend writes it again
  // until the peer has processed it; what fails for good fails there too.
  (void)SendEOF();
  const Status fin = FinilizeSend(false);
  LogDone(*this, "paths sent");
  // The count is that of the last round, not a total.
  return {last.sent, fin};
}

void PathTunnel::Process(std::span<const uint8_t> packet) {
  if (packet.size() < structs::kPacketHeaderSize) return;
  // The kind is read straight from the header, before the body is decoded, so that an end record
  // of header size alone is accepted.
  const uint8_t kind = packet[1];
  if (kind == partree::kKindEnd) {
    // The end needs no body: also the base end of a stream cut short.
    reliable().ProcessDone = 1;
    // The end may arrive more than once; the exchange lets only the first close the queue.
    if (out_ && !closed_.exchange(true)) out_->Close();
    session().Log.Debug().Msg("paths process EOF");
    return;
  }
  // Unclassified paths pass although they are not counted; other kinds are dropped silently.
  if (!Counted(kind) && kind != partree::kKindUnclassified) return;
  PathPacket p;
  switch (p.Unmarshal(packet)) {
    case Decoded::kShort:
      return;
    case Decoded::kBadPartLength:
      // Unlike a short record, which is ignored, a bad name length fails the session, as the path
      // it names can't be known.
      session().SetErr(kErrInvalidPart, "path packet");
      return;
    case Decoded::kOK:
      break;
  }
  if (!p.Err.empty()) {
    session().SetErr("remote: " + p.Err, "path packet");
    return;
  }
  // Tested only now, so that bad lengths and remote errors are reported even without a queue.
  if (!out_) return;
  auto c = std::make_shared<partree::CheckPathInfo>();
  c->ID = p.ID;
  c->PID = p.PID;
  c->Kind = kind;
  c->Name = std::move(p.Name);
  c->Offset = p.Offset;
  c->Size = p.Size;
  c->Blocksize = p.Blocksize;
  c->TotalSize = p.TotalSize;
  c->MTime = FromWire(p.MTime);
  // Waits while the checker is behind, but not past the session's end:
  // a checker that stopped drains nothing any more. Room and a close wake
  // the wait; the session's end announces itself to nobody, so it is
  // looked at every few milliseconds.
  while (!out_->PushFor(c, std::chrono::milliseconds(5))) {
    // The path is dropped here, since nobody will check it.
    if (out_->Closed() || session().Exited.load()) return;
  }
}

// ---- the path-answer tunnel -----------------------------------------------------------

PathACKTunnel::PathACKTunnel(Setup s, std::shared_ptr<storage::CheckQueue> in,
                             std::shared_ptr<partree::Partree> ref,
                             std::shared_ptr<partree::Partree> size_different,
                             std::shared_ptr<partree::Partree> size_identical,
                             std::shared_ptr<RemoveQueue> rmr)
    : ReliableTunnel(std::move(s)),
      in_(std::move(in)),
      ref_(std::move(ref)),
      sizeDifferent_(std::move(size_different)),
      sizeIdentical_(std::move(size_identical)),
      rmr_(std::move(rmr)) {}

bool PathACKTunnel::Running() const { return !Ends(socket(), session()); }

SendResult PathACKTunnel::answer(const PathACKPacket& a) {
  return SendPlain(*this, a.Header.Kind, a.Marshal(Limit(socket())));
}

SendResult PathACKTunnel::Send() {
  Clock::time_point tick = Clock::now() + kTick;
  while (Running() && in_) {
    const Clock::time_point now = Clock::now();
    // Waits no longer than until the tick, so Control still runs on time when the queue is empty.
    // A tick already past gives a zero wait, not a negative one.
    std::optional<partree::CheckPathInfoPtr> c =
        in_->PopFor(tick > now ? tick - now : Clock::duration(0));
    // An empty result means nothing came in time; a result holding a null entry is skipped without
    // an answer.
    if (c && *c) {
      const partree::CheckPathInfo& cpi = **c;
      PathACKPacket a;
      a.Header = {Tunn, cpi.Kind, reliable::kSid, 0};
      a.ID = cpi.ID;
      a.PID = cpi.PID;
      a.TotalSize = cpi.TotalSize;
      a.Offset = cpi.Offset;
      a.Size = cpi.Size;
      a.Blocksize = cpi.Blocksize;
      a.MTime = cpi.FI ? WireTime(cpi.FI->ModTime()) : kUnsetTime;
      a.State = cpi.State;
      if (partree::Error e = cpi.Err.Load()) a.Err = e->error;
      answer(a);
    } else if (!c && in_->Closed() && in_->Len() == 0) {
      // A closed queue may still hold entries, so the loop ends only once a pop brought nothing
      // and none are left.
      break;
    }
    // Goes back to popping until the tick is due, so a full queue is answered without the upkeep
    // below after each entry.
    if (Clock::now() < tick) continue;
    // Counted from now, so missed ticks are not made up, unlike in PathTunnel::Send.
    tick = Clock::now() + kTick;
    Control();
    if (cache().LostSKP().Len() == 0) {
      // Lost, it is written again at the next tick (as above).
      if (reliable::Scene b = LastSentBytes()) (void)socket().Write(*b);
    }
  }
  reliable().LID = reliable().LSID.load();
  // The end must be a whole record here: Process decodes before it looks at the kind, and would
  // drop a bare header as short and never close the trees.
  PathACKPacket end;
  end.Header = {Tunn, partree::kKindEnd, reliable::kSid, 0};
  end.Err = std::string(partree::kEOF);
  answer(end);
  const Status fin = FinilizeSend(false);
  LogDone(*this, "paths ack sent");
  return {0, fin};
}

// Adds one range to the tree of differences, with the path and file info of the local node and the
// offsets from the answer. Without that tree it does nothing.
void PathACKTunnel::file(partree::PartINode& node, int64_t offset, int64_t size,
                         int64_t blocksize) {
  if (!sizeDifferent_) return;
  partree::PathPair pp;
  pp.SRC = node.SRC;
  pp.Path = node.Path;
  pp.FI = node.FI;
  pp.Offset = offset;
  pp.Size = size;
  pp.Blocksize = blocksize;
  pp.Err = node.Err.Load();
  sizeDifferent_->WritePP(pp);
}

// Reports the node by its ID to the remove queue. It runs once per matching answer, so a file
// checked in several ranges is reported for each of them that matches.
void PathACKTunnel::identical(partree::PartINode& node) {
  if (!rmr_) return;
  auto r = std::make_shared<structs::ReportPacket>();
  r->From = storage::kTreeResume;
  r->FID = node.ID;
  rmr_->Push(std::move(r));
}

void PathACKTunnel::Process(std::span<const uint8_t> packet) {
  PathACKPacket a;
  if (a.Unmarshal(packet) != Decoded::kOK) return;
  db::Session& s = session();
  db::ProgressBar* bar = s.RunProgress();
  const uint8_t kind = a.Header.Kind;
  partree::PartINode* node = ref_ ? ref_->GetPath(a.ID) : nullptr;
  if (node) {
    // A node that already has an error takes no further answers, so later ranges of the same file
    // are neither queued nor reported.
    if (node->GetErr()) return;
    if (!a.Err.empty()) {
      ref_->SetNodeErr(node, partree::MakeError(a.Err));
      s.SetErr(a.Err, "path ack process");
      return;
    }
  }
  // The folder, file and link cases dereference the node. The end record passes without one.
  if (Counted(kind) && !node) return;
  const int64_t st = a.State;
  const bool same_size = (st & storage::kCheckSameSize) != 0;
  const bool same_time = (st & storage::kCheckSameTime) != 0;
  switch (kind) {
    case partree::kKindFolder:
      // Such a folder is neither queued nor reported, but still counts as checked below.
      if (!node->FI) {
        // Only made on the way to a found path.
      } else if (same_size && same_time) {
        // A folder needs both size and time to match, whatever the resume level.
        identical(*node);
      } else if (st & storage::kCheckNotFolder) {
        s.Log.Error().Err("not dir").Str("path", node->SRC).Msg("path ack");
      } else {
        if (bar) bar->ExpectedFolders += 1;
        // A folder has no byte range, so it goes in with offset 0 and size -1 in place of the
        // answer's values.
        file(*node, 0, -1, a.Blocksize);
        s.Log.Trace()
            .Int("kind", partree::kKindFolder)
            .Str("path", node->Path)
            .Int("state", st)
            .Msg("path ack");
      }
      break;
    case partree::kKindFile:
    case partree::kKindLink: {
      // From level 2 on the time must match too. An answer with the same size but another time is
      // identical at level 1 and goes into the differences at level 2. Without a Spec the size
      // alone decides.
      const bool by_time = s.Spec && static_cast<int>(s.Spec->ResumeLevel) >= 2;
      if (same_size && (!by_time || same_time)) {
        if (bar) {
          bar->IdenticalBytes += a.Size;
          bar->IdenticalFiles += 1;
        }
        identical(*node);
      } else {
        if (bar) {
          // Running figures, raised per answered range; the end record replaces them with the
          // tree's totals.
          bar->ExpectedBytes += a.Size;
          bar->ExpectedFiles += 1;
        }
        file(*node, a.Offset, a.Size, a.Blocksize);
        s.Log.Trace()
            .Int("kind", partree::kKindFile)
            .Str("path", node->Path)
            .Int("offset", a.Offset)
            .Int("size", a.Size)
            .Int("state", st)
            .Msg("path ack");
      }
      break;
    }
    case partree::kKindEnd:
      reliable().ProcessDone = 1;
      if (sizeDifferent_) {
        if (bar) {
          // Assigned, not added, so ranges of one file counted separately above do not inflate the
          // final figures.
          bar->ExpectedBytes = sizeDifferent_->TotalBytes();
          bar->ExpectedFiles = sizeDifferent_->TotalFiles();
          bar->ExpectedLinks = sizeDifferent_->TotalLinks();
          bar->ExpectedFolders = sizeDifferent_->TotalFolders();
        }
        (void)sizeDifferent_->Close();  // closing a tree cannot fail
      }
      // Given as the same tree, it is closed once.
      if (sizeIdentical_ && sizeIdentical_ != sizeDifferent_) (void)sizeIdentical_->Close();
      s.Log.Debug().Msg("paths acked EOF");
      return;
    default:
      // Returns instead of breaking, so a kind that was not counted when sent does not raise the
      // checked count.
      return;
  }
  // Only the dispatcher's task raises it.
  s.NumberOfFilesChecked = s.NumberOfFilesChecked.load() + 1;
}

// ---- construction ---------------------------------------------------------------------

Result<std::unique_ptr<PathTunnel>> NewPathTunnel(const run::Run& r,
                                                  std::shared_ptr<partree::Partree> found,
                                                  std::shared_ptr<storage::CheckQueue> out,
                                                  std::shared_ptr<hznetwork::Socketer> soc) {
  // Either pointer may be null: without found no range is sent, and without out the incoming paths
  // are examined for errors and then dropped.
  auto setup = reliable::NewReliableTunnel(r, kPathTunnel, std::move(soc));
  if (!setup.ok()) return setup.status();
  return std::make_unique<PathTunnel>(std::move(*setup), std::move(found), std::move(out));
}

Result<std::unique_ptr<PathACKTunnel>> NewPathAckTunnel(
    const run::Run& r, std::shared_ptr<storage::CheckQueue> in,
    std::shared_ptr<partree::Partree> ref, std::shared_ptr<partree::Partree> size_different,
    std::shared_ptr<partree::Partree> size_identical, std::shared_ptr<hznetwork::Socketer> soc) {
  // Without in, Send goes straight to the end record; without ref, answers for folders, files and
  // links are dropped, as no node can be looked up.
  auto setup = reliable::NewReliableTunnel(r, kPathACKTunnel, std::move(soc));
  if (!setup.ok()) return setup.status();
  return std::make_unique<PathACKTunnel>(std::move(*setup), std::move(in), std::move(ref),
                                         std::move(size_different), std::move(size_identical),
                                         r.remover);
}

}  // namespace brimlet::xfer::tunnels::resume
