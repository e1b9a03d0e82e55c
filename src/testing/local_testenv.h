// A local storage over a temporary folder for the back-end's tests, and
// the packets a peer sends, so a writer can be fed as over the wire.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "db/progress.h"
#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"
#include "structs/attribute_head.h"
#include "structs/packet.h"
#include "testing/helpers.h"
#include "xfer/local/local.h"
#include "xfer/partree/reloader.h"

namespace brimlet::xfer::local::testenv {

using Bytes = std::vector<uint8_t>;

inline std::shared_ptr<db::Session> NewSession(std::string tid = "T1", int64_t idx = 0,
                                               int64_t parallel = 0) {
  auto s = std::make_shared<db::Session>();
  s->AD = db::NewAD();
  s->Spec = std::make_shared<db::Spec>();
  s->Spec->Parallel = parallel;
  s->TransferID = tid;
  s->ConcurrentIdx = idx;
  s->ID = db::SessionID(tid, idx, parallel > 0 ? parallel : 1);
  return s;
}

// The storage root is the temporary folder, the share its folder "share"
// (id "s1", with its hidden folder).
struct Env {
  brimlet::testing::TempDir dir;
  std::string share_path = "share";
  std::shared_ptr<db::Storage> storage = std::make_shared<db::Storage>();
  std::shared_ptr<db::Share> share = std::make_shared<db::Share>();
  std::shared_ptr<db::Session> session = NewSession();
  std::shared_ptr<storage::ReportQueue> reports = std::make_shared<storage::ReportQueue>();

  explicit Env(bool make_share = true) {
    storage->ID = "st1";
    storage->StoreType = settings::StorageTypeEnum::Block;
    storage->Store = db::LocalStorage{dir.path(), {}};
    share->ID = "s1";
    share->Path = share_path;
    if (make_share) dir.Must("mkdir -p share/.brimlet/s1/trash");
  }
  std::string Root() const { return dir.path() + "/share/"; }

  Result<std::shared_ptr<LocalStorage>> Open() {
    return LocalStorage::New({storage, share, session, reports});
  }
  std::shared_ptr<LocalStorage> MustOpen() {
    auto st = Open();
    EXPECT_TRUE(st.ok()) << st.error();
    return st.has_value() ? *st : nullptr;
  }
  std::vector<std::shared_ptr<structs::ReportPacket>> Reports() {
    std::vector<std::shared_ptr<structs::ReportPacket>> out;
    while (auto p = reports->Pop(false)) out.push_back(*p);
    return out;
  }
};

inline Bytes Header(uint8_t kind, int64_t id) {
  Bytes p(12, 0);
  p[0] = 16;
  p[1] = kind;
  for (int i = 0; i < 8; ++i) p[4 + i] = uint8_t(uint64_t(id) >> (8 * i));
  return p;
}

// What a peer sends into a receiving session: paths and their content.
class PeerFeed {
 public:
  // pool: the block buffers the chain is rebuilt in, shared with the
  // writer as a session's are; a pool of its own without one.
  explicit PeerFeed(std::shared_ptr<db::Session> sess,
                    std::shared_ptr<partree::BufferPool> pool = nullptr)
      : rb_(std::make_shared<partree::Rebuilder>(
            sess, std::make_shared<partree::Partree>(),
            pool ? std::move(pool) : std::make_shared<partree::BufferPool>(8))) {}
  std::shared_ptr<partree::Rebuilder> Chain() const { return rb_; }

  // A path (kind 10, 13, 14) with the given head and, when there is
  // content, content packets of at most 1440 bytes.
  void Put(uint8_t kind, structs::AttributeHead ah, std::string_view content = {}) {
    if (ah.Blocksize == 0) ah.Blocksize = 1 << 20;
    if (kind != partree::kKindFolder && ah.Size == 0) ah.Size = int64_t(content.size());
    if (ah.TotalSize == 0 && kind == partree::kKindFile) ah.TotalSize = ah.Offset + ah.Size;
    Bytes p = Header(kind, id_++);
    ah.MarshalTo(p);
    ASSERT_TRUE(rb_->Write(p).ok());
    // Packets never cross a block's end, as the sender cuts them.
    const size_t chunk = size_t(std::min<int64_t>(1440, ah.Blocksize));
    for (size_t at = 0; at < content.size(); at += chunk) {
      Bytes c = Header(partree::kBlockContent, id_++);
      const std::string_view part = content.substr(at, chunk);
      c.insert(c.end(), part.begin(), part.end());
      ASSERT_TRUE(rb_->Write(c).ok());
    }
  }
  void Close() { (void)rb_->Close(); }

 private:
  std::shared_ptr<partree::Rebuilder> rb_;
  int64_t id_ = 0;
};

inline int64_t Ns(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace brimlet::xfer::local::testenv

namespace brimlet::xfer::local::testenv {

// A sending session's chain turned into the packets of the main tunnel
// and fed to a receiving chain: what the network would carry, in order.
inline void Pump(partree::Reloader& rl, partree::Rebuilder& rb) {
  partree::BlockPtr cur = rl.GetHead();
  int64_t id = 0;
  for (;;) {
    rl.Reload(4 << 20, 0);
    partree::BlockPtr b = rl.PopByState(cur, partree::kStateRead);
    if (!b) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    b->LowID = id;
    if (b->Kind == partree::kBlockContent) {
      for (size_t at = 0; at < b->Raw.size(); at += 1440) {
        Bytes p = Header(b->Kind, id++);
        const size_t n = std::min<size_t>(1440, b->Raw.size() - at);
        p.insert(p.end(), b->Raw.begin() + long(at), b->Raw.begin() + long(at + n));
        ASSERT_TRUE(rb.Write(p).ok());
      }
    } else if (b->Kind >= partree::kKindUnclassified && b->Kind <= partree::kKindLink && b->range) {
      const partree::Range& r = *b->range;
      const partree::Error e = b->GetErr();
      structs::AttributeHead ah{.ID = r.node->ID, .PID = r.node->PID, .Offset = r.Offset,
                                .Size = r.Size, .Blocksize = r.Blocksize,
                                .TotalSize = r.node->TotalSize, .MTime = Ns(r.MTime),
                                .Part = r.node->Part,
                                .Err = e ? std::string_view(e->error) : std::string_view()};
      Bytes p = Header(b->Kind, id++);
      ah.MarshalTo(p);
      ASSERT_TRUE(rb.Write(p).ok());
    }
    b->HighID = id;
    rl.SetState(*b, partree::kStateSealed);
    rl.Reap(id - 1);
    cur = b;
    if (b->IsEnd()) break;
  }
  (void)rb.Close();
}

}  // namespace brimlet::xfer::local::testenv
