// The two producers of block chains. On the sending side the Reloader cuts
// the path tree's range list into blocks on demand, never much more than a
// byte budget per call, and releases blocks the peer has acknowledged. On
// the receiving side the Rebuilder turns the main tunnel's in-order
// packets back into paths of its own tree and content blocks for the
// writer.
//
//   Reloader rl(session, tree.Ranges(), packet_pool);
//   reader->Work(chain, 0, read_pool);   // rl is the chain (Source)
//   rl.Reload(budget, 0);                // on the sender's task
//   rl.Reap(acked_id);                   // on the acknowledgement task
//
//   Rebuilder rb(session, tree, data_pool);
//   rb.Write(packet);                    // header (12 bytes) and body
//   rb.Close();
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <deque>
#include <functional>

#include "structs/attribute_head.h"
#include "structs/status.h"
#include "xfer/partree/chain.h"
#include "xfer/partree/partree.h"

namespace brimlet::db {
struct Session;
}

namespace brimlet::xfer::partree {

class Reloader : public BlockChain {
 public:
  // The chain starts with a head block on first (the tree's root range).
  Reloader(std::shared_ptr<db::Session> sess, Range* first, std::shared_ptr<BufferPool> cache);
  // The same, with 500 "no session" for a null session.
  static Result<std::shared_ptr<Reloader>> New(std::shared_ptr<db::Session> sess, Range* first,
                                               std::shared_ptr<BufferPool> cache);

  // Appends head and content blocks while fewer than budget bytes were
  // cut in this call, taking only ranges whose State holds every bit of
  // mask; returns the content bytes loaded so far (0 once the session has
  // exited).
  int64_t Reload(int64_t budget, int mask);
  // Releases every block whose packets all have ids at or below id
  // (HighID - 1 <= id) and that has a successor; an id below 0 releases
  // nothing. On the acknowledgement task alone.
  void Reap(int64_t id);
  // Links the block after the last one and wakes every waiter.
  void Append(BlockPtr b);
  // Appends the error pair: a block of kind 17 whose range's size is the
  // text's length, then one of kind 19 carrying the text; both born read.
  void SetError(const Status& err);
  // Asked once, when the end range is reached: an error it gives goes
  // out as the error pair right before the end block, so that the
  // receiving side's run fails with it too.
  void SetClosingError(std::function<Error()> closing);
  // From the oldest unreleased block on: the block whose id span holds
  // id; never the last block.
  BlockPtr Seek(int64_t id) const;

  int64_t LoadedSize() const { return loaded_size_.load(std::memory_order_relaxed); }
  BlockPtr Reaping() const;

 private:
  // Links the error pair after cur; the caller holds the chain lock.
  void LinkErrorLocked(const std::string& text);

  std::shared_ptr<db::Session> sess_;
  std::shared_ptr<BufferPool> cache_;
  Range* cur_r_;
  BlockPtr cur_;
  BlockPtr reaping_;
  bool head_pending_ = true;  // reaping_ is still the chain's own head
  int64_t range_size_counter_ = 0;
  std::atomic<int64_t> loaded_size_{0};
  // The error pair's ranges: the tree's ranges are not theirs to make.
  std::deque<PartINode> err_nodes_;
  std::deque<Range> err_ranges_;
  std::function<Error()> closing_;
};

class Rebuilder : public BlockChain {
 public:
  // Makes the tree a receiving one (Partree::RefuseLinkWalk).
  Rebuilder(std::shared_ptr<db::Session> sess, std::shared_ptr<Partree> tree,
            std::shared_ptr<BufferPool> cache);
  // 500 "no session" for a null session.
  static Result<std::shared_ptr<Rebuilder>> New(std::shared_ptr<db::Session> sess,
                                                std::shared_ptr<Partree> tree,
                                                std::shared_ptr<BufferPool> cache);

  // One opened packet: the 12-byte header and its body. Returns 12, or 28
  // for a content error; never fails. Short packets are dropped.
  Result<int64_t> Write(std::span<const uint8_t> packet);
  // Ends the chain with the end range and block; a second call changes
  // nothing.
  Status Close();

  std::shared_ptr<Partree> Tree() const { return tree_; }
  // The rebuilt path (doubled slashes kept) of a peer's path id; "" when
  // unknown.
  std::string RebuiltPath(int64_t id) const;

 private:
  void RebuildPath(uint8_t kind, const structs::AttributeHead& ah);
  void RebuildContent(std::span<const uint8_t> body);
  void ContentError(std::span<const uint8_t> packet);
  void Refuse(const structs::AttributeHead& ah, const Error& err);

  std::shared_ptr<db::Session> sess_;
  std::shared_ptr<Partree> tree_;
  std::shared_ptr<BufferPool> cache_;
  BlockPtr cur_;
  std::unordered_map<int64_t, std::string> idparts_;
  // Ids whose path was refused: their children are refused too.
  std::unordered_set<int64_t> refused_;
  // The content after a path that was not filed has no place to go.
  bool drop_content_ = false;
};

}  // namespace brimlet::xfer::partree
