/*
 * Keeps a tree of paths together with a linked list of ranges, read in the order they were filed.
 * WritePP walks a path from the root, makes the folders that are not there yet and appends a range
 * for each of them, then one for the leaf, so a new folder's range comes before those of its
 * content. An end range carrying EndOfData marks the end of the list. One lock guards the tree,
 * the tail and the totals. PathRebuilder works from records instead: fed parents first, it joins
 * their names into full paths.
 */
#include "xfer/partree/partree.h"

#include "structs/slashpath.h"

#include <mutex>
#include <thread>

namespace brimlet::xfer::partree {

Error MakeError(Status s) { return std::make_shared<const Status>(std::move(s)); }
Error MakeError(std::string text) { return MakeError(Status{500, std::move(text)}); }

const Error& EndOfData() {
  static const Error eof = MakeError(Status{200, std::string(kEOF)});
  return eof;
}

Error ErrorSlot::StoreIfEmpty(Error e) {
  // Slots are filled under the lock of their owner (tree or chain), so a
  // plain check-then-store keeps the first error.
  if (Error cur = Load()) return cur;
  Store(e);
  return e;
}

// Climbs towards the root, so the nearest error wins: with errors on both "/a" and "/a/b", the
// node of "/a/b" gives its own. Partree::GetErr walks down instead and gives that of "/a".
Error PartINode::GetErr() const {
  for (const PartINode* n = this; n; n = n->Parent) {
    if (Error e = n->Err.Load()) return e;
  }
  return nullptr;
}

namespace {

// Rooted or not, no empty, "." or ".." component and no trailing slash:
// what most filed paths already are.
bool IsClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t i = p.front() == '/' ? 1 : 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view c = p.substr(i, j - i);
    if (c.empty() || c == "." || c == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  return IsClean(p) ? std::string(p) : structs::PathClean(p);
}

namespace {

// The keys of a cleaned rooted path: "/a/b" gives "/a" and "/b"; with
// each key, the end of the path up to and including it.
template <class F>
void ForEachKey(std::string_view path, F&& f) {
  // The path must be clean and rooted; "/" would come through as a key, so callers deal with the
  // root first. For "/a/b" f gets ("/a", 2, false), then ("/b", 4, true).
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i + 1);
    if (j == std::string_view::npos) j = path.size();
    const bool last = j == path.size();
    if (!f(path.substr(i, j - i), j, last)) return;
    i = j;
  }
}

std::string Rooted(std::string_view path) {
  std::string c = CleanPath(path);
  // Cleaned again because the added slash can leave an unclean path: "../a" would turn into
  // "/../a".
  if (c.front() != '/') c = CleanPath("/" + c);
  return c;
}

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  for (int k = 0; k < 16; ++k) __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// The write side of the tree's lock. Filers hold it for a short walk, so a
// waiting filer spins a little before it sleeps: sleeping and waking on
// every path costs more than the walk itself.
class WriteLock {
 public:
  explicit WriteLock(std::shared_mutex& mu) : mu_(mu) {
    // On x86 at most 256 tries with 16 pause instructions after each, 4096 in all, before the
    // thread blocks. The mutex is not recursive, so a method holding it must not call another that
    // takes it.
    for (int i = 0; i < 256; ++i) {
      if (mu_.try_lock()) return;
      Pause();
    }
    mu_.lock();
  }
  ~WriteLock() { mu_.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  std::shared_mutex& mu_;
};

}  // namespace

Partree::Partree(bool refuse_link_walk) : refuse_link_walk_(refuse_link_walk) {
  PartINode& root = *nodes_.emplace_back(std::make_unique<PartINode>());
  root.Kind = kKindFolder;
  root.Part = root.Path = root.SRC = root.DST = "/";
  root_ = &root;
  Range& r = *ranges_store_.emplace_back(std::make_unique<Range>());
  r.node = root_;
  ranges_ = tail_ = &r;
}

PartINode* Partree::NewNode() { return NewNode(std::make_unique<PartINode>()); }

PartINode* Partree::NewNode(std::unique_ptr<PartINode> n) {
  // The ID has to equal the node's index in nodes_, because GetPath uses it as one; both steps
  // need the same hold of the write lock.
  n->ID = id_counter_++;
  return nodes_.emplace_back(std::move(n)).get();
}

Range* Partree::StoreRange(std::unique_ptr<Range> r) {
  return ranges_store_.emplace_back(std::move(r)).get();
}

Range* Partree::NewRange(PartINode* node) {
  auto made = std::make_unique<Range>();
  made->node = node;
  WriteLock lock(mu_);
  return StoreRange(std::move(made));
}

void Partree::AppendLocked(Range* r) {
  // The release store shows the range's fields to a reader that loads Next with acquire, so a
  // range must be filled in before it is appended. tail_ moves afterwards, or the range would be
  // linked to itself.
  tail_->Next.store(r, std::memory_order_release);
  tail_ = r;
}

void Partree::Append(Range* r) {
  WriteLock lock(mu_);
  AppendLocked(r);
}

void Partree::RefuseLinkWalk() {
  WriteLock lock(mu_);
  refuse_link_walk_ = true;
}

Range* Partree::TailR() const {
  std::shared_lock lock(mu_);
  return tail_;
}

int64_t Partree::IDCounter() const {
  std::shared_lock lock(mu_);
  return id_counter_;
}

Status Partree::Close() { AppendEndRange(""); return Status::OK(); }

Range* Partree::AppendEndRange(std::string_view part) {
  WriteLock lock(mu_);
  // End nodes are not path nodes: kept with the ranges, outside the index.
  Range& r = *StoreRange(std::make_unique<Range>());
  auto node = std::make_unique<PartINode>();
  node->Kind = kKindEnd;
  node->Part = std::string(part);
  node->Err.Store(EndOfData());
  r.node = node.get();
  r.Err.Store(EndOfData());
  // Kept out of nodes_, where a node without an ID from the counter would shift later indexes away
  // from their IDs.
  end_nodes_.push_back(std::move(node));
  AppendLocked(&r);
  return &r;
}

void Partree::PopFI(PartINode* node, Range* r) {
  const uint32_t mode = node->FI->Mode();
  if (IsLinkMode(mode)) {
    ++total_links_;
    node->Kind = kKindLink;
    return;
  }
  if (IsDirMode(mode)) {
    ++total_folders_;
    node->Kind = kKindFolder;
    r->Size = 0;
    return;
  }
  if (!IsRegularMode(mode)) return;  // devices, pipes, sockets: unclassified
  ++total_files_;
  node->Kind = kKindFile;
  const int64_t size = node->FI->Size();
  int64_t off = r->Offset;
  // Offset and size are clipped on their own first, then together. In a file of 100 bytes, offset
  // 80 with size 50 gives 20 bytes, and so does size -1, which means all; offset 150 becomes 100
  // with nothing left.
  if (off < 0) off = 0;
  if (off > size) off = size;
  int64_t sz = r->Size;
  if (sz < 0 || sz > size) sz = size;
  if (off + sz > size) sz = size - off;
  r->Offset = off;
  r->Size = sz;
  total_bytes_ += sz;
}

Range* Partree::WritePP(PathPair& pp) {
  pp.Path = Rooted(pp.Path);
  const std::string& path = pp.Path;
  if (path == "/") {
    std::shared_lock lock(mu_);
    return ranges_->Next.load(std::memory_order_acquire);
  }
  // The leaf's node and range, with their copies of the path, are made
  // before the lock: four filers that made them under it waited on one
  // another's allocations (fresh memory, a page fault a few files) more
  // than on the walk itself. A leaf that is there already, or a walk that
  // stops short, leaves them unused.
  const std::string_view leaf_key = path.substr(path.rfind('/'));
  auto made_leaf = std::make_unique<PartINode>();
  made_leaf->Part = std::string(leaf_key);
  made_leaf->Path = made_leaf->DST = path;
  made_leaf->SRC = pp.SRC;
  made_leaf->FI = pp.FI;
  made_leaf->TotalSize = pp.TotalSize;
  made_leaf->RFID = pp.RFID;
  auto made_range = std::make_unique<Range>();
  made_range->Offset = pp.Offset;
  made_range->Size = pp.Size;
  made_range->Blocksize = pp.Blocksize;
  made_range->Err.Store(pp.Err);
  made_range->MTime = TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::nanoseconds(pp.Mtime)));

  WriteLock lock(mu_);
  PartINode* cur = root_;
  Range* last_made = nullptr;
  Range* result = nullptr;
  bool stopped = false;
  bool refused = false;
  ForEachKey(path, [&](std::string_view key, size_t end, bool last) {
    if (cur->Err || root_->Err) {
      stopped = true;
      return false;
    }
    auto it = cur->Children.find(key);
    if (!last) {
      if (it != cur->Children.end()) {
        // Only links passed on the way are refused: with "/a" a link, "/a/b" is turned down but
        // "/a" itself is filed. The link and all above it were there already, so a refused walk
        // has made no nodes.
        if (refuse_link_walk_ && it->second->Kind.load() == kKindLink) {
          refused = true;
          return false;
        }
        cur = it->second;
        return true;
      }
      PartINode* n = NewNode();
      n->Kind = kKindFolder;
      n->PID = cur->ID;
      n->Part = std::string(key);
      n->Path = path.substr(0, end);
      n->Parent = cur;
      cur->Children.emplace(n->Part, n);
      Range& r = *StoreRange(std::make_unique<Range>());
      r.node = n;
      AppendLocked(&r);
      ++total_folders_;
      last_made = &r;
      cur = n;
      return true;
    }
    PartINode* leaf;
    if (it != cur->Children.end()) {
      // A path filed again gets one more range on the same node, which keeps its own SRC, FI and
      // TotalSize rather than those in pp.
      leaf = it->second;
    } else {
      leaf = NewNode(std::move(made_leaf));
      leaf->PID = cur->ID;
      leaf->Parent = cur;
      cur->Children.emplace(leaf->Part, leaf);
    }
    Range& r = *StoreRange(std::move(made_range));
    r.node = leaf;
    // Without FI the range keeps its offset and size as asked and nothing is counted. This comes
    // before AppendLocked shows the range to readers.
    if (leaf->FI) PopFI(leaf, &r);
    AppendLocked(&r);
    result = &r;
    return false;
  });
  if (refused) {
    pp.Err = MakeError(Status{400, PathError("scope", path, "out of scope")});
    return nullptr;
  }
  if (stopped) return last_made;
  return result;
}

Error Partree::GetErr(std::string_view p) const {
  const std::string path = Rooted(p);
  std::shared_lock lock(mu_);
  if (Error e = root_->Err.Load()) return e;
  if (path == "/") return nullptr;
  const PartINode* cur = root_;
  Error out;
  ForEachKey(path, [&](std::string_view key, size_t, bool) {
    auto it = cur->Children.find(key);
    // A path filed only in part ends here with no error, since the walk goes on only while out is
    // null.
    if (it == cur->Children.end()) return false;
    cur = it->second;
    out = cur->Err.Load();
    return !out;
  });
  return out;
}

void Partree::SetErr(std::string_view p, Error err) {
  const std::string path = Rooted(p);
  WriteLock lock(mu_);
  // Remembered before the checks below, so LastSetErr also gives an error whose path is not in the
  // tree.
  if (err) last_set_err_ = err;
  if (path == "/" || root_->Err) return;
  PartINode* cur = root_;
  ForEachKey(path, [&](std::string_view key, size_t, bool last) {
    auto it = cur->Children.find(key);
    if (it == cur->Children.end()) return false;
    cur = it->second;
    if (last) {
      // Overwrites, and a null err clears the node, unlike SetNodeErr, which keeps the first
      // error.
      cur->Err.Store(err);
      return false;
    }
    return !cur->Err;
  });
}

Error Partree::LastSetErr() const {
  std::shared_lock lock(mu_);
  return last_set_err_;
}

int64_t Partree::TotalBytes() const {
  std::shared_lock lock(mu_);
  return total_bytes_;
}
int64_t Partree::TotalFiles() const {
  std::shared_lock lock(mu_);
  return total_files_;
}
int64_t Partree::TotalFolders() const {
  std::shared_lock lock(mu_);
  return total_folders_;
}
int64_t Partree::TotalLinks() const {
  std::shared_lock lock(mu_);
  return total_links_;
}

PartINode* Partree::GetPath(int64_t id) const {
  std::shared_lock lock(mu_);
  // Index 0 holds the root, which is not handed out by ID.
  if (id <= 0 || id >= static_cast<int64_t>(nodes_.size())) return nullptr;
  return nodes_[static_cast<size_t>(id)].get();
}

Error Partree::SetNodeErr(PartINode* node, Error err) {
  WriteLock lock(mu_);
  return node->Err.StoreIfEmpty(std::move(err));
}

// ---- PathRebuilder ----------------------------------------------------------

std::string PathRebuilder::Rebuild(const CheckPathInfoPtr& cpi) {
  std::unique_lock lock(mu_);
  // The parent is looked up before the entry is filed, or one whose PID equals its ID could become
  // its own parent and the loop below would not end. With a parent not seen yet, the path starts
  // at this entry.
  auto it = idparts_.find(cpi->PID);
  cpi->Parent = it == idparts_.end() ? nullptr : it->second;
  idparts_[cpi->ID] = cpi;
  std::vector<const CheckPathInfo*> chain;
  for (const CheckPathInfo* c = cpi.get(); c; c = c->Parent.get()) chain.push_back(c);
  std::string path;
  // Names are joined from the topmost entry down with no separator: "/a" and "/b" give "/a/b", so
  // a Name must bring its own slash.
  for (auto r = chain.rbegin(); r != chain.rend(); ++r) path += (*r)->Name;
  cpi->Path = path;
  return path;
}

CheckPathInfoPtr PathRebuilder::GetCPI(int64_t id) const {
  std::shared_lock lock(mu_);
  auto it = idparts_.find(id);
  return it == idparts_.end() ? nullptr : it->second;
}

Error PathRebuilder::GetErr(const CheckPathInfo& cpi) const {
  std::shared_lock lock(mu_);
  for (const CheckPathInfo* c = &cpi; c; c = c->Parent.get()) {
    if (Error e = c->Err.Load()) return e;
  }
  return nullptr;
}

void PathRebuilder::SetState(int64_t id, int64_t state) {
  std::unique_lock lock(mu_);
  if (auto it = idparts_.find(id); it != idparts_.end()) it->second->State = state;
}

int64_t PathRebuilder::GetState(int64_t id) const {
  std::shared_lock lock(mu_);
  auto it = idparts_.find(id);
  // An unknown ID reads as 0, the same as an entry whose state is 0.
  return it == idparts_.end() ? 0 : it->second->State;
}

void PathRebuilder::SetErr(int64_t id, Error err) {
  std::shared_lock lock(mu_);
  if (auto it = idparts_.find(id); it != idparts_.end()) it->second->Err.Store(std::move(err));
}

}  // namespace brimlet::xfer::partree
