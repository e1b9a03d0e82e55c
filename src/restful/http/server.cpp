// The only place that sees Asio and Beast. Sockets are driven by the
// threads of one I/O context, one strand per connection; a handler runs on
// the context's thread that read its request head, outside the strand, and
// reaches its socket by posting to the strand and waiting for the result.
#include <utility>

#include <pthread.h>

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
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

namespace {

// Handlers run on the threads of the I/O context itself: a request whose
// head was read on a thread is handled on that same thread, and the reply
// it leaves goes out from there too, with no hand-over between threads
// (the hand-overs cost more than a small request). While handlers block,
// the pool keeps `spare` threads free for the sockets by starting more
// threads on the context; never more than `max` handlers run, further
// requests wait in order. Threads beyond the need end again.
class HandlerPool {
 public:
  HandlerPool(net::io_context& ioc, size_t max, size_t spare, std::chrono::milliseconds idle)
      : ioc_(ioc), max_(max ? max : 1), spare_(spare ? spare : 1), idle_(idle) {}
  ~HandlerPool() { Stop(); }

  // The threads that Serve runs on the context count as free ones.
  void SetBase(size_t n) {
    base_.store(n);
  }

  // Called on a thread of the context (a connection's strand).
  void Submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    ReapLocked();
    if (running_.load() >= max_) {
      jobs_.push_back(std::move(job));
      return;
    }
    running_.fetch_add(1);
    EnsureSpareLocked();
    lock.unlock();
    // A continuation of the current handler: this thread runs it as soon
    // as the strand's step returns.
    net::defer(ioc_.get_executor(), [this, job = std::move(job)]() mutable { Run(std::move(job)); });
  }

  size_t Running() const { return running_.load(); }

  // Waits until no job runs or waits.
  void Drain() {
    std::unique_lock lock(mu_);
    drained_.wait(lock, [&] { return jobs_.empty() && running_.load() == 0; });
  }

  // After the context has stopped: joins the threads the pool started.
  void Stop() {
    std::list<std::thread> all;
    {
      std::unique_lock lock(mu_);
      all.splice(all.end(), threads_);
      all.splice(all.end(), dead_);
    }
    for (auto& t : all)
      if (t.joinable()) t.join();
  }

 private:
  using Iter = std::list<std::thread>::iterator;

  void Run(std::function<void()> job) {
    job();
    job = nullptr;
    std::unique_lock lock(mu_);
    if (!jobs_.empty()) {
      // A waiting request takes the slot this one leaves. Posted, not run
      // here: what this job deferred (its reply's last bytes) goes first.
      auto next = std::move(jobs_.front());
      jobs_.pop_front();
      EnsureSpareLocked();
      lock.unlock();
      net::post(ioc_.get_executor(), [this, next = std::move(next)]() mutable { Run(std::move(next)); });
      return;
    }
    running_.fetch_sub(1);
    if (running_.load() == 0) drained_.notify_all();
  }

  void EnsureSpareLocked() {
    while (base_.load() + extra_.load() < running_.load() + spare_) {
      ++extra_;
      auto it = threads_.emplace(threads_.end());
      *it = std::thread([this, it] {
        pthread_setname_np(pthread_self(), "http-io");
        Work(it);
      });
    }
  }

  // An extra thread runs the context until it is stopped, or until it
  // has had nothing to do for the idle time while more threads than the
  // spare count are free.
  void Work(Iter self) {
    for (;;) {
      if (ioc_.run_one_for(idle_) > 0) continue;
      if (ioc_.stopped()) return;
      if (base_.load() + extra_.load() <= running_.load() + spare_) continue;
      std::lock_guard lock(mu_);
      if (base_.load() + extra_.load() <= running_.load() + spare_) continue;
      --extra_;
      dead_.splice(dead_.end(), threads_, self);
      return;
    }
  }

  // Joins threads that ended for want of work.
  void ReapLocked() {
    while (!dead_.empty()) {
      std::thread t = std::move(dead_.front());
      dead_.pop_front();
      mu_.unlock();
      if (t.joinable()) t.join();
      mu_.lock();
    }
  }

  net::io_context& ioc_;
  const size_t max_, spare_;
  const std::chrono::milliseconds idle_;
  std::atomic<size_t> base_{0};
  std::atomic<size_t> extra_{0};
  std::mutex mu_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_, dead_;
  std::atomic<size_t> running_{0};
};

// A plain or a TLS socket behind one read/write surface for Beast's
// algorithms.
class Stream {
 public:
  using executor_type = net::any_io_executor;

  Stream(tcp::socket sock, ssl::context* tls) {
    if (tls) {
      tls_.emplace(std::move(sock), *tls);
    } else {
      plain_.emplace(std::move(sock));
    }
  }
  executor_type get_executor() { return Sock().get_executor(); }
  tcp::socket& Sock() { return tls_ ? tls_->next_layer() : *plain_; }
  bool IsTLS() const { return tls_.has_value(); }
  ssl::stream<tcp::socket>& TLS() { return *tls_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    if (tls_) {
      tls_->async_read_some(b, std::forward<Handler>(h));
    } else {
      plain_->async_read_some(b, std::forward<Handler>(h));
    }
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
  std::optional<tcp::socket> plain_;
  std::optional<ssl::stream<tcp::socket>> tls_;
};

// A time-out that ends the connection. Arming and disarming only move the
// due time; the one timer wait runs on and looks at it when it fires, so
// the many arms of a busy connection cost no timer update each. The
// expiry action holds the connection while a wait is out; Cancel, at the
// close, lets it go.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(const net::any_io_executor& ex) : timer_(ex) {}

  void Arm(std::chrono::milliseconds d, std::function<void()> on_expiry) {
    due_ = Clock::now() + d;
    on_expiry_ = std::move(on_expiry);
    if (!waiting_) {
      Wait();
    } else if (timer_.expiry() > due_) {
      timer_.expires_at(due_);  // the wait out ends early and waits again
    }
  }
  void Disarm() { due_ = Clock::time_point::max(); }
  void Cancel() {
    Disarm();
    on_expiry_ = nullptr;
    timer_.cancel();
  }

 private:
  void Wait() {
    waiting_ = true;
    timer_.expires_at(due_);
    timer_.async_wait([this, keep = on_expiry_](const error_code&) {
      waiting_ = false;
      if (due_ == Clock::time_point::max() || !on_expiry_) return;
      if (Clock::now() < due_) {
        Wait();
        return;
      }
      Disarm();
      auto f = on_expiry_;
      f();
    });
  }

  net::steady_timer timer_;
  Clock::time_point due_ = Clock::time_point::max();
  std::function<void()> on_expiry_;
  bool waiting_ = false;
};

std::string Fixed(int status) {
  std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
         "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

std::string Clean(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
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

class Server::Impl {
 public:
  Impl(ServerOptions o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        ioc(opts.io_threads > 0 ? opts.io_threads : 1),
        acceptor(net::make_strand(ioc)),
        // One free thread is enough for the sockets while handlers block;
        // every thread more on the context only takes wake-ups from the
        // ones doing the work.
        pool(ioc, opts.limits.max_handlers, 1, opts.limits.handler_idle) {}

  void Log(const std::string& text) {
    if (opts.error_log) opts.error_log(text);
  }

  void Accept();
  void Add(const std::shared_ptr<Conn>& c);
  void Remove(Conn* c);

  ServerOptions opts;
  Handler handler;
  net::io_context ioc;
  tcp::acceptor acceptor;
  std::unique_ptr<ssl::context> tls;
  HandlerPool pool;
  std::vector<std::thread> io_threads;
  std::mutex mu;
  std::condition_variable stopped_cv;
  bool stopped = false;
  Status serve_error;
  std::map<Conn*, std::weak_ptr<Conn>> conns;
  std::unique_ptr<net::executor_work_guard<net::io_context::executor_type>> work;
  std::chrono::milliseconds accept_delay{0};  // acceptor strand only
};

// One connection: its socket, the parser of the request being read, the
// two deadlines, and the state that a handler thread and the strand share.
class Conn : public std::enable_shared_from_this<Conn>, public BodySource {
 public:
  Conn(Server::Impl* srv, tcp::socket sock)
      : srv_(srv),
        stream_(std::move(sock), srv->tls.get()),
        read_deadline_(stream_.get_executor()),
        write_deadline_(stream_.get_executor()) {
    error_code ec;
    auto ep = stream_.Sock().remote_endpoint(ec);
    if (!ec) {
      auto a = ep.address();
      remote_ = (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
    }
  }

  const Limits& L() const { return srv_->opts.limits; }

  // ---- strand side ----------------------------------------------------------

  void Start() {
    if (stream_.IsTLS()) {
      read_deadline_.Arm(L().head_timeout, [self = shared_from_this()] { self->HardClose(); });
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
      read_deadline_.Arm(L().idle_timeout, [self = shared_from_this()] { self->HardClose(); });
      return;
    }
    if (buf_.size() > 0) {
      ReadHead();
      return;
    }
    read_deadline_.Arm(L().idle_timeout, [self = shared_from_this()] { self->HardClose(); });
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
    read_deadline_.Arm(L().head_timeout, [self = shared_from_this()] { self->HardClose(); });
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
    auto req = std::make_shared<Request>();
    req->Method = std::string(msg.method_string());
    req->Target = std::string(msg.target());
    req->VersionMajor = static_cast<int>(msg.version() / 10);
    req->VersionMinor = static_cast<int>(msg.version() % 10);
    bool te = false, host = false;
    for (const auto& f : msg) {
      req->Header.Add(std::string(f.name_string()), std::string(f.value()));
      if (f.name() == bhttp::field::transfer_encoding) te = true;
      if (f.name() == bhttp::field::host) host = true;
    }
    // A coding other than chunked last leaves the body's end unknown: the
    // rest of the stream could be read as another request.
    if ((te && !parser_->chunked()) || (msg.version() >= 11 && !host)) {
      ReplyAndClose(400);
      return;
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
    lifetime_ = std::stop_source();
    req->Bind(this, lifetime_.get_token());
    if (body_done_.load()) StartWatch();
    srv_->pool.Submit([self = shared_from_this(), req] { self->RunHandler(*req); });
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
  void WriteLoop(std::shared_ptr<std::string> data, size_t off, std::function<void(error_code)> done) {
    if (closed_) {
      done(net::error::not_connected);
      return;
    }
    write_deadline_.Arm(L().stall_timeout, [self = shared_from_this()] { self->HardClose(); });
    stream_.async_write_some(net::buffer(data->data() + off, data->size() - off),
                             [self = shared_from_this(), data, off, done](const error_code& ec, size_t n) {
                               self->write_deadline_.Disarm();
                               if (ec) {
                                 self->MarkGone();
                                 done(ec);
                                 return;
                               }
                               if (off + n < data->size()) {
                                 self->WriteLoop(data, off + n, done);
                                 return;
                               }
                               done({});
                             });
  }

  void ReplyAndClose(int status) {
    auto data = std::make_shared<std::string>(Fixed(status));
    WriteLoop(data, 0, [self = shared_from_this()](error_code) { self->Linger(); });
  }

  // Ends the sending side, then reads and drops what the client still
  // sends for a moment, so that the reply is not lost to a reset.
  void Linger() {
    if (closed_ || lingering_) return;
    lingering_ = true;
    MarkGone();
    error_code ec;
    stream_.Sock().shutdown(tcp::socket::shutdown_send, ec);
    read_deadline_.Arm(L().linger, [self = shared_from_this()] { self->HardClose(); });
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

  // Runs a step on the strand and waits for its result.
  template <class Step>
  error_code OnStrand(Step step) {
    std::promise<error_code> p;
    auto f = p.get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), step, &p]() mutable {
      step([&p](error_code ec) { p.set_value(ec); });
    });
    return f.get();
  }

  error_code Send(std::string data) {
    auto d = std::make_shared<std::string>(std::move(data));
    return OnStrand([this, d](std::function<void(error_code)> done) { WriteLoop(d, 0, std::move(done)); });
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
    if (!ec) {
      ec = OnStrand([this, buf, n, &got](std::function<void(error_code)> done) {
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
    read_deadline_.Arm(L().stall_timeout, [self = shared_from_this()] { self->HardClose(); });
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

  void RunHandler(Request& req);

  Server::Impl* srv_;
  Stream stream_;
  Deadline read_deadline_, write_deadline_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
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
  // Strand only.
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
      out = Head();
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

  // The bytes that end the reply as the handler left it.
  std::string Final(bool will_close) {
    if (status_ == 0) status_ = 200;
    will_close_ = will_close;
    std::string out;
    if (!head_sent_) {
      if (!NoBody(status_) && !header_.Has("Content-Length") && !(head_only_ && pending_.empty())) {
        header_.Set("Content-Length", std::to_string(pending_.size()));
      }
      out = Head();
      if (!head_only_) out += pending_;
    } else if (chunked_) {
      if (!pending_.empty()) AppendChunk(out);
      out += "0\r\n\r\n";
    } else {
      out = std::move(pending_);
    }
    pending_.clear();
    return out;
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

  std::string Head() {
    head_sent_ = true;
    std::string h = "HTTP/1.1 " + std::to_string(status_) + " " + std::string(StatusText(status_)) + "\r\n";
    bool date = false;
    for (const auto& [k, v] : header_.All()) {
      if (NoBody(status_) && (structs::EqualFold(k, "Content-Length") || structs::EqualFold(k, "Transfer-Encoding"))) continue;
      if (structs::EqualFold(k, "Date")) date = true;
      h += Clean(k);
      h += ": ";
      h += Clean(v);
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
    return h;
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

void Conn::RunHandler(Request& req) {
  if (closed_flag_.load()) return;
  Writer w(*this, req);
  try {
    srv_->handler(w, req);
  } catch (const std::exception& e) {
    srv_->Log("http: panic serving " + remote_ + ": " + e.what() + "\n");
    (void)OnStrand([this](std::function<void(error_code)> done) {
      HardClose();
      done({});
    });
    return;
  } catch (...) {
    srv_->Log("http: panic serving " + remote_ + ": unknown exception\n");
    (void)OnStrand([this](std::function<void(error_code)> done) {
      HardClose();
      done({});
    });
    return;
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
  auto rest = std::make_shared<std::string>(w.Final(!reuse));
  if (reuse && !body_done_.load()) {
    // Skip the rest of the body before the next request can be read.
    if (!rest->empty() && Send(std::move(*rest))) reuse = false;
    rest->clear();
    char scratch[16384];
    size_t left = L().max_skipped_body;
    while (reuse && !body_done_.load() && left > 0) {
      auto n = Read(scratch, sizeof scratch);
      if (!n.ok()) break;
      left = *n > left ? 0 : left - *n;
    }
    reuse = reuse && body_done_.load();
  }
  // The last bytes go out without this thread waiting for them: it is free
  // for the next request at once. Deferred, the write runs on this thread
  // as soon as the handler's job returns.
  net::defer(stream_.get_executor(), [self = shared_from_this(), rest, reuse] {
    auto next = [self, reuse](error_code ec) {
      if (!ec && reuse && !self->gone_.load()) {
        self->WaitNext();
      } else {
        self->Linger();
      }
    };
    if (rest->empty()) {
      next({});
    } else {
      self->WriteLoop(rest, 0, next);
    }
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
  acceptor.async_accept(net::make_strand(ioc), [this](const error_code& ec, tcp::socket sock) {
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
    auto c = std::make_shared<Conn>(this, std::move(sock));
    Add(c);
    net::dispatch(c->stream_.get_executor(), [c] { c->Start(); });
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
  auto ep = Resolve(impl->ioc, impl->opts.endpoint);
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
  // I/O threads and stops the context, so threads started after it would
  // end at once and a later Stop would wait on them for ever.
  if (impl_->stopped) return Status::OK();
  impl_->work = std::make_unique<net::executor_work_guard<net::io_context::executor_type>>(
      impl_->ioc.get_executor());
  impl_->Accept();
  impl_->pool.SetBase(static_cast<size_t>(std::max(1, impl_->opts.io_threads)));
  for (int i = 0; i < std::max(1, impl_->opts.io_threads); ++i)
    impl_->io_threads.emplace_back([this] {
      pthread_setname_np(pthread_self(), "http-io");
      impl_->ioc.run();
    });
  impl_->stopped_cv.wait(lock, [&] { return impl_->stopped; });
  return impl_->serve_error;
}

void Server::Stop() {
  if (!impl_) return;
  bool running = false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped && impl_->io_threads.empty()) {
      impl_->stopped_cv.notify_all();
      if (!impl_->acceptor.is_open()) return;
    }
    impl_->stopped = true;
    impl_->stopped_cv.notify_all();
    running = !impl_->io_threads.empty();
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
    for (auto& c : all) net::post(c->stream_.get_executor(), [c] { c->HardClose(); });
    closed.set_value();
  };
  if (running) {
    net::post(impl_->acceptor.get_executor(), close_all);
    f.wait();
  } else {
    close_all();
  }
  impl_->pool.Drain();
  impl_->work.reset();
  if (running) {
    // Let the closes run, then end the I/O threads.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(impl_->mu);
        if (impl_->conns.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  impl_->ioc.stop();
  for (auto& t : impl_->io_threads) t.join();
  impl_->io_threads.clear();
  impl_->pool.Stop();
}

size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

size_t Server::RunningHandlers() const { return impl_->pool.Running(); }

}  // namespace brimlet::restful::http
