// One connection of the HTTP server: its socket (plain or TLS), the
// reading of each request's head and body, the handler's run on the
// connection's loop and off it, and the writing of the reply. The only
// place that sees Beast; the accepting half is server.cpp.
#include <utility>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <charconv>
#include <future>
#include <initializer_list>
#include <limits>

#include "restful/http/server_internal.h"
#include "structs/ascii.h"
#include "structs/timefmt.h"

namespace brimlet::restful::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::string_view StatusText(int status) {
  if (status < 100 || status > 999) return "";
  auto s = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  if (s == "<unknown-status>") return "";
  return {s.data(), s.size()};
}

namespace {


// A plain or a TLS socket behind one read/write surface for Beast's
// algorithms.
class Stream {
 public:
  using executor_type = net::io_context::executor_type;
  using Socket = http::Socket;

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

  ~Conn() override {
    if (const int fd = direct_fd_.load(); fd >= 0) ::close(fd);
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
    direct_left_ = -1;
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
        if (self->awaiting_next_ || self->lingering_ || self->resume_head_) self->HardClose();
        return;
      }
      self->buf_.commit(n);
      if (self->lingering_) {
        self->buf_.consume(self->buf_.size());
        self->StartWatch();
      } else if (self->resume_head_) {
        // The cancel came after this read had its bytes: the next request
        // waits in the buffer all the same, and no read is left out to
        // stop again.
        self->resume_head_ = false;
        self->ReadHead();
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

  // ---- the handler's own socket I/O -----------------------------------------
  //
  // A plain socket's body bytes and reply bytes move between the socket and
  // the handler's buffer on the handler's thread: handing each buffer to the
  // loop and back cost two thread switches and a copy through the parser's
  // buffer per step, more than the bytes themselves. The handler uses a
  // descriptor of its own for the socket, so a close by the loop (a
  // time-out, Stop) can never leave it reading another socket that took the
  // number; that close shuts the socket down, which ends its waits.

  // The handler's descriptor, made on the loop; -1 when there is none (TLS,
  // or no descriptor to spare: the loop does the I/O then).
  int DirectFd() {
    if (stream_.IsTLS()) return -1;
    if (const int fd = direct_fd_.load(); fd >= 0 || direct_refused_.load()) return fd;
    auto take = [this] {
      if (closed_ || direct_fd_.load() >= 0) return;
      const int fd = ::fcntl(stream_.Sock().native_handle(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        direct_refused_.store(true);
      } else {
        direct_fd_.store(fd);
      }
    };
    if (PinLoop()) {
      take();
      UnpinLoop();
    } else {
      (void)OnLoop([&take](auto done) {
        take();
        done({});
      });
    }
    return direct_fd_.load();
  }

  // Waits until the handler's descriptor is ready for events, within the
  // stall time; a time-out ends the connection as the loop's deadline would.
  error_code WaitReady(int fd, short events) {
    Server::Impl::LeaveLoop(srv_);
    pollfd p{fd, events, 0};
    for (;;) {
      const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(L().stall_timeout.count(), INT_MAX)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return error_code(errno, boost::system::system_category());
      if (r == 0) {
        (void)OnLoop([this](auto done) {
          HardClose();
          done({});
        });
        return net::error::operation_aborted;
      }
      return {};
    }
  }

  // The rest of a body of known length, straight from the socket into buf
  // after the got bytes already there: used once nothing of it waits in the
  // parser's buffer, and never past its end, so the next request's bytes
  // stay in the socket.
  Result<size_t> ReadDirect(int fd, char* buf, size_t n, size_t got) {
    const size_t want = got + std::min<size_t>(n - got, static_cast<size_t>(direct_left_));
    error_code ec;
    while (got < want) {
      const ssize_t r = ::recv(fd, buf + got, want - got, MSG_DONTWAIT);
      if (r > 0) {
        got += static_cast<size_t>(r);
        direct_left_ -= r;
        continue;
      }
      if (r == 0) {
        ec = closed_flag_.load() ? error_code(net::error::operation_aborted) : error_code(net::error::eof);
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        break;
      }
      ec = WaitReady(fd, POLLIN);
      if (ec) break;
    }
    if (direct_left_ == 0) BodyEnded();
    if (ec) {
      MarkGone();
      if (got > 0) {
        pending_error_ = ec;
        return got;
      }
      return BodyFailure(ec);
    }
    return got;
  }

  Result<size_t> BodyFailure(const error_code& ec) {
    body_failed_ = true;
    if (ec == bhttp::error::partial_message || ec == net::error::eof) return Status(400, "unexpected EOF");
    return Status(400, ec == net::error::operation_aborted ? "i/o timeout" : Text(ec));
  }

  // Whether ReadDirect can take the rest of this body: a known length on
  // a plain socket with a descriptor for the handler.
  bool CanReadDirect() {
    if (stream_.IsTLS() || direct_refused_.load() || parser_->chunked()) return false;
    auto left = parser_->content_length_remaining();
    return left && *left > 0 && DirectFd() >= 0;
  }

  // Body bytes that came with the head or with an earlier read, from the
  // parser's buffer into buf after the got bytes; reads no socket.
  error_code TakeBuffered(char* buf, size_t n, size_t* got) {
    auto& body = parser_->get().body();
    body.data = buf + *got;
    body.size = n - *got;
    body.more = true;
    error_code ec;
    const size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    *got = n - body.size;
    if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) ec = {};
    if (parser_->is_done()) BodyEnded();
    return ec;
  }

  // The watch of the connection starts on the loop once the body is read.
  void BodyEnded() {
    body_done_.store(true);
    if (PinLoop()) {
      StartWatch();
      UnpinLoop();
    } else {
      // Posted before the handler's end is: the loop starts the watch
      // before it looks for the next request.
      net::post(stream_.get_executor(), [self = shared_from_this()] { self->StartWatch(); });
    }
  }

  // The read from the handler's thread: what the parser holds, then the
  // socket itself.
  Result<size_t> ReadOwn(char* buf, size_t n, size_t got) {
    error_code ec;
    if (buf_.size() > 0) ec = TakeBuffered(buf, n, &got);
    if (!ec && !body_done_.load() && got < n && buf_.size() == 0) {
      direct_left_ = static_cast<int64_t>(*parser_->content_length_remaining());
      return ReadDirect(direct_fd_.load(), buf, n, got);
    }
    if (ec && got == 0) return BodyFailure(ec);
    if (ec) pending_error_ = ec;
    return got;
  }

  // Sends the parts in order, from the handler's thread when it can.
  error_code SendParts(std::initializer_list<std::string_view> parts) {
    const int fd = DirectFd();
    if (fd < 0) {
      std::string all;
      for (auto p : parts) all += p;
      return Send(std::move(all));
    }
    if (closed_flag_.load()) return net::error::not_connected;
    iovec iov[8];
    size_t cnt = 0;
    for (auto p : parts)
      if (!p.empty() && cnt < std::size(iov)) iov[cnt++] = {const_cast<char*>(p.data()), p.size()};
    size_t at = 0;
    while (at < cnt) {
      msghdr m{};
      m.msg_iov = iov + at;
      m.msg_iovlen = cnt - at;
      const ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r < 0) {
        if (errno == EINTR) continue;
        error_code ec;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          ec = WaitReady(fd, POLLOUT);
          if (!ec) continue;
        } else {
          ec = error_code(errno, boost::system::system_category());
        }
        MarkGone();
        return ec;
      }
      size_t sent = static_cast<size_t>(r);
      while (at < cnt && sent >= iov[at].iov_len) sent -= iov[at++].iov_len;
      if (at < cnt) {
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + sent;
        iov[at].iov_len -= sent;
      }
    }
    return {};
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
    if (!ec && direct_left_ > 0) return ReadDirect(direct_fd_.load(), buf, n, 0);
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
    if (!ec && CanReadDirect()) return ReadOwn(buf, n, got);
    if (!ec) {
      ec = OnLoop([this, buf, n, &got](std::function<void(error_code)> done) {
        ReadBodyStep(buf, n, &got, std::move(done));
      });
    }
    if (ec) return BodyFailure(ec);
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
  // Body bytes ReadDirect has still to read; -1 before it takes over.
  int64_t direct_left_ = -1;
  std::atomic<int> direct_fd_{-1};
  std::atomic<bool> direct_refused_{false};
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
    if (pending_.size() + bytes.size() < c_.L().write_buffer) {
      pending_.append(bytes);
      return Status::OK();
    }
    // A large write goes out from the caller's bytes, not a copy of them.
    return FlushWith(bytes);
  }

  Status Flush() override { return FlushWith({}); }

  // Sends the head when it is due, what is buffered, and then more.
  Status FlushWith(std::string_view more) {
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
    const size_t body = pending_.size() + more.size();
    const bool chunk = chunked_ && body > 0;
    if (chunk) ChunkHead(out, body);
    const bool failed = static_cast<bool>(c_.SendParts({out, pending_, more, chunk ? "\r\n" : ""}));
    pending_.clear();
    if (failed) {
      failed_ = true;
      return Status(499, "client gone");
    }
    return Status::OK();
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
  static void ChunkHead(std::string& out, size_t size) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx\r\n", size);
    out += hex;
  }
  void AppendChunk(std::string& out) const {
    ChunkHead(out, pending_.size());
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

std::shared_ptr<Conn> NewConn(Server::Impl* srv, Loop& loop, Socket sock) {
  return std::make_shared<Conn>(srv, loop, std::move(sock));
}

void PostStart(std::shared_ptr<Conn> c) {
  auto ex = c->Executor();
  net::post(ex, [c = std::move(c)] { c->Start(); });
}

void PostServe(std::shared_ptr<Conn> c) {
  auto ex = c->Executor();
  net::post(ex, [c = std::move(c)] { c->Serve(); });
}

void PostClose(std::shared_ptr<Conn> c) {
  auto ex = c->Executor();
  net::post(ex, [c = std::move(c)] { c->HardClose(); });
}

std::shared_ptr<Conn> SharedOf(Conn* c) { return c->shared_from_this(); }

}  // namespace brimlet::restful::http
