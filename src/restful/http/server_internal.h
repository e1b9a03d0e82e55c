// What the two halves of the HTTP server share: the loops that drive the
// connections, the server's own state, and the few calls by which the
// server hands a connection to conn.cpp. Only the server's files include
// it, and it keeps Beast out: server.cpp (accepting, the loops and their
// threads, the handler slots) compiles with Asio alone.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "restful/http/http.h"
#include "structs/status.h"
#include "structs/will_block.h"

namespace brimlet::restful::http {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
// A socket on its loop's own executor type, not the type-erased default:
// every operation copies it.
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

class Conn;


// Socket errors read as the rest of the system's errno texts.
inline std::string Text(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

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
// The handler this thread runs now, if any.
extern thread_local Running* tl_running;
// Set when the handler just run left its loop: the thread is no longer
// the loop's and stops driving it.
extern thread_local bool tl_left_loop;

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
  // Tells a Stop waiting for the handlers that one has ended. Only while
  // closing: the flag is set before Stop looks at the counts, and a
  // handler's end changes them before it looks at the flag, so one of the
  // two sees the other.
  void WakeStop() {
    if (!closing.load()) return;
    std::lock_guard lock(mu);
    stopped_cv.notify_all();
  }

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
  std::atomic<bool> closing{false};  // Stop is under way
  Status serve_error;
  std::map<Conn*, std::weak_ptr<Conn>> conns;
  std::chrono::milliseconds accept_delay{0};  // the acceptor's loop only
};

// A connection, from the server's side (conn.cpp): made on the loop it is
// pinned to, then started, served when a handler slot frees, and closed,
// each step posted to its loop.
std::shared_ptr<Conn> NewConn(Server::Impl* srv, Loop& loop, Socket sock);
void PostStart(std::shared_ptr<Conn> c);
void PostServe(std::shared_ptr<Conn> c);
void PostClose(std::shared_ptr<Conn> c);
std::shared_ptr<Conn> SharedOf(Conn* c);

}  // namespace brimlet::restful::http
