// The path tree of one session side: one node per path component, an
// index of nodes by id, and the list of ranges (segments of paths to move)
// in filing order. The finders of the sending side and the rebuilder of
// the receiving side file paths with WritePP; the reloader walks the range
// list. Also the check records of a resumed transfer and the index that
// rebuilds their full paths (PathRebuilder).
//
//   Partree tree;
//   PathPair pp{.SRC = "/srv/a/b", .Path = "/a/b", .FI = fi, .Size = -1,
//               .Blocksize = 1 << 20};
//   Range* r = tree.WritePP(pp);   // nullptr: below a path with an error
//   ...
//   tree.Close();                  // the end range, after the last path
//
// Nodes and ranges are never removed; pointers to them stay valid for the
// tree's life. Links, kinds, states and error slots that tasks read without
// the tree's lock are atomics, filled before the range is linked.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xfer/partree/ffile.h"

namespace brimlet::xfer::partree {

// Node kinds; also the kinds of the head blocks of paths.
inline constexpr uint8_t kKindUnclassified = 9;
inline constexpr uint8_t kKindFolder = 10;
inline constexpr uint8_t kKindFile = 13;
inline constexpr uint8_t kKindLink = 14;
inline constexpr uint8_t kKindEnd = 21;

// An error slot read without a lock. Empty slots cost one relaxed load.
class ErrorSlot {
 public:
  Error Load() const {
    if (!set_.load(std::memory_order_acquire)) return nullptr;
    return err_.load(std::memory_order_acquire);
  }
  void Store(Error e) {
    const bool has = e != nullptr;
    err_.store(std::move(e), std::memory_order_release);
    set_.store(has, std::memory_order_release);
  }
  // Keeps the first error; the slot's error after the call.
  Error StoreIfEmpty(Error e);
  explicit operator bool() const { return set_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> set_{false};
  std::atomic<Error> err_;
};

// Children are looked up by a view of the path being walked.
struct PartHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct PartINode {
  std::atomic<uint8_t> Kind{kKindUnclassified};
  std::string Part;  // the component with its leading "/"; "/" for the root
  int64_t ID = 0;
  int64_t PID = 0;
  std::string Path;
  std::string SRC;  // leaves only
  std::string DST;  // leaves only
  // Children by Part; guarded by the tree's lock.
  std::unordered_map<std::string, PartINode*, PartHash, std::equal_to<>> Children;
  FileInfoPtr FI;   // leaves only
  int64_t TotalSize = 0;
  ErrorSlot Err;
  PartINode* Parent = nullptr;
  int64_t RFID = 0;

  // The first error on the node or its ancestors, nearest first.
  Error GetErr() const;
};

struct Range {
  PartINode* node = nullptr;
  int64_t Offset = 0;
  int64_t Size = 0;
  TimePoint MTime{};
  std::atomic<FilePtr> F;  // attached by the storage workers
  std::atomic<Range*> Next{nullptr};
  ErrorSlot Err;
  std::atomic<int> State{0};
  int64_t Blocksize = 0;
  // Bytes of the segment written so far (the writers add to it).
  std::atomic<int64_t> SizeCounter{0};

  // The first error on the node or its ancestors; the range's own Err is
  // not consulted.
  Error GetErr() const { return node ? node->GetErr() : nullptr; }
};

// A path as a filer hands it to WritePP.
struct PathPair {
  std::string SRC{};
  std::string REL{};
  std::string Path{};  // replaced by its cleaned form
  std::string PathPrefix{};
  FileInfoPtr FI{};
  FilePtr FF{};
  int64_t Offset = 0;
  int64_t Size = 0;  // negative: to the end of the file
  int64_t TotalSize = 0;
  int64_t Mtime = 0;  // Unix nanoseconds
  Error Err{};
  int64_t RFID = 0;
  int64_t Blocksize = 0;
  bool Empty = false;
};

// The tree as the finders see it.
class PTreeI {
 public:
  virtual ~PTreeI() = default;
  virtual Status Close() = 0;
  virtual Error GetErr(std::string_view path) const = 0;
  virtual void SetErr(std::string_view path, Error err) = 0;
  virtual int64_t TotalBytes() const = 0;
  virtual int64_t TotalFiles() const = 0;
  virtual int64_t TotalFolders() const = 0;
  virtual int64_t TotalLinks() const = 0;
  virtual Range* WritePP(PathPair& pp) = 0;
};

class Partree : public PTreeI {
 public:
  // The root node (kind 10, id 0, "/" everywhere) and the root's range.
  // A receiving tree (refuse_link_walk) files nothing whose walk passes a
  // link node: the peer could otherwise announce a link and then paths
  // beneath it, and the writer would follow the link out of the share.
  // Such a path gets the error "scope <path>: out of scope" in its found
  // path and WritePP gives nothing.
  explicit Partree(bool refuse_link_walk = false);
  Partree(const Partree&) = delete;
  Partree& operator=(const Partree&) = delete;

  // Appends an end range (kind 21, end of data). Always 200.
  Status Close() override;
  Error GetErr(std::string_view path) const override;
  void SetErr(std::string_view path, Error err) override;
  int64_t TotalBytes() const override;
  int64_t TotalFiles() const override;
  int64_t TotalFolders() const override;
  int64_t TotalLinks() const override;
  Range* WritePP(PathPair& pp) override;

  // The node with the id, or nullptr (the root is not found by its id).
  PartINode* GetPath(int64_t id) const;
  // Keeps the node's first error; returns it.
  Error SetNodeErr(PartINode* node, Error err);
  // Appends a range made with NewRange after the tail.
  void Append(Range* r);
  // A range owned by the tree, not yet linked.
  Range* NewRange(PartINode* node);
  // The end range of the receiving side: a node of kind 21 and part "EOF"
  // with the end-of-data error; appended at once.
  Range* AppendEndRange(std::string_view part);

  // Makes this a receiving tree (see the constructor).
  void RefuseLinkWalk();
  // The last error SetErr was given: a path the walk could not take,
  // which (unlike a filed path's error) travels in no block of its own.
  Error LastSetErr() const;

  PartINode* Root() { return root_; }
  Range* Ranges() const { return ranges_; }  // the root's range
  Range* TailR() const;
  int64_t IDCounter() const;

 private:
  // The caller holds the write lock. NewNode(n) files a node made
  // beforehand.
  PartINode* NewNode();
  PartINode* NewNode(std::unique_ptr<PartINode> n);
  Range* StoreRange(std::unique_ptr<Range> r);
  void AppendLocked(Range* r);
  void PopFI(PartINode* node, Range* r);

  bool refuse_link_walk_;
  mutable std::shared_mutex mu_;
  // nodes_[id]; [0] is the root. Each node and range is an allocation of
  // its own, so that a filer can make a leaf's before it takes the lock.
  std::deque<std::unique_ptr<PartINode>> nodes_;
  std::deque<std::unique_ptr<Range>> ranges_store_;
  std::vector<std::unique_ptr<PartINode>> end_nodes_;
  PartINode* root_ = nullptr;
  Range* ranges_ = nullptr;
  Range* tail_ = nullptr;
  int64_t id_counter_ = 1;
  int64_t total_folders_ = 0;
  int64_t total_files_ = 0;
  int64_t total_links_ = 0;
  int64_t total_bytes_ = 0;
  Error last_set_err_;
};

// An error that threads share, under a lock of its own. A copy holds the
// error the original held at that moment.
class LockedError {
 public:
  LockedError() = default;
  LockedError(const LockedError& o) : err_(o.Load()) {}
  LockedError& operator=(const LockedError& o) {
    Store(o.Load());
    return *this;
  }
  Error Load() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  void Store(Error e) {
    std::lock_guard lock(mu_);
    err_.swap(e);
  }
  explicit operator bool() const { return Load() != nullptr; }

 private:
  mutable std::mutex mu_;
  Error err_;
};

// A path the destination of a resumed transfer checks.
//
// A record goes from task to task through queues: the path tunnel makes
// it, the checker's feeder registers it with the rebuilder, one checker
// task checks it, the answer tunnel sends it. Whoever holds it reads and
// writes its fields without a lock, with one exception: Err. Once the
// record is registered, tasks that do not hold it read and write its Err
// (the check of a child reads the errors of its ancestors while they are
// being checked themselves; a remove-after report sets it), so Err has a
// lock of its own: every reader and writer goes through its Load and
// Store, and nothing else is done under that lock. A checker task stores
// the error once, when the check is done, its "does not exist" already
// turned into the absent bit: a child never takes an error that its
// folder held for a moment.
struct CheckPathInfo {
  int64_t ID = 0;
  int64_t PID = 0;
  uint8_t Kind = kKindUnclassified;
  std::string Name{};  // the component with its leading "/"
  std::string Path{};  // set by Rebuild
  std::shared_ptr<CheckPathInfo> Parent{};  // set by Rebuild
  int64_t Offset = 0;
  int64_t Blocksize = 0;
  int64_t Size = 0;
  int64_t TotalSize = 0;
  TimePoint MTime{};
  int64_t State = 0;
  FileInfoPtr FI{};
  LockedError Err{};
  std::vector<uint8_t> Sum{};
  std::vector<uint8_t> Buf{};
};
using CheckPathInfoPtr = std::shared_ptr<CheckPathInfo>;

// Rebuilds full paths of check records from the names the peer announced.
// An id never registered: SetState and SetErr do nothing, GetState is 0.
// Its lock guards the index and the Parent links that Rebuild sets; a
// record's error has its own lock, taken inside this one. State is its
// holder's: GetState and SetState are for a record no checker task holds.
class PathRebuilder {
 public:
  // Links the record to its parent, registers it under its ID (replacing
  // an earlier one) and sets and returns its full path.
  std::string Rebuild(const CheckPathInfoPtr& cpi);
  CheckPathInfoPtr GetCPI(int64_t id) const;
  Error GetErr(const CheckPathInfo& cpi) const;
  void SetState(int64_t id, int64_t state);
  int64_t GetState(int64_t id) const;
  void SetErr(int64_t id, Error err);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, CheckPathInfoPtr> idparts_;
};

// Cleans a slash path as a file-system path: repeated slashes collapse,
// "." components go, ".." takes the component before it (never above
// the root); "" becomes ".". Shared by the tree and the path helpers.
std::string CleanPath(std::string_view path);

}  // namespace brimlet::xfer::partree
