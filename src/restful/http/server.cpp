// The only place that sees Asio and Beast. Each connection is pinned to
// one of a few I/O contexts (loops), each run by one thread at a time; a
// handler runs inline on the loop's thread until it waits, then goes on
// off the loop, which another thread takes over, and reaches its socket
// by posting to the loop and waiting for the result.
#include <utility>

#include <pthread.h>

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "certificate/certificate.h"
#include "restful/http/http.h"
#include "structs/ascii.h"
#include "structs/timefmt.h"
#include "structs/will_block.h"

namespace brimlet::restful::http {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

std::string_view StatusText(int status) {
  if (status < 100 || status > 999) return "";
  auto s = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  if (s == "<unknown-status>") return "";
  return {s.data(), s.size()};
}

class Conn;

namespace {

// A plain or a TLS socket behind one read/write surface for Beast's
// algorithms.
class Stream {
 public:
  // The loop's own executor type, not the type-erased default: every
  // operation copies it.
  using executor_type = net::io_context::executor_type;
  using Socket = net::basic_stream_socket<tcp, executor_type>;

  Stream(Socket sock, ssl::context* tls) {
    if (tls) {
      tls_.emplace(std::move(sock), *tls);
    } else {
      plain_.emplace(std::move(sock));
    }
  }
  executor_type get_executor() { return Sock().get_executor(); }
  Socket& Sock() { return tls_ ? tls_->next_layer() : *plain_; }
  bool IsTLS() const { return tls_.has_value(); }
  ssl::stream<Socket>& TLS() { return *tls_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    if (tls_) {
      tls_->async_read_some(b, std::forward<Handler>(h));
    } else {
      plain_->async_read_some(b, std::forward<Handler>(h));
    }
  }
  // Used on the loop only, and only for a plain socket, which is then
  // non-blocking.
  template <class Buffers>
  size_t read_some(const Buffers& b, error_code& ec) {
    return tls_ ? tls_->read_some(b, ec) : plain_->read_some(b, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    if (tls_) {
      tls_->async_write_some(b, std::forward<Handler>(h));
    } else {
      plain_->async_write_some(b, std::forward<Handler>(h));
    }
  }

 private:
  std::optional<Socket> plain_;
  std::optional<ssl::stream<Socket>> tls_;
};

// A time-out that ends its connection. Arming and disarming only move the
// due time; the one timer wait runs on and looks at it when it fires, so
// the many arms of a busy connection cost no timer update each. A wait
// that is out holds the connection; Cancel, at the close, lets it go.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  Deadline(const Stream::executor_type& ex, Conn* c) : timer_(ex), conn_(c) {}

  void Arm(std::chrono::milliseconds d) {
    due_ = Clock::now() + d;
    armed_ = true;
    if (!waiting_) {
      Wait();
    } else if (timer_.expiry() > due_) {
      timer_.expires_at(due_);  // the wait out ends early and waits again
    }
  }
  void Disarm() { due_ = Clock::time_point::max(); }
  void Cancel() {
    Disarm();
    armed_ = false;
    timer_.cancel();
  }

 private:
  void Wait();

  net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Stream::executor_type> timer_;
  Conn* const conn_;
  Clock::time_point due_ = Clock::time_point::max();
  bool waiting_ = false;
  bool armed_ = false;
};

std::string Fixed(int status) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
         "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

void AppendNumber(std::string& out, int64_t n) {
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, n);
  out.append(num, static_cast<size_t>(r.ptr - num));
}

// A header name or value with the bytes that would end it made blanks.
void AppendClean(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out += s;
  for (size_t i = at; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
}

// The transfer codings of a request, judged before its body is read: 0
// when the body is plainly chunked. A body whose end is unknown (chunked
// not last, applied twice, or also given a length; any coding in HTTP/1.0,
// which knows none) would let the rest of the stream pass for another
// request: 400. A coding this server cannot undo: 501.
int RefusedCodings(std::string_view list, unsigned version, bool has_length) {
  if (version < 11 || has_length) return 400;
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  };
  // Each coding as written (chunked takes no parameters) and its name.
  std::vector<std::pair<std::string, std::string>> codings;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;  // empty list elements count for nothing
    codings.emplace_back(structs::AsciiLower(item), structs::AsciiLower(trim(item.substr(0, item.find(';')))));
  }
  if (codings.empty() || codings.back().first != "chunked") return 400;
  for (size_t i = 0; i + 1 < codings.size(); ++i)
    if (codings[i].second == "chunked") return 400;
  return codings.size() > 1 ? 501 : 0;
}

// Socket errors read as the rest of the system's errno texts.
std::string Text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

// The text changes once a second: each thread formats it then and reuses
// it for the replies of that second.
const std::string& HttpDate() {
  thread_local std::time_t shown = -1;
  thread_local std::string text;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != shown) {
    text = FormatHTTPDate(std::chrono::system_clock::from_time_t(now));
    shown = now;
  }
  return text;
}

}  // namespace

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

class Conn;

// One I/O context with the connections pinned to it. Its loop is run by
// one thread at a time, so a connection's state needs no lock or strand.
// Handlers run on that thread, inline; a handler that blocks, on its
// socket or on anything else, leaves the loop to another thread and goes
// on off it, so the other connections of the loop never wait for it.
struct Loop {
  Loop() : ioc(BOOST_ASIO_CONCURRENCY_HINT_SAFE), work(ioc.get_executor()) {}
  // More than one thread may use the context during a hand-over (the
  // blocked handler posting to it): the hint above keeps Asio's locks.
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work;
  // The handler on the loop now: (count << 3) | kInHandler, with
  // kHandedOver once the loop has gone to another thread, and kPinned
  // while the handler does a step on the loop itself (which the watch then
  // waits for). Written by the loop's thread; the watch of blocked
  // handlers sets kHandedOver, by compare and swap.
  static constexpr uint64_t kInHandler = 1, kHandedOver = 2, kPinned = 4;
  std::atomic<uint64_t> busy{0};
  uint64_t count = 0;  // the loop's thread only
};

// What the thread running a handler knows of it.
struct Running {
  Server::Impl* srv;
  Loop* loop;
  uint64_t mark;
  bool on_loop;
};
thread_local Running* tl_running = nullptr;
// Set when the handler just run left its loop: the thread is no longer
// the loop's and stops driving it.
thread_local bool tl_left_loop = false;

class Server::Impl {
 public:
  Impl(ServerOptions o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        loops(MakeLoops(opts.io_threads)),
        acceptor(loops[0]->ioc) {}

  static std::vector<std::unique_ptr<Loop>> MakeLoops(int n) {
    std::vector<std::unique_ptr<Loop>> v;
    for (int i = 0; i < std::max(1, n); ++i) v.push_back(std::make_unique<Loop>());
    return v;
  }

  void Log(const std::string& text) {
    if (opts.error_log) opts.error_log(text);
  }

  void Accept();
  void Add(const std::shared_ptr<Conn>& c);
  void Remove(Conn* c);

  // ---- handler slots: never more than max_handlers run ---------------------

  bool TryAcquire() {
    size_t r = running.load();
    const size_t max = std::max<size_t>(1, opts.limits.max_handlers);
    while (r < max)
      if (running.compare_exchange_weak(r, r + 1)) return true;
    return false;
  }
  // Takes a slot for the connection's request now, or queues it for the
  // next free one.
  bool AcquireOrQueue(Conn* c);
  // Gives the slot up, or passes it to a waiting request.
  void Release();

  // ---- loops and the threads that drive them -------------------------------

  // Marks the start and the end of a handler on the loop's thread; End
  // says whether the thread still has the loop.
  void Begin(Running& r, Loop& l) {
    r.srv = this;
    r.loop = &l;
    r.mark = (++l.count << 3) | Loop::kInHandler;
    r.on_loop = true;
    l.busy.store(r.mark);
    tl_running = &r;
    // Code that says it will wait (a records store request, say) leaves
    // the loop at once rather than at the watch's next look.
    structs::tl_will_block = [] {
      if (tl_running) LeaveLoop(tl_running->srv);
    };
    if (watch_sleeping.load()) WakeWatch();
  }
  bool End(Running& r) {
    tl_running = nullptr;
    structs::tl_will_block = nullptr;
    uint64_t e = r.mark;
    if (r.on_loop && r.loop->busy.compare_exchange_strong(e, r.mark & ~Loop::kInHandler)) return true;
    tl_left_loop = true;
    return false;
  }
  // Before the handler on this thread waits: its loop goes to another
  // thread. Nothing when it has left already (or is not on a loop).
  static void LeaveLoop(Impl* srv) {
    Running* r = tl_running;
    if (!r || !r->on_loop) return;
    r->on_loop = false;
    uint64_t e = r->mark;
    if (r->loop->busy.compare_exchange_strong(e, r->mark | Loop::kHandedOver)) srv->HandOver(r->loop);
  }

  // Gives a loop to an idle thread, or to a new one.
  void HandOver(Loop* l);
  // Runs the loop until it stops or a handler takes this thread off it.
  static void Drive(Loop& l) {
    tl_left_loop = false;
    while (!l.ioc.stopped()) {
      l.ioc.run_one();
      if (tl_left_loop) {
        tl_left_loop = false;
        return;
      }
    }
  }
  void StartThreadLocked(Loop* first);
  void Work(std::list<std::thread>::iterator self, Loop* first);
  void ReapThreads();

  // The watch of blocked handlers: a handler still on its loop one tick
  // after it was seen there first loses the loop.
  void Watch();
  void WakeWatch() {
    std::lock_guard lock(watch_mu);
    watch_cv.notify_all();
  }

  ServerOptions opts;
  Handler handler;
  std::vector<std::unique_ptr<Loop>> loops;
  tcp::acceptor acceptor;
  std::unique_ptr<ssl::context> tls;
  std::atomic<size_t> next_loop{0};

  std::atomic<size_t> running{0};
  std::atomic<size_t> queued{0};
  std::mutex queue_mu;
  std::deque<std::shared_ptr<Conn>> waiting;

  std::mutex threads_mu;
  std::condition_variable threads_cv;
  std::deque<Loop*> orphans;  // loops waiting for a thread
  size_t idle_threads = 0;
  bool ending = false;
  std::list<std::thread> threads, dead;

  std::mutex watch_mu;
  std::condition_variable watch_cv;
  std::atomic<bool> watch_sleeping{false};
  bool watch_end = false;
  std::thread watch;

  bool started = false;
  std::mutex mu;
  std::condition_variable stopped_cv;
  bool stopped = false;
  Status serve_error;
  std::map<Conn*, std::weak_ptr<Conn>> conns;
  std::chrono::milliseconds accept_delay{0};  // the acceptor's loop only
};

void Server::Impl::HandOver(Loop* l) {
  ReapThreads();
  std::lock_guard lock(threads_mu);
  if (ending) return;
  orphans.push_back(l);
  if (orphans.size() <= idle_threads) {
    threads_cv.notify_one();
  } else {
    orphans.pop_back();
    StartThreadLocked(l);
  }
}

void Server::Impl::StartThreadLocked(Loop* first) {
  auto it = threads.emplace(threads.end());
  *it = std::thread([this, it, first] {
    pthread_setname_np(pthread_self(), "http-io");
    Work(it, first);
  });
}

// A thread drives a loop until it loses it to a handler that blocked;
// then, once that handler is done, it waits to take over a loop that
// another blocked handler leaves, and ends after a while without one.
void Server::Impl::Work(std::list<std::thread>::iterator self, Loop* l) {
  for (;;) {
    if (l) Drive(*l);
    l = nullptr;
    std::unique_lock lock(threads_mu);
    if (ending) return;
    ++idle_threads;
    threads_cv.wait_for(lock, opts.limits.handler_idle, [&] { return ending || !orphans.empty(); });
    --idle_threads;
    if (!orphans.empty()) {
      l = orphans.front();
      orphans.pop_front();
      continue;
    }
    if (ending) return;
    dead.splice(dead.end(), threads, self);
    return;
  }
}

void Server::Impl::ReapThreads() {
  std::list<std::thread> done;
  {
    std::lock_guard lock(threads_mu);
    if (dead.empty()) return;
    done.swap(dead);
  }
  for (auto& t : done)
    if (t.joinable()) t.join();
}

void Server::Impl::Watch() {
  // About a tenth of a second without a handler seen.
  const int kQuietTicks = 500;
  const auto tick = std::max(opts.limits.blocked_handler, std::chrono::microseconds(50));
  std::vector<uint64_t> seen(loops.size(), 0);
  int quiet = 0;
  std::unique_lock lock(watch_mu);
  while (!watch_end) {
    watch_cv.wait_for(lock, tick, [&] { return watch_end; });
    if (watch_end) break;
    bool any = false;
    for (size_t i = 0; i < loops.size(); ++i) {
      uint64_t v = loops[i]->busy.load();
      if (v & Loop::kInHandler) {
        any = true;
        if (!(v & (Loop::kHandedOver | Loop::kPinned)) && v == seen[i] &&
            loops[i]->busy.compare_exchange_strong(v, v | Loop::kHandedOver)) {
          lock.unlock();
          HandOver(loops[i].get());
          lock.lock();
        }
      }
      seen[i] = v;
    }
    quiet = any ? 0 : quiet + 1;
    if (quiet < kQuietTicks) continue;
    // Nothing ran for a while: sleep until a handler starts, so that an
    // idle server does not tick. The flag goes up before the loops are
    // looked at again, and a handler marks its loop before it looks at
    // the flag, so one of the two sees the other; the bounded wait is
    // only a second line. Still idle after it, the watch sleeps again.
    watch_sleeping.store(true);
    bool idle = true;
    for (auto& l : loops)
      if (l->busy.load() & Loop::kInHandler) idle = false;
    if (idle) watch_cv.wait_for(lock, std::chrono::seconds(1));
    watch_sleeping.store(false);
  }
}

// One connection: its socket, the parser of the request being read, the
// two deadlines, and the state that a handler off the loop and the loop
// share.
class Conn : public std::enable_shared_from_this<Conn>, public BodySource {
 public:
  Conn(Server::Impl* srv, Loop& loop, Stream::Socket sock)
      : srv_(srv),
        loop_(loop),
        stream_(std::move(sock), srv->tls.get()),
        read_deadline_(stream_.get_executor(), this),
        write_deadline_(stream_.get_executor(), this) {
    error_code ec;
    auto ep = stream_.Sock().remote_endpoint(ec);
    if (!ec) {
      auto a = ep.address();
      remote_ = (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
    }
  }

  const Limits& L() const { return srv_->opts.limits; }

  // ---- loop side ------------------------------------------------------------

  void Start() {
    // Reads and writes the loop tries itself never wait (ReadNow, Send).
    error_code nb;
    if (!stream_.IsTLS()) stream_.Sock().non_blocking(true, nb);
    if (stream_.IsTLS()) {
      read_deadline_.Arm(L().head_timeout);
      stream_.TLS().async_handshake(ssl::stream_base::server, [self = shared_from_this()](const error_code& ec) {
        self->read_deadline_.Disarm();
        if (ec) {
          self->srv_->Log("http: TLS handshake error from " + self->remote_ + ": " + Text(ec) + "\n");
          self->HardClose();
          return;
        }
        self->ReadHead();
      });
      return;
    }
    ReadHead();
  }

  void NewParser() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(L().max_head_bytes, UINT32_MAX)));
    // Bodies are bounded by their readers; boost::none here compares below
    // every length in this Beast and would refuse them all.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  // Waits for the first byte of the next request on a kept-alive connection.
  void WaitNext() {
    if (closed_) return;
    if (watching_) {
      if (buf_.size() > 0) {
        // A pipelined request is here already: stop the watch read and
        // parse it.
        resume_head_ = true;
        error_code ec;
        stream_.Sock().cancel(ec);
        return;
      }
      // The watch read of the last request waits for the next one.
      awaiting_next_ = true;
      read_deadline_.Arm(L().idle_timeout);
      return;
    }
    if (buf_.size() > 0) {
      ReadHead();
      return;
    }
    read_deadline_.Arm(L().idle_timeout);
    stream_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](const error_code& ec, size_t n) {
      self->read_deadline_.Disarm();
      if (ec) {
        self->HardClose();
        return;
      }
      self->buf_.commit(n);
      self->ReadHead();
    });
  }

  void ReadHead() {
    if (closed_) return;
    NewParser();
    read_deadline_.Arm(L().head_timeout);
    bhttp::async_read_header(stream_, buf_, *parser_, [self = shared_from_this()](const error_code& ec, size_t) {
      self->read_deadline_.Disarm();
      self->OnHead(ec);
    });
  }

  void OnHead(const error_code& ec) {
    if (closed_) return;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        ReplyAndClose(431);
      } else if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
                 ec == net::error::operation_aborted || ec == net::error::connection_reset ||
                 ec == ssl::error::stream_truncated) {
        HardClose();
      } else {
        ReplyAndClose(400);
      }
      return;
    }
    auto& msg = parser_->get();
    Request* req = &req_;
    req->Reset();
    req->Method = std::string(msg.method_string());
    req->Target = std::string(msg.target());
    req->VersionMajor = static_cast<int>(msg.version() / 10);
    req->VersionMinor = static_cast<int>(msg.version() % 10);
    bool te = false, host = false;
    std::string codings;  // every Transfer-Encoding field, as one list
    for (const auto& f : msg) {
      req->Header.Add(std::string(f.name_string()), std::string(f.value()));
      if (f.name() == bhttp::field::transfer_encoding) {
        if (te) codings += ',';
        codings.append(f.value().data(), f.value().size());
        te = true;
      }
      if (f.name() == bhttp::field::host) host = true;
    }
    if (msg.version() >= 11 && !host) {
      ReplyAndClose(400);
      return;
    }
    if (te) {
      const int refused = RefusedCodings(codings, msg.version(), req->Header.Has("Content-Length"));
      // The parser must have read the framing as it was judged here.
      if (refused != 0 || !parser_->chunked()) {
        ReplyAndClose(refused != 0 ? refused : 400);
        return;
      }
    }
    std::string_view target = req->Target;
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      auto p = target.find('/', target.find("//") + 2);
      target = p == std::string_view::npos ? std::string_view("/") : target.substr(p);
    }
    if (target.empty() || target[0] != '/') {
      ReplyAndClose(400);
      return;
    }
    auto q = target.find('?');
    auto path = Unescape(target.substr(0, q), false);
    if (!path) {
      ReplyAndClose(400);
      return;
    }
    req->Path = std::move(*path);
    if (q != std::string_view::npos) req->RawQuery = std::string(target.substr(q + 1));
    req->QueryValues = Query::Parse(req->RawQuery);
    if (auto cl = parser_->content_length()) req->ContentLength = static_cast<int64_t>(*cl);
    req->RemoteAddr = remote_;
    req->TLS = stream_.IsTLS();
    keep_alive_ = parser_->keep_alive();
    expect_continue_ = msg.version() >= 11 && structs::EqualFold(req->Header.Get("Expect"), "100-continue");
    continue_sent_ = false;
    pending_error_ = {};
    body_done_.store(parser_->is_done());
    gone_.store(false);
    req->Bind(this, lifetime_.get_token());
    if (body_done_.load()) StartWatch();
    if (srv_->AcquireOrQueue(this)) Serve();
  }

  // Runs the handler of the request just read, on this loop's thread.
  void Serve() {
    Running r;
    srv_->Begin(r, loop_);
    bool reuse = RunHandler(req_);
    const bool on_loop = srv_->End(r);
    srv_->Release();
    Finish(reuse, on_loop);
  }

  // While a handler runs and the body has been read, one read stays out:
  // it keeps pipelined bytes for the next request and sees the client go.
  void StartWatch() {
    if (closed_ || watching_ || buf_.size() > L().max_head_bytes) return;
    watching_ = true;
    stream_.async_read_some(buf_.prepare(16384), [self = shared_from_this()](const error_code& ec, size_t n) {
      self->watching_ = false;
      if (self->closed_) return;
      if (ec == net::error::operation_aborted && self->resume_head_) {
        self->resume_head_ = false;
        self->ReadHead();
        return;
      }
      if (ec) {
        self->MarkGone();
        if (self->awaiting_next_ || self->lingering_) self->HardClose();
        return;
      }
      self->buf_.commit(n);
      if (self->lingering_) {
        self->buf_.consume(self->buf_.size());
        self->StartWatch();
      } else if (self->awaiting_next_) {
        self->awaiting_next_ = false;
        self->read_deadline_.Disarm();
        self->ReadHead();
      } else {
        self->StartWatch();
      }
    });
  }

  void MarkGone() {
    gone_.store(true);
    lifetime_.request_stop();
  }

  // Writes a whole buffer, each step within the stall time.
  // The bytes stay where they are until done: a member, or the frame of a
  // handler that waits.
  template <class Done>
  void WriteLoop(const std::string* data, size_t off, Done done) {
    if (closed_) {
      done(net::error::not_connected);
      return;
    }
    write_deadline_.Arm(L().stall_timeout);
    stream_.async_write_some(net::buffer(data->data() + off, data->size() - off),
                             [self = shared_from_this(), data, off, done = std::move(done)](const error_code& ec, size_t n) mutable {
                               self->write_deadline_.Disarm();
                               if (ec) {
                                 self->MarkGone();
                                 done(ec);
                                 return;
                               }
                               if (off + n < data->size()) {
                                 self->WriteLoop(data, off + n, std::move(done));
                                 return;
                               }
                               done({});
                             });
  }

  void ReplyAndClose(int status) {
    out_ = Fixed(status);
    WriteLoop(&out_, 0, [this](error_code) { Linger(); });
  }

  // Ends the sending side, then reads and drops what the client still
  // sends for a moment, so that the reply is not lost to a reset.
  void Linger() {
    if (closed_ || lingering_) return;
    lingering_ = true;
    MarkGone();
    error_code ec;
    stream_.Sock().shutdown(tcp::socket::shutdown_send, ec);
    read_deadline_.Arm(L().linger);
    if (!watching_) {
      buf_.consume(buf_.size());
      StartWatch();
    }
  }

  void HardClose() {
    if (closed_) return;
    closed_ = true;
    closed_flag_.store(true);
    MarkGone();
    read_deadline_.Cancel();
    write_deadline_.Cancel();
    error_code ec;
    stream_.Sock().shutdown(tcp::socket::shutdown_both, ec);
    stream_.Sock().close(ec);
    srv_->Remove(this);
  }

  // ---- handler thread side --------------------------------------------------

  // Runs a step on the loop and waits for its result; a handler still on
  // the loop leaves it first.
  template <class Step>
  error_code OnLoop(Step step) {
    Server::Impl::LeaveLoop(srv_);
    std::promise<error_code> p;
    auto f = p.get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), step, &p]() mutable {
      step([&p](error_code ec) { p.set_value(ec); });
    });
    return f.get();
  }

  error_code Send(std::string data) {
    if (!stream_.IsTLS() && PinLoop()) {
      // Still on the loop: what the socket takes now goes at once, and
      // only a wait for room leaves the loop.
      error_code ec = closed_ ? error_code(net::error::not_connected) : error_code();
      size_t off = 0;
      while (off < data.size() && !ec) off += stream_.Sock().write_some(net::buffer(data.data() + off, data.size() - off), ec);
      if (ec && ec != net::error::would_block && ec != net::error::try_again) MarkGone();
      UnpinLoop();
      if (!ec || (ec != net::error::would_block && ec != net::error::try_again)) return ec;
      data.erase(0, off);
    }
    return OnLoop([this, &data](auto done) { WriteLoop(&data, 0, std::move(done)); });
  }

  // For a step of the connection's handler on the connection's loop: true
  // when this thread still has the loop, which then stays until UnpinLoop
  // (the watch leaves a pinned loop alone). False when the loop has gone,
  // or never was this thread's.
  bool PinLoop() const {
    Running* r = tl_running;
    if (!r || !r->on_loop || r->loop != &loop_) return false;
    uint64_t e = r->mark;
    if (loop_.busy.compare_exchange_strong(e, r->mark | Loop::kPinned)) return true;
    r->on_loop = false;  // the watch handed the loop over
    return false;
  }
  void UnpinLoop() const { loop_.busy.store(tl_running->mark); }

  // On the loop, pinned: the body bytes that are here, in the buffer or in
  // the socket, without waiting (the plain socket never blocks);
  // would_block when more must come first.
  error_code ReadNow(char* buf, size_t n, size_t* got) {
    if (closed_) return net::error::would_block;
    parser_->get().body().data = buf;
    parser_->get().body().size = n;
    parser_->get().body().more = true;
    error_code ec;
    bhttp::read_some(stream_, buf_, *parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == net::error::try_again) ec = net::error::would_block;
    *got = n - parser_->get().body().size;
    if (parser_->is_done()) {
      body_done_.store(true);
      StartWatch();
    }
    return ec;
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (body_done_.load() || n == 0) return size_t{0};
    if (closed_flag_.load()) return Status(400, "client gone");
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      if (Send("HTTP/1.1 100 Continue\r\n\r\n")) return Status(400, "client gone");
    }
    size_t got = 0;
    error_code ec = pending_error_;
    if (!ec && !stream_.IsTLS() && PinLoop()) {
      // Still on the loop: what has come already is taken at once, and
      // only a wait for more leaves the loop.
      ec = ReadNow(buf, n, &got);
      UnpinLoop();
      if (!ec && (got == n || body_done_.load())) return got;
      if (ec == net::error::would_block) {
        ec = {};
      } else if (ec && got > 0) {
        pending_error_ = ec;
        return got;
      }
    }
    if (!ec) {
      ec = OnLoop([this, buf, n, &got](std::function<void(error_code)> done) {
        ReadBodyStep(buf, n, &got, std::move(done));
      });
    }
    if (ec) {
      body_failed_ = true;
      if (ec == bhttp::error::partial_message || ec == net::error::eof) return Status(400, "unexpected EOF");
      return Status(400, ec == net::error::operation_aborted ? "i/o timeout" : Text(ec));
    }
    return got;
  }

  // Fills the handler's buffer on the strand, socket read after socket
  // read, until it is full or the body ends: one trip from the handler
  // thread per buffer, not per read. Each read that brings bytes re-arms
  // the stall time-out, so a slow but live upload goes on.
  void ReadBodyStep(char* buf, size_t n, size_t* got, std::function<void(error_code)> done) {
    if (closed_) {
      done(net::error::operation_aborted);
      return;
    }
    parser_->get().body().data = buf + *got;
    parser_->get().body().size = n - *got;
    parser_->get().body().more = true;
    read_deadline_.Arm(L().stall_timeout);
    bhttp::async_read_some(stream_, buf_, *parser_,
                           [self = shared_from_this(), buf, n, got, done](error_code ec, size_t) {
                             self->read_deadline_.Disarm();
                             if (ec == bhttp::error::need_buffer) ec = {};
                             if (ec) {
                               // Bytes already delivered are the caller's;
                               // the failure comes with the next read.
                               if (*got > 0) {
                                 self->pending_error_ = ec;
                                 done({});
                               } else {
                                 done(ec);
                               }
                               return;
                             }
                             *got = n - self->parser_->get().body().size;
                             if (self->parser_->is_done()) {
                               self->body_done_.store(true);
                               self->StartWatch();
                             } else if (*got < n) {
                               self->ReadBodyStep(buf, n, got, done);
                               return;
                             }
                             done({});
                           });
  }

  bool Done() const override { return body_done_.load(); }

  bool Gone() const { return gone_.load(); }
  bool Closed() const { return closed_flag_.load(); }
  bool KeepAlive() const { return keep_alive_; }
  void NoKeepAlive() { keep_alive_ = false; }

  // Runs the handler; whether the connection can take the next request.
  bool RunHandler(Request& req);
  void Finish(bool reuse, bool on_loop);
  Stream::executor_type Executor() { return stream_.get_executor(); }

  Server::Impl* srv_;
  Loop& loop_;
  Stream stream_;
  Deadline read_deadline_, write_deadline_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  // The request being handled, and the last bytes of its reply: one of
  // each per connection, reused.
  Request req_;
  std::string out_;
  std::string remote_;
  std::stop_source lifetime_;
  std::atomic<bool> gone_{false};
  std::atomic<bool> body_done_{false};
  std::atomic<bool> closed_flag_{false};
  bool body_failed_ = false;
  // A body read failure met after bytes that the last read handed over;
  // the handler thread reports it with its next read.
  error_code pending_error_;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  // The loop only.
  bool closed_ = false;
  bool resume_head_ = false;
  bool watching_ = false;
  bool awaiting_next_ = false;
  bool lingering_ = false;
};

namespace {

bool NoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

class Writer : public ResponseWriter {
 public:
  Writer(Conn& c, const Request& r) : c_(c), head_only_(r.Method == "HEAD"), http10_(r.VersionMinor == 0 && r.VersionMajor == 1) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  int StatusCode() const override { return status_ ? status_ : 200; }
  bool HeadSent() const override { return head_sent_; }
  bool ClientGone() const override { return failed_ || c_.Gone(); }

  Status Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    if (failed_ || c_.Closed()) return Status(499, "client gone");
    if (head_only_ || NoBody(status_)) return Status::OK();
    pending_.append(bytes);
    if (pending_.size() >= c_.L().write_buffer) return Flush();
    return Status::OK();
  }

  Status Flush() override {
    if (status_ == 0) status_ = 200;
    if (failed_ || c_.Closed()) return Status(499, "client gone");
    std::string out;
    if (!head_sent_) {
      if (!head_only_ && !NoBody(status_) && !header_.Has("Content-Length")) {
        if (http10_) {
          c_.NoKeepAlive();  // the end of the body is the end of the stream
        } else {
          chunked_ = true;
        }
      }
      Head(out);
    }
    if (!pending_.empty()) {
      if (chunked_) {
        AppendChunk(out);
      } else {
        out += pending_;
      }
      pending_.clear();
    }
    return SendOut(std::move(out));
  }

  // The bytes that end the reply as the handler left it, into out (whose
  // room is kept from the last reply).
  void Final(bool will_close, std::string& out) {
    if (status_ == 0) status_ = 200;
    will_close_ = will_close;
    out.clear();
    if (!head_sent_) {
      const bool length = !NoBody(status_) && !header_.Has("Content-Length") && !(head_only_ && pending_.empty());
      Head(out, length ? static_cast<int64_t>(pending_.size()) : -1);
      if (!head_only_) out += pending_;
    } else if (chunked_) {
      if (!pending_.empty()) AppendChunk(out);
      out += "0\r\n\r\n";
    } else {
      out.swap(pending_);
    }
    pending_.clear();
  }

  bool Failed() const { return failed_; }

 private:
  void AppendChunk(std::string& out) const {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx\r\n", pending_.size());
    out += hex;
    out += pending_;
    out += "\r\n";
  }

  // Appends the head; a length other than -1 goes out as Content-Length.
  void Head(std::string& h, int64_t length = -1) {
    head_sent_ = true;
    h += "HTTP/1.1 ";
    AppendNumber(h, status_);
    h += ' ';
    h += StatusText(status_);
    h += "\r\n";
    bool date = false;
    for (const auto& [k, v] : header_.All()) {
      if (NoBody(status_) && (structs::EqualFold(k, "Content-Length") || structs::EqualFold(k, "Transfer-Encoding"))) continue;
      if (structs::EqualFold(k, "Date")) date = true;
      AppendClean(h, k);
      h += ": ";
      AppendClean(h, v);
      h += "\r\n";
    }
    if (length >= 0) {
      h += "Content-Length: ";
      AppendNumber(h, length);
      h += "\r\n";
    }
    if (!date) {
      h += "Date: ";
      h += HttpDate();
      h += "\r\n";
    }
    if (chunked_) h += "Transfer-Encoding: chunked\r\n";
    if (will_close_ || !c_.KeepAlive()) {
      h += "Connection: close\r\n";
    } else if (http10_) {
      h += "Connection: keep-alive\r\n";
    }
    h += "\r\n";
  }

  Status SendOut(std::string out) {
    if (c_.Send(std::move(out))) {
      failed_ = true;
      return Status(499, "client gone");
    }
    return Status::OK();
  }

  Conn& c_;
  Headers header_;
  int status_ = 0;
  std::string pending_;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  bool will_close_ = false;
  const bool head_only_;
  const bool http10_;
};

}  // namespace

bool Conn::RunHandler(Request& req) {
  if (closed_flag_.load()) return false;
  Writer w(*this, req);
  try {
    srv_->handler(w, req);
  } catch (const std::exception& e) {
    srv_->Log("http: panic serving " + remote_ + ": " + e.what() + "\n");
    (void)OnLoop([this](auto done) {
      HardClose();
      done({});
    });
    return false;
  } catch (...) {
    srv_->Log("http: panic serving " + remote_ + ": unknown exception\n");
    (void)OnLoop([this](auto done) {
      HardClose();
      done({});
    });
    return false;
  }
  // A body left unread is skipped when that is cheap; a client still
  // waiting for "100 Continue" sent none, so the stream position is
  // unknown: close.
  bool reuse = keep_alive_ && !body_failed_;
  if (reuse && !body_done_.load()) {
    if (expect_continue_ && !continue_sent_) {
      reuse = false;
    } else if (req.ContentLength > static_cast<int64_t>(L().max_skipped_body)) {
      reuse = false;
    }
  }
  if (w.Failed()) reuse = false;
  w.Final(!reuse, out_);
  if (reuse && !body_done_.load()) {
    // Skip the rest of the body before the next request can be read.
    if (!out_.empty() && Send(std::move(out_))) reuse = false;
    out_.clear();
    char scratch[16384];
    size_t left = L().max_skipped_body;
    while (reuse && !body_done_.load() && left > 0) {
      auto n = Read(scratch, sizeof scratch);
      if (!n.ok()) break;
      left = *n > left ? 0 : left - *n;
    }
    reuse = reuse && body_done_.load();
  }
  return reuse;
}

// The last bytes of a reply go out without the handler's thread waiting
// for them: on the loop still, it writes them at once and goes on with the
// next connection; off it, the loop's thread takes them over.
void Conn::Finish(bool reuse, bool on_loop) {
  if (!on_loop) {
    net::post(stream_.get_executor(), [self = shared_from_this(), reuse] { self->Finish(reuse, true); });
    return;
  }
  auto next = [this, reuse](error_code ec) {
    if (!ec && reuse && !gone_.load()) {
      WaitNext();
    } else {
      Linger();
    }
  };
  if (out_.empty()) {
    next({});
  } else {
    WriteLoop(&out_, 0, next);
  }
}

bool Server::Impl::AcquireOrQueue(Conn* c) {
  if (TryAcquire()) return true;
  std::unique_lock lock(queue_mu);
  waiting.push_back(c->shared_from_this());
  queued.store(waiting.size());
  // A slot given up between the try and the queueing would be missed:
  // with the request queued, a release sees it, or this try sees the
  // release.
  if (!TryAcquire()) return false;
  auto first = std::move(waiting.front());
  waiting.pop_front();
  queued.store(waiting.size());
  lock.unlock();
  if (first.get() == c) return true;
  net::post(first->Executor(), [first] { first->Serve(); });
  return false;
}

void Server::Impl::Release() {
  if (queued.load() == 0) {
    running.fetch_sub(1);
    if (queued.load() == 0 || !TryAcquire()) return;
  }
  std::unique_lock lock(queue_mu);
  if (waiting.empty()) {
    running.fetch_sub(1);
    return;
  }
  auto next = std::move(waiting.front());
  waiting.pop_front();
  queued.store(waiting.size());
  lock.unlock();
  net::post(next->Executor(), [next] { next->Serve(); });
}

void Deadline::Wait() {
  waiting_ = true;
  timer_.expires_at(due_);
  timer_.async_wait([this, keep = conn_->shared_from_this()](const error_code&) {
    waiting_ = false;
    if (due_ == Clock::time_point::max() || !armed_) return;
    if (Clock::now() < due_) {
      Wait();
      return;
    }
    Disarm();
    keep->HardClose();
  });
}

void Server::Impl::Add(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu);
  conns[c.get()] = c;
}

void Server::Impl::Remove(Conn* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
}

void Server::Impl::Accept() {
  // Connections go to the loops in turn.
  Loop& loop = *loops[next_loop.fetch_add(1) % loops.size()];
  acceptor.async_accept(loop.ioc, [this, &loop](const error_code& ec, Stream::Socket sock) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Running out of descriptors or memory passes: wait and go on, as a
      // server under load should; anything else ends Serve.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
          ec == net::error::no_memory || ec == net::error::connection_aborted ||
          ec.value() == ENFILE) {
        const auto& l = opts.limits;
        accept_delay = accept_delay.count() == 0 ? l.accept_retry_min : std::min(accept_delay * 2, l.accept_retry_max);
        Log("http: Accept error: " + Text(ec) + "; retrying in " + std::to_string(accept_delay.count()) + "ms\n");
        auto t = std::make_shared<net::steady_timer>(acceptor.get_executor(), accept_delay);
        t->async_wait([this, t](const error_code& e) {
          if (!e) Accept();
        });
        return;
      }
      Log("http: Accept error: " + Text(ec) + "\n");
      std::lock_guard lock(mu);
      serve_error = Status(500, "accept: " + Text(ec));
      stopped = true;
      stopped_cv.notify_all();
      return;
    }
    accept_delay = std::chrono::milliseconds(0);
    error_code nd;
    sock.set_option(tcp::no_delay(true), nd);
    auto c = std::make_shared<Conn>(this, loop, std::move(sock));
    Add(c);
    net::post(c->Executor(), [c] { c->Start(); });
    Accept();
  });
}

namespace {

Result<tcp::endpoint> Resolve(net::io_context& ioc, const std::string& endpoint) {
  auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) return Status(400, "listen tcp " + endpoint + ": missing port in address");
  std::string host = endpoint.substr(0, colon);
  std::string port = endpoint.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535)
    return Status(400, "listen tcp " + endpoint + ": invalid port \"" + port + "\"");
  if (host.empty()) return tcp::endpoint(tcp::v4(), static_cast<unsigned short>(p));
  error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(addr, static_cast<unsigned short>(p));
  tcp::resolver r(ioc);
  auto res = r.resolve(host, port, ec);
  if (ec || res.empty()) return Status(400, "listen tcp " + endpoint + ": lookup " + host + ": " + ec.message());
  return res.begin()->endpoint();
}

int SelectHTTP11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  static const unsigned char kProto[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  unsigned char sel_len = 0;
  if (SSL_select_next_proto(&sel, &sel_len, kProto, sizeof kProto, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  *outlen = sel_len;
  return SSL_TLSEXT_ERR_OK;
}

Result<std::unique_ptr<ssl::context>> TLSContext(const certificate::Certificate& cert) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  if (!cert.Leaf || SSL_CTX_use_certificate(c, cert.Leaf.get()) != 1)
    return Status(500, "tls: the node certificate cannot be used");
  for (size_t i = 1; i < cert.Chain.size(); ++i) {
    auto x = certificate::ParseCertificate(cert.Chain[i]);
    if (!x.ok()) return Status(500, "tls: " + x.error());
    if (SSL_CTX_add1_chain_cert(c, x->get()) != 1) return Status(500, "tls: chain certificate refused");
  }
  if (!cert.PrivateKey.get() || SSL_CTX_use_PrivateKey(c, cert.PrivateKey.get()) != 1 ||
      SSL_CTX_check_private_key(c) != 1)
    return Status(500, "tls: private key does not match certificate");
  SSL_CTX_set_alpn_select_cb(c, SelectHTTP11, nullptr);
  return ctx;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, Handler handler) {
  auto impl = std::make_unique<Impl>(std::move(options), std::move(handler));
  if (impl->opts.tls) {
    auto ctx = TLSContext(*impl->opts.tls);
    if (!ctx.ok()) return ctx.status();
    impl->tls = std::move(*ctx);
  }
  auto ep = Resolve(impl->loops[0]->ioc, impl->opts.endpoint);
  if (!ep.ok()) return ep.status();
  error_code ec;
  auto fail = [&](const error_code& e) {
    return Status(500, "listen tcp " + impl->opts.endpoint + ": " + ErrnoText(e.value()));
  };
  impl->acceptor.open(ep->protocol(), ec);
  if (ec) return fail(ec);
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor.bind(*ep, ec);
  if (ec) return fail(ec);
  impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

int Server::Port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Status Server::Serve() {
  std::unique_lock lock(impl_->mu);
  // Starting is one step under the lock: a Stop that comes first finds no
  // threads and stops the loops, so threads started after it would end at
  // once and a later Stop would wait on them for ever.
  if (impl_->stopped || impl_->started) return Status::OK();
  impl_->started = true;
  impl_->Accept();
  {
    std::lock_guard tl(impl_->threads_mu);
    for (auto& l : impl_->loops) impl_->StartThreadLocked(l.get());
  }
  impl_->watch = std::thread([this] {
    pthread_setname_np(pthread_self(), "http-watch");
    impl_->Watch();
  });
  impl_->stopped_cv.wait(lock, [&] { return impl_->stopped; });
  return impl_->serve_error;
}

void Server::Stop() {
  if (!impl_) return;
  bool running = false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped && !impl_->started) {
      impl_->stopped_cv.notify_all();
      if (!impl_->acceptor.is_open()) return;
    }
    impl_->stopped = true;
    impl_->stopped_cv.notify_all();
    running = impl_->started;
  }
  std::promise<void> closed;
  auto f = closed.get_future();
  auto close_all = [this, &closed] {
    error_code ec;
    impl_->acceptor.close(ec);
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(impl_->mu);
      for (auto& [p, w] : impl_->conns)
        if (auto c = w.lock()) all.push_back(c);
    }
    for (auto& c : all) net::post(c->Executor(), [c] { c->HardClose(); });
    closed.set_value();
  };
  if (running) {
    net::post(impl_->acceptor.get_executor(), close_all);
    f.wait();
  } else {
    close_all();
  }
  if (running) {
    // Handlers see their connections closed and end; then the closes run
    // out and the loops stop.
    while (impl_->running.load() > 0 || impl_->queued.load() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(impl_->mu);
        if (impl_->conns.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  for (auto& l : impl_->loops) {
    l->work.reset();
    l->ioc.stop();
  }
  {
    std::lock_guard lock(impl_->watch_mu);
    impl_->watch_end = true;
    impl_->watch_cv.notify_all();
  }
  if (impl_->watch.joinable()) impl_->watch.join();
  for (;;) {
    std::list<std::thread> all;
    {
      std::lock_guard lock(impl_->threads_mu);
      impl_->ending = true;
      impl_->threads_cv.notify_all();
      all.splice(all.end(), impl_->threads);
      all.splice(all.end(), impl_->dead);
    }
    if (all.empty()) break;
    for (auto& t : all)
      if (t.joinable()) t.join();
  }
  std::lock_guard lock(impl_->mu);
  impl_->started = false;
}

size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

size_t Server::RunningHandlers() const { return impl_->running.load(); }

}  // namespace brimlet::restful::http
