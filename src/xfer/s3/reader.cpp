// The S3 reader: fills the content blocks of the chain with ranged reads
// of the objects, one pool of tasks for whole blocks and one for the rest.
#include "xfer/s3/workers.h"

namespace brimlet::xfer::s3 {

using partree::Block;
using partree::BlockPtr;
using partree::MakeError;
using storage::Bar;

// The window a ranged read of one block has.
constexpr std::chrono::seconds kBlockReadWindow{15};

Reader::Reader(std::shared_ptr<S3Storage> st, std::shared_ptr<db::Session> sess)
    : st_(std::move(st)), sess_(std::move(sess)) {}

Reader::~Reader() {
  // A dispatcher still waiting on the chain is woken for good: the
  // session is over once its reader goes.
  if (dispatcher_.joinable() && !dispatched_.load() && source_) source_->Stop();
  dispatcher_ = std::jthread();
  queue_.Close();
  small_.Close();
  tasks_.clear();
}

int Reader::Work(std::shared_ptr<partree::Source> chain, int from_state,
                 std::shared_ptr<partree::BufferPool> pool) {
  source_ = std::move(chain);
  cache_ = std::move(pool);
  const db::Storage* sto = &st_->StorageRecord();
  const db::Share* sha = st_->ShareRecord();
  const int64_t big = storage::WorkerCount(sto, sha, sess_.get(), "NumberofBigFileReaders");
  const int64_t small = storage::WorkerCount(sto, sha, sess_.get(), "NumberofSmallFileReaders");
  if (sess_) sess_->Log.Debug().Int("big", big).Int("small", small).Msg("readers started");
  wg_.Add(big + small);
  for (int64_t i = 0; i < big; ++i) {
    tasks_.emplace_back([this, i](std::stop_token s) { dowork(s, queue_, "big", i); });
  }
  for (int64_t i = 0; i < small; ++i) {
    tasks_.emplace_back([this, i](std::stop_token s) { dowork(s, small_, "small", i); });
  }
  dispatcher_ = std::jthread([this, from_state](std::stop_token s) { dispatch(s, from_state); });
  return partree::kStateRead;
}

void Reader::dispatch(std::stop_token stop, int state) {
  BlockPtr cur = source_->GetHead();
  while (!stop.stop_requested() && !exited()) {
    BlockPtr b = source_->PopWaitByState(cur, state);
    if (!b) break;
    cur = b;
    if (b->IsEnd()) {
      source_->SetState(*b, partree::kStateRead);
      break;
    }
    const bool whole = b->range && b->range->Blocksize > 0 && b->Size >= b->range->Blocksize;
    if (!(whole ? queue_ : small_).Push(b)) break;
  }
  dispatched_ = true;
  small_.Close();
  queue_.Close();
  wg_.Wait();
  if (sess_) {
    const db::ProgressBar* bar = Bar(sess_.get());
    sess_->Log.Debug().Int("bytes", bar ? bar->ReadBytes.load() : 0).Msg("readers done");
  }
}

void Reader::dowork(std::stop_token stop, BlockQueue& q, std::string_view kind, int64_t idx) {
  if (sess_) sess_->Log.Debug().Str("kind", kind).Int("idx", idx).Msg("reader started");
  while (!stop.stop_requested() && !exited()) {
    std::optional<BlockPtr> b = q.Pop();
    if (!b) break;
    if (exited()) {
      source_->SetState(**b, partree::kStateRead);
      break;
    }
    Status err = read(**b);
    if (!err.ok() && !partree::IsEOF(err)) {
      source_->SetRangeErr(**b, MakeError(err));
      if (sess_) sess_->SetErr(err, "reader");
    }
  }
  if (sess_) sess_->Log.Debug().Str("kind", kind).Int("idx", idx).Msg("reader done");
  wg_.Done();
}

Status Reader::read(Block& b) {
  struct Mark {
    partree::Source& s;
    Block& b;
    ~Mark() { s.SetState(b, partree::kStateRead); }
  } mark{*source_, b};
  if (b.Kind != partree::kBlockContent) return {};
  const partree::PartINode* node = b.range ? b.range->node : nullptr;
  if (sess_) {
    sess_->Log.Trace()
        .Str("path", node ? std::string_view(node->SRC) : std::string_view())
        .Int("kind", b.Kind)
        .Int("offset", b.Offset)
        .Int("size", b.Size)
        .Msg("read");
  }
  if ((b.State.load() & partree::kStateRead) || b.GetErr() || !node) return {};
  if (node->Kind.load() == partree::kKindLink) {
    // The target came with the listing: no request.
    const std::string t = node->FI ? node->FI->Target() : std::string();
    b.Raw.assign(t.begin(), t.end());
    return {};
  }
  if (b.Size <= 0 || !node->FI || node->FI->IsDir()) return {};
  Result<FilePtr> f = st_->OpenFile(node->SRC, b.range->Blocksize, 0, 0, node->FI);
  if (!f.ok()) {
    b.Err.Store(MakeError(f.status()));
    return f.status();
  }
  const size_t size = size_t(b.Size);
  if (b.Raw.capacity() < size) {
    std::optional<partree::Bytes> buf = cache_ ? cache_->TryGet() : std::nullopt;
    if (buf && buf->capacity() >= size) {
      b.Raw = std::move(*buf);
    } else {
      b.Raw = partree::Bytes();
      b.Raw.reserve(size);
    }
  }
  b.Raw.resize(size);
  (void)(*f)->SetReadDeadline(std::chrono::system_clock::now() + kBlockReadWindow);
  Result<int64_t> n = (*f)->ReadAt(b.Raw, b.range->Offset + b.Offset);
  (*f)->Close();
  Status err;
  if (!n.ok() && !partree::IsEOF(n.status())) {
    err = n.status();
  } else if (n.has_value() && *n == b.Size) {
    if (db::ProgressBar* bar = Bar(sess_.get())) bar->ReadBytes += b.Size;
    return {};
  } else {
    err = st_->WrapPathError("ReadAt", node->SRC, Status{500, "unmatch read size"});
  }
  b.Err.Store(MakeError(err));
  return err;
}

}  // namespace brimlet::xfer::s3
