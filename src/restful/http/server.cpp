// The server's half that accepts: the listener, the few I/O contexts
// (loops) that connections are pinned to, the threads that drive them and
// take over a loop whose handler blocked, and the slots that bound how
// many handlers run. A connection's own reading and writing is conn.cpp.
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <future>
#include <utility>

#include "certificate/certificate.h"
#include "restful/http/server_internal.h"

namespace brimlet::restful::http {

thread_local Running* tl_running = nullptr;
thread_local bool tl_left_loop = false;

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

// A handler the watch must look at again: one still on its loop. A loop
// handed over keeps its handler's mark, with kInHandler, until the next
// handler begins on it (the handler that left cannot clear a mark that is
// no longer its own); counting it would keep the watch ticking for good.
namespace {
bool Watched(uint64_t busy) { return (busy & Loop::kInHandler) && !(busy & Loop::kHandedOver); }
}  // namespace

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
      if (Watched(v)) {
        any = true;
        if (!(v & Loop::kPinned) && v == seen[i] &&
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
      if (Watched(l->busy.load())) idle = false;
    if (idle) watch_cv.wait_for(lock, std::chrono::seconds(1));
    watch_sleeping.store(false);
  }
}


bool Server::Impl::AcquireOrQueue(Conn* c) {
  if (TryAcquire()) return true;
  std::unique_lock lock(queue_mu);
  waiting.push_back(SharedOf(c));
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
  PostServe(std::move(first));
  return false;
}

void Server::Impl::Release() {
  if (queued.load() == 0) {
    running.fetch_sub(1);
    WakeStop();
    if (queued.load() == 0 || !TryAcquire()) return;
  }
  std::unique_lock lock(queue_mu);
  if (waiting.empty()) {
    running.fetch_sub(1);
    lock.unlock();
    WakeStop();
    return;
  }
  auto next = std::move(waiting.front());
  waiting.pop_front();
  queued.store(waiting.size());
  lock.unlock();
  PostServe(std::move(next));
}

void Server::Impl::Add(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu);
  conns[c.get()] = c;
}

void Server::Impl::Remove(Conn* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
  if (closing.load()) stopped_cv.notify_all();
}

void Server::Impl::Accept() {
  // Connections go to the loops in turn.
  Loop& loop = *loops[next_loop.fetch_add(1) % loops.size()];
  acceptor.async_accept(loop.ioc, [this, &loop](const error_code& ec, Socket sock) {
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
    auto c = NewConn(this, loop, std::move(sock));
    Add(c);
    PostStart(std::move(c));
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

namespace {

// Opens, binds and listens on the acceptor; the error names the endpoint.
Status BindAcceptor(net::io_context& ioc, tcp::acceptor& acceptor, const std::string& endpoint) {
  auto ep = Resolve(ioc, endpoint);
  if (!ep.ok()) return ep.status();
  error_code ec;
  auto fail = [&](const error_code& e) {
    return Status(500, "listen tcp " + endpoint + ": " + ErrnoText(e.value()));
  };
  acceptor.open(ep->protocol(), ec);
  if (ec) return fail(ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(*ep, ec);
  if (ec) return fail(ec);
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  return Status::OK();
}

}  // namespace

Result<int> BindListener(const std::string& endpoint) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc);
  if (Status st = BindAcceptor(ioc, acceptor, endpoint); !st.ok()) return st;
  error_code ec;
  const int fd = acceptor.release(ec);
  if (ec) return Status(500, "listen tcp " + endpoint + ": " + ErrnoText(ec.value()));
  return fd;
}

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, Handler handler) {
  // A listener handed in is the server's from here on, whatever happens.
  const int held = std::exchange(options.listen_fd, -1);
  auto impl = std::make_unique<Impl>(std::move(options), std::move(handler));
  if (held >= 0) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    error_code ec;
    if (getsockname(held, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      const int e = errno;
      close(held);
      return Status(500, "listen tcp " + impl->opts.endpoint + ": " + ErrnoText(e));
    }
    impl->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), held, ec);
    if (ec) {
      close(held);
      return Status(500, "listen tcp " + impl->opts.endpoint + ": " + ErrnoText(ec.value()));
    }
  }
  if (impl->opts.tls) {
    auto ctx = TLSContext(*impl->opts.tls);
    if (!ctx.ok()) return ctx.status();
    impl->tls = std::move(*ctx);
  }
  if (held < 0) {
    if (Status st = BindAcceptor(impl->loops[0]->ioc, impl->acceptor, impl->opts.endpoint); !st.ok()) {
      return st;
    }
  }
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
  impl_->closing.store(true);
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
    for (auto& c : all) PostClose(c);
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
    // out (for a second at most) and the loops stop.
    std::unique_lock lock(impl_->mu);
    impl_->stopped_cv.wait(lock, [&] { return impl_->running.load() == 0 && impl_->queued.load() == 0; });
    impl_->stopped_cv.wait_for(lock, std::chrono::seconds(1), [&] { return impl_->conns.empty(); });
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

