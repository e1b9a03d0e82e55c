// A watch runs on a thread of its own that holds the Watch stream, turns
// the store's answers into messages and queues them for Next. When the
// stream breaks (the store restarts, the connection drops) the thread opens
// it again from the revision after the last one it delivered, so a watcher
// misses nothing and sees nothing twice; a failure the store reports (a
// compacted start revision, a refused watch) ends the watch with a message
// carrying the error.
#include "kv/watch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace brimlet::kv {

namespace {

namespace pb = etcdserverpb;
using Clock = std::chrono::steady_clock;

// Bound on undelivered messages. At the limit Push blocks the watch thread, which stops reading
// the stream until Next makes room.
constexpr size_t kMaxQueued = 1024;
constexpr auto kMinBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::seconds(2);

// Says whether a broken stream is worth opening again. Codes not listed, such as PERMISSION_DENIED
// or INVALID_ARGUMENT, would come back the same on each attempt and end the watch.
bool Retryable(const grpc::Status& s) {
  switch (s.error_code()) {
    case grpc::StatusCode::OK:  // the server closed the stream
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::ABORTED:
      return true;
    default:
      return false;
  }
}

// Two threads meet here under mu_: the watch thread in Run fills queue_, and the caller drains it
// through Next. stopping_ means the caller wants out, closed_ means Run has queued its last
// message.
class EtcdWatch final : public WatchChannel, public Endable {
 public:
  EtcdWatch(std::shared_ptr<Conn> conn, WatchParams p)
      : conn_(std::move(conn)), p_(std::move(p)) {}

  ~EtcdWatch() override {
    // The order matters. Resetting the callback first waits for one that is running, so none can
    // touch a dying object; Cancel then unblocks the thread so that the join returns.
    on_stop_.reset();
    Cancel();
    if (thread_.joinable()) thread_.join();
    conn_->RemoveWatch(this);
  }

  void Start(std::stop_token stop) {
    if (stop.stop_possible()) {
      // If the stop was already requested, the callback runs right here, before the thread exists;
      // Run then sees stopping_ on its first pass and ends without opening a stream.
      on_stop_.emplace(std::move(stop), [this] { Cancel(); });
    }
    conn_->AddWatch(this);
    thread_ = std::thread([this] { Run(); });
    std::unique_lock lk(mu_);
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(conn_->timeout);
    // Running out of time is not an error: the thread goes on trying, and the caller gets a watch
    // whose creation is still pending.
    cv_.wait_until(lk, until, [this] { return created_ || closed_; });
  }

  Recv Next(WatchMessage* out, std::chrono::nanoseconds wait) override {
    std::unique_lock lk(mu_);
    auto ready = [this] { return !queue_.empty() || closed_ || stopping_; };
    if (wait == std::chrono::nanoseconds::max()) {
      cv_.wait(lk, ready);
    } else if (!cv_.wait_for(lk, wait, ready)) {
      return Recv::kTimeout;
    }
    // Looked at after the wait and before any flag, so messages queued ahead of the close are
    // still delivered. After Cancel the queue is empty and the answer is kClosed.
    if (queue_.empty()) return Recv::kClosed;
    *out = std::move(queue_.front());
    queue_.pop_front();
    space_.notify_one();
    return Recv::kMessage;
  }

  void Cancel() override {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    queue_.clear();
    // live_ is set and cleared under mu_, so the context it points to cannot be destroyed during
    // this call. The cancel makes a blocked Read or Write return.
    if (live_) live_->TryCancel();
    cv_.notify_all();
    space_.notify_all();
  }

  void End() override { Cancel(); }

 private:
  // Queues a message; false when the watch is being stopped.
  bool Push(WatchMessage m) {
    std::unique_lock lk(mu_);
    space_.wait(lk, [this] { return queue_.size() < kMaxQueued || stopping_; });
    if (stopping_) return false;
    queue_.push_back(std::move(m));
    cv_.notify_all();
    return true;
  }

  void Finish(std::optional<WatchMessage> last) {
    // Push comes before the lock because it takes mu_ itself, and before closed_ so that the last
    // message is there when readers learn of the close.
    if (last) Push(std::move(*last));
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  WatchMessage ErrorMessage(std::string cause) {
    WatchMessage m;
    m.error = PathError("db", "", cause);
    return m;
  }

  void Run() {
    // The revision to open the stream from, kept across reconnects; 0 stands for "from now" until
    // the first creation.
    int64_t next_rev = p_.start_revision > 0 ? p_.start_revision : 0;
    auto backoff = std::chrono::duration_cast<Clock::duration>(kMinBackoff);
    for (;;) {
      grpc::ClientContext ctx;
      ctx.set_wait_for_ready(true);
      conn_->Prepare(&ctx);
      {
        std::lock_guard lk(mu_);
        if (stopping_) break;
        live_ = &ctx;
      }
      auto stream = conn_->watch->Watch(&ctx);
      pb::WatchRequest req;
      auto* cr = req.mutable_create_request();
      cr->set_key(p_.key);
      if (!p_.range_end.empty()) cr->set_range_end(p_.range_end);
      cr->set_start_revision(next_rev);
      cr->set_progress_notify(true);
      if (p_.skip_writes) cr->add_filters(pb::WatchCreateRequest::NOPUT);
      if (p_.skip_deletes) cr->add_filters(pb::WatchCreateRequest::NODELETE);

      std::optional<WatchMessage> fatal;
      bool stopped = false;
      if (stream->Write(req)) {
        pb::WatchResponse resp;
        while (stream->Read(&resp)) {
          backoff = std::chrono::duration_cast<Clock::duration>(kMinBackoff);
          // Tested before created, since a refused watch can answer with both set. created_ then
          // stays false and Start is woken by closed_ instead.
          if (resp.canceled()) {
            WatchMessage m;
            m.revision = resp.header().revision();
            m.canceled = true;
            m.compact_revision = resp.compact_revision();
            std::string cause = resp.compact_revision() > 0
                                    ? "etcdserver: mvcc: required revision has been compacted"
                                    : resp.cancel_reason();
            if (cause.empty()) cause = "etcdserver: watch canceled";
            m.error = PathError("db", "", cause);
            fatal = std::move(m);
            break;
          }
          if (resp.created()) {
            // "From now" is pinned at the first creation, so a watch opened
            // again after a break resumes where this one stood.
            if (next_rev == 0) next_rev = resp.header().revision() + 1;
            std::lock_guard lk(mu_);
            created_ = true;
            cv_.notify_all();
            if (resp.events_size() == 0) continue;
          }
          WatchMessage m;
          m.revision = resp.header().revision();
          for (const auto& ev : resp.events()) {
            WatchEvent e;
            e.type = ev.type() == mvccpb::Event::DELETE ? EventType::Delete : EventType::Put;
            e.key = ev.kv().key();
            e.value = ev.kv().value();
            e.create_revision = ev.kv().create_revision();
            e.mod_revision = ev.kv().mod_revision();
            e.version = ev.kv().version();
            e.lease = ev.kv().lease();
            m.events.push_back(std::move(e));
          }
          if (!m.events.empty()) {
            // An event at revision 45 moves next_rev to 46, and max keeps it from going back.
            next_rev = std::max(next_rev, m.events.back().mod_revision + 1);
          } else if (m.revision > 0) {
            // A progress notification: every event up to that revision has
            // been sent.
            next_rev = std::max(next_rev, m.revision + 1);
          }
          if (!Push(std::move(m))) {
            stopped = true;
            break;
          }
        }
      }
      if (fatal || stopped) {
        // Without the cancel, Finish could wait on a stream the server still holds open.
        ctx.TryCancel();
      } else {
        stream->WritesDone();
      }
      grpc::Status st = stream->Finish();
      {
        std::lock_guard lk(mu_);
        live_ = nullptr;
        if (stopping_) stopped = true;
      }
      if (stopped) break;
      if (fatal) {
        Finish(std::move(fatal));
        return;
      }
      if (Conn::IsInvalidToken(st)) {
        // A renewed login retries at once; a failed one falls through to the backoff below.
        if (conn_->Relogin(Clock::now() + std::chrono::duration_cast<Clock::duration>(conn_->timeout))) {
          continue;
        }
      } else if (!Retryable(st)) {
        Finish(ErrorMessage(CauseText(st)));
        return;
      }
      std::unique_lock lk(mu_);
      // The pause runs 100, 200, 400, 800, 1600 and then 2000 ms, and starts over once a response
      // is read. Waiting on cv_ lets Cancel cut it short.
      if (cv_.wait_for(lk, backoff, [this] { return stopping_; })) break;
      backoff = std::min<Clock::duration>(backoff * 2, kMaxBackoff);
    }
    Finish(std::nullopt);
  }

  std::shared_ptr<Conn> conn_;
  WatchParams p_;
  std::mutex mu_;
  std::condition_variable cv_;     // messages, creation, closing
  std::condition_variable space_;  // room in the queue
  std::deque<WatchMessage> queue_;
  grpc::ClientContext* live_ = nullptr;
  bool created_ = false;
  bool stopping_ = false;
  bool closed_ = false;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  std::thread thread_;
};

// Lets callers treat a watch that could not be started like any other: one message with the error,
// then kClosed. Cancel before the first Next drops the message.
class Failed final : public WatchChannel {
 public:
  explicit Failed(std::string error) { m_.error = std::move(error); }
  Recv Next(WatchMessage* out, std::chrono::nanoseconds) override {
    std::lock_guard lk(mu_);
    if (sent_) return Recv::kClosed;
    sent_ = true;
    *out = m_;
    return Recv::kMessage;
  }
  void Cancel() override {
    std::lock_guard lk(mu_);
    sent_ = true;
  }

 private:
  std::mutex mu_;
  WatchMessage m_;
  bool sent_ = false;
};

}  // namespace

std::unique_ptr<WatchChannel> FailedWatch(std::string error) {
  return std::make_unique<Failed>(std::move(error));
}

std::unique_ptr<WatchChannel> StartWatch(std::shared_ptr<Conn> conn, WatchParams p,
                                         std::stop_token stop) {
  auto w = std::make_unique<EtcdWatch>(std::move(conn), std::move(p));
  w->Start(std::move(stop));
  return w;
}

}  // namespace brimlet::kv
