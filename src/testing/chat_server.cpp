#include "testing/chat_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <utility>  // before Asio with GCC 12 in C++20

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

namespace brimlet::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

struct Frame {
  // Drops travel through the same queue as text, so they take effect after the frames queued
  // before them. Empty text means nothing to send.
  enum Kind { kText, kDrop, kMidFrame } kind = kText;
  std::string text;
};

// One open connection: its socket's descriptor (so that Stop and drops can
// end it from another thread) and, once upgraded, its outgoing frames.
struct Conn {
  // Valid between AcceptLoop and Unlist, otherwise -1. Unlist clears it under Impl::mu, which Stop
  // holds while calling Close.
  int fd = -1;
  // Guarded by Impl::mu, not by the mu below, which covers out and closing.
  bool websocket = false;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Frame> out;
  bool closing = false;

  void Push(Frame f) {
    {
      std::lock_guard lock(mu);
      out.push_back(std::move(f));
    }
    cv.notify_all();
  }
  void Close() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    cv.notify_all();
    // shutdown wakes a thread blocked on the socket but leaves the descriptor open; the serving
    // thread still owns it and closes it.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

class ChatServer::Impl {
 public:
  ChatServerOptions opts;
  net::io_context ioc{1};
  std::unique_ptr<net::ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  int port = 0;
  std::thread accept_thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ChatRequest> log;
  std::list<std::shared_ptr<Conn>> conns;
  std::list<std::thread> threads;
  size_t upgrades = 0;
  int64_t seq = 0;
  bool refuse = false;
  bool stall = false;
  bool stopped = false;

  Status Listen() {
    try {
      if (!opts.cert_file.empty()) {
        tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
        tls->use_certificate_chain_file(opts.cert_file);
        tls->use_private_key_file(opts.key_file, net::ssl::context::pem);
      }
      acceptor = std::make_unique<tcp::acceptor>(ioc);
      tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(opts.port));
      acceptor->open(ep.protocol());
      acceptor->set_option(net::socket_base::reuse_address(true));
      acceptor->bind(ep);
      acceptor->listen();
      // With port 0 the system picks a free one, so the real number is read back.
      port = acceptor->local_endpoint().port();
    } catch (const std::exception& e) {
      return Status::Err(std::string("chat server: ") + e.what());
    }
    // Started last, once nothing above can still fail: a failed bind or certificate leaves no
    // thread behind.
    accept_thread = std::thread([this] { AcceptLoop(); });
    return Status::OK();
  }

  void AcceptLoop() {
    for (;;) {
      tcp::socket sock(ioc);
      beast::error_code ec;
      acceptor->accept(sock, ec);
      // Taken before stopped is looked at and held until the connection and its thread are listed.
      // Either Stop sees both, or this loop sees stopped and the new socket closes unserved.
      std::lock_guard lock(mu);
      if (stopped) return;
      if (ec) continue;
      auto c = std::make_shared<Conn>();
      c->fd = sock.native_handle();
      conns.push_back(c);
      threads.emplace_back([this, c, s = std::move(sock)]() mutable { Serve(c, std::move(s)); });
    }
  }

  void Serve(const std::shared_ptr<Conn>& c, tcp::socket sock) {
    // The connection leaves the list before its socket closes, so that a
    // drop never shuts down a descriptor the system has given out again.
    if (tls) {
      net::ssl::stream<tcp::socket> s(std::move(sock), *tls);
      beast::error_code ec;
      s.handshake(net::ssl::stream_base::server, ec);
      if (!ec) Guarded(c, s);
      Unlist(c);
    } else {
      Guarded(c, sock);
      Unlist(c);
    }
  }

  template <class Stream>
  void Guarded(const std::shared_ptr<Conn>& c, Stream& s) {
    // An exception leaving a thread's function would end the whole program. Swallowing it also
    // lets Serve reach Unlist.
    try {
      Session(c, s);
    } catch (const std::exception&) {
    }
  }

  void Unlist(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    c->fd = -1;
    conns.remove(c);
    cv.notify_all();
  }

  template <class Stream>
  void Session(const std::shared_ptr<Conn>& c, Stream& s) {
    // Outlives the loop because a read may take in the start of the next request on a kept-alive
    // connection.
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64u << 20);
      beast::error_code ec;
      bhttp::read(s, buf, parser, ec);
      if (ec) return;
      auto req = parser.release();
      if (websocket::is_upgrade(req)) {
        Upgrade(c, s, req);
        return;
      }
      bhttp::response<bhttp::string_body> res;
      Answer(req, res);
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      bhttp::write(s, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  void Record(const bhttp::request<bhttp::string_body>& req, int status) {
    ChatRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    // Lower-case names let tests look headers up without knowing how the client spelled them; of a
    // repeated header the last value stays.
    for (const auto& f : req) r.headers[Lower(std::string(f.name_string()))] = std::string(f.value());
    r.body = req.body();
    r.status = status;
    std::lock_guard lock(mu);
    log.push_back(std::move(r));
    cv.notify_all();
  }

  bool Bearer(const bhttp::request<bhttp::string_body>& req) {
    std::lock_guard lock(mu);
    return std::string(req[bhttp::field::authorization]) == "Bearer " + opts.token;
  }

  void Answer(const bhttp::request<bhttp::string_body>& req, bhttp::response<bhttp::string_body>& res) {
    std::string target(req.target());
    // /chat/api/v4/users/me?x=1 loses its query here and its prefix below, leaving
    // /api/v4/users/me.
    std::string path = target.substr(0, target.find('?'));
    // A server address may carry a path: the routes answer below it.
    if (auto api = path.find("/api/v4/"); api != std::string::npos) path = path.substr(api);
    // Copied under a short lock: Bearer and Record take the same mutex themselves, and one thread
    // cannot lock it twice.
    std::string user_id, username;
    {
      std::lock_guard lock(mu);
      user_id = opts.user_id;
      username = opts.username;
    }
    auto json = [&](int status, const nlohmann::json& body) {
      res.result(status);
      res.set(bhttp::field::content_type, "application/json");
      res.body() = body.dump();
    };
    if (!Bearer(req)) {
      json(401, {{"id", "api.context.session_expired.app_error"}, {"status_code", 401}});
    } else if (req.method() == bhttp::verb::get && path == "/api/v4/users/me") {
      json(200, {{"id", user_id}, {"username", username}, {"is_bot", true}});
    } else if (req.method() == bhttp::verb::put && path == "/api/v4/users/" + user_id + "/status") {
      // With exceptions off, bad JSON yields a discarded value that is no object, so the status
      // falls back to online.
      auto body = nlohmann::json::parse(req.body(), nullptr, false);
      json(200, {{"user_id", user_id},
                 {"status", body.is_object() && body.contains("status") ? body["status"] : "online"}});
    } else if (path.find("/plugins/brimlet/") != std::string::npos) {  // below any prefix
      json(200, nlohmann::json::object());
    } else {
      json(404, {{"status_code", 404}});
    }
    // Logged before Session writes the response, so a waiting test can see the request before the
    // client has its answer.
    Record(req, res.result_int());
  }

  template <class Stream>
  void Upgrade(const std::shared_ptr<Conn>& c, Stream& s, const bhttp::request<bhttp::string_body>& req) {
    // Read once: turning stall off later does not free a connection already held.
    bool refused, stalled;
    {
      std::lock_guard lock(mu);
      refused = refuse;
      stalled = stall;
    }
    if (stalled) {
      // Never answers: holds the connection until the client gives up or
      // the server stops. Recorded with status 0.
      Record(req, 0);
      for (;;) {
        {
          std::unique_lock lock(c->mu);
          if (c->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return c->closing; })) return;
        }
        pollfd p{c->fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) return;  // the client closed its side
      }
    }
    int status = !Bearer(req) ? 401 : refused ? 403 : 101;
    Record(req, status);
    if (status != 101) {
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), req.version()};
      res.keep_alive(false);
      res.prepare_payload();
      beast::error_code ec;
      bhttp::write(s, res, ec);
      return;
    }
    websocket::stream<Stream&> ws(s);
    beast::error_code ec;
    ws.accept(req, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu);
      // From here on Broadcast reaches this connection; frames sent earlier were not queued for
      // it.
      c->websocket = true;
      ++upgrades;
      cv.notify_all();
    }
    beast::flat_buffer in;
    for (;;) {
      Frame f;
      {
        std::unique_lock lock(c->mu);
        // Wakes at once for a frame or a close, else after 20 ms, so that client input is polled
        // while nothing is being sent.
        c->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return c->closing || !c->out.empty(); });
        if (c->closing) return;
        if (!c->out.empty()) {
          f = std::move(c->out.front());
          c->out.pop_front();
        } else {
          f.kind = Frame::kText;
          f.text.clear();
        }
      }
      if (f.kind == Frame::kDrop) return;
      if (f.kind == Frame::kMidFrame) {
        // A text frame announcing 1000 bytes, of which 10 come.
        const char head[] = {'\x81', '\x7e', '\x03', '\xe8', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
        // 0x81 is a final text frame, 0x7e announces a 16-bit length and 0x03e8 is 1000. Written
        // to s rather than ws, as ws would send a complete frame.
        net::write(s, net::buffer(head, sizeof head), ec);
        return;
      }
      if (!f.text.empty()) {
        ws.text(true);
        ws.write(net::buffer(f.text), ec);
        if (ec) return;
      }
      // What the client sends (pings, a close) is read here, on the one
      // thread that writes, so the stream is never used from two at once.
      pollfd p{c->fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        // Pings are answered inside this read, and a close sets ec. It blocks until a whole
        // message is in, so queued frames wait meanwhile.
        ws.read(in, ec);
        in.consume(in.size());
        if (ec) return;
      }
    }
  }

  size_t Broadcast(Frame f) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& c : conns)
      if (c->websocket) {
        c->Push(f);
        ++n;
      }
    return n;
  }

  // Order matters: stopped is set first so that no further connection joins the list, then the
  // listener is woken and its thread joined before the acceptor it uses is closed. A second call
  // returns at once.
  void Stop() {
    std::list<std::thread> ts;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
      for (auto& c : conns) c->Close();
    }
    // Shutting the listener down wakes the blocked accept on Linux.
    ::shutdown(acceptor->native_handle(), SHUT_RDWR);
    if (accept_thread.joinable()) accept_thread.join();
    beast::error_code ec;
    acceptor->close(ec);
    {
      std::lock_guard lock(mu);
      for (auto& c : conns) c->Close();
      ts.swap(threads);
    }
    // Joined without the lock, since each serving thread needs it in Unlist to finish.
    for (auto& t : ts) t.join();
  }
};

ChatServer::ChatServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stop has to run before the threads are destroyed, as destroying a joinable std::thread ends the
// program.
ChatServer::~ChatServer() { Stop(); }

Result<std::unique_ptr<ChatServer>> ChatServer::Start(ChatServerOptions o) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(o);
  if (auto s = impl->Listen(); !s.ok()) return s;
  return std::unique_ptr<ChatServer>(new ChatServer(std::move(impl)));
}

std::string ChatServer::URL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
int ChatServer::Port() const { return impl_->port; }

void ChatServer::SetUserId(std::string id) {
  std::lock_guard lock(impl_->mu);
  impl_->opts.user_id = std::move(id);
}
void ChatServer::SetToken(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->opts.token = std::move(token);
}
void ChatServer::RefuseUpgrades(bool refuse) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse = refuse;
}
void ChatServer::StallUpgrades(bool stall) {
  std::lock_guard lock(impl_->mu);
  impl_->stall = stall;
}

std::vector<ChatRequest> ChatServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// Scans the whole log anew at each wake-up, hence the clear. pred runs with the lock held, so it
// must not call methods of this server that take it. After the timeout the matches so far are
// returned, which may be fewer than n.
std::vector<ChatRequest> ChatServer::WaitForN(const std::function<bool(const ChatRequest&)>& pred, size_t n,
                                              std::chrono::milliseconds timeout) const {
  std::vector<ChatRequest> got;
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] {
    got.clear();
    for (const auto& r : impl_->log)
      if (pred(r)) got.push_back(r);
    return got.size() >= n;
  });
  return got;
}

std::optional<ChatRequest> ChatServer::WaitFor(const std::function<bool(const ChatRequest&)>& pred,
                                               std::chrono::milliseconds timeout) const {
  auto got = WaitForN(pred, 1, timeout);
  if (got.empty()) return std::nullopt;
  return got.front();
}

size_t ChatServer::Sockets() const {
  std::lock_guard lock(impl_->mu);
  return std::count_if(impl_->conns.begin(), impl_->conns.end(), [](auto& c) { return c->websocket; });
}

// True as soon as at least n are open, so with n = 0 it returns at once and cannot wait for
// sockets to close.
bool ChatServer::WaitSockets(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->conns.begin(), impl_->conns.end(),
                                             [](auto& c) { return c->websocket; })) >= n;
  });
}

size_t ChatServer::Upgrades() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrades;
}

// Numbering is shared by the sockets and goes on across reconnects, starting at 0; an event sent
// with no socket open still uses a number. The lock ends before SendRaw, since Broadcast takes it
// again.
size_t ChatServer::SendEvent(std::string_view name, std::string_view data_json) {
  int64_t seq;
  {
    std::lock_guard lock(impl_->mu);
    seq = impl_->seq++;
  }
  nlohmann::json ev = {{"event", name},
                       {"data", nlohmann::json::parse(data_json, nullptr, false)},
                       {"broadcast", {{"user_id", ""}, {"channel_id", ""}, {"team_id", ""}}},
                       {"seq", seq}};
  return SendRaw(ev.dump());
}

size_t ChatServer::SendRaw(std::string_view frame) { return impl_->Broadcast({Frame::kText, std::string(frame)}); }
// Affects upgraded connections only; plain HTTP and stalled ones stay open.
void ChatServer::DropSockets() { impl_->Broadcast({Frame::kDrop, {}}); }
void ChatServer::DropMidFrame() { impl_->Broadcast({Frame::kMidFrame, {}}); }
void ChatServer::Stop() {
  if (impl_) impl_->Stop();
}

}  // namespace brimlet::testing
