#include "plugins/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>  // before Asio with GCC 12 in C++20

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "certificate/certificate.h"
#include "structs/json.h"

namespace brimlet::plugins {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
// The TLS handshake and the upgrade together. Blocking Asio calls ignore
// socket time-outs, so a server that accepts and then stays silent would
// hold the bot's loop for good: the socket is shut down instead, which
// ends the waiting call with an error and lets the loop try again.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// It holds its own descriptor of the socket, so that it never shuts down
// a number the system has given to another file after the stream closed.
class DialDeadline {
 public:
  DialDeadline(int fd, std::chrono::nanoseconds limit)
      : fd_(::dup(fd)), t_([this, limit](std::stop_token st) {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, st, limit, [] { return false; });
          if (st.stop_requested()) return;
          expired_ = true;
          if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        }) {}
  ~DialDeadline() {
    Disarm();
    if (fd_ >= 0) ::close(fd_);
  }
  // Stops the watch; whether it had already fired.
  bool Disarm() {
    t_.request_stop();
    if (t_.joinable()) t_.join();
    return expired_;
  }

 private:
  int fd_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool expired_ = false;
  std::jthread t_;
};

template <class Layer>
class Stream final : public EventStream {
 public:
  template <class... Args>
  explicit Stream(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<Layer>& WS() { return ws_; }
  void SetFD(int fd) { fd_ = fd; }

  Result<ChatEvent> Next() override {
    for (;;) {
      if (closed_) return Status(499, "websocket closed");
      beast::flat_buffer buf;
      beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) return Status(502, "websocket read: " + ec.message());
      auto j = structs::ParseJSON<nlohmann::json>(beast::buffers_to_string(buf.data()));
      if (!j.ok() || !j.value().is_object()) continue;
      auto ev = j.value().find("event");
      if (ev == j.value().end() || !ev->is_string()) continue;  // replies to our own actions
      ChatEvent out;
      out.name = ev->get<std::string>();
      if (auto d = j.value().find("data"); d != j.value().end() && !d->is_null()) out.data = d->dump();
      return out;
    }
  }

  void Close() override {
    closed_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  websocket::stream<Layer> ws_;
  std::atomic<bool> closed_{false};
  int fd_ = -1;
};

// Keeps the context (and the TLS settings) alive as long as the stream,
// which goes first.
class Holder final : public EventStream {
 public:
  Holder(std::shared_ptr<net::io_context> ioc, std::unique_ptr<EventStream> s,
         std::shared_ptr<net::ssl::context> ctx = nullptr)
      : ioc_(std::move(ioc)), ctx_(std::move(ctx)), s_(std::move(s)) {}
  Result<ChatEvent> Next() override { return s_->Next(); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<net::io_context> ioc_;
  std::shared_ptr<net::ssl::context> ctx_;
  std::unique_ptr<EventStream> s_;
};

struct Address {
  bool tls = false;
  std::string host, port, hostport;
};

Result<Address> ParseWS(std::string_view url) {
  Address a;
  if (url.starts_with("wss://")) {
    a.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return Status(400, "websocket: scheme must be ws or wss");
  }
  a.hostport = std::string(url.substr(0, url.find('/')));
  if (a.hostport.empty()) return Status(400, "websocket: missing host");
  std::string_view hp = a.hostport;
  if (hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return Status(400, "websocket: bad host");
    a.host = std::string(hp.substr(1, close - 1));
    if (close + 1 < hp.size() && hp[close + 1] == ':') a.port = std::string(hp.substr(close + 2));
  } else if (auto colon = hp.rfind(':'); colon != std::string_view::npos) {
    a.host = std::string(hp.substr(0, colon));
    a.port = std::string(hp.substr(colon + 1));
  } else {
    a.host = std::string(hp);
  }
  if (a.port.empty()) a.port = a.tls ? "443" : "80";
  return a;
}

// Connects with a bound wait: a server that never answers does not hold
// the bridge.
Status Connect(net::io_context& ioc, tcp::socket& sock, const Address& a) {
  tcp::resolver res(ioc);
  beast::error_code ec;
  auto eps = res.resolve(a.host, a.port, ec);
  if (ec) return Status(502, "websocket: resolve " + a.host + ": " + ec.message());
  beast::tcp_stream ts(ioc);
  ts.expires_after(kConnectTimeout);
  ts.connect(eps, ec);
  if (ec) return Status(502, "websocket: dial " + a.hostport + ": " + ec.message());
  ts.expires_never();
  sock = ts.release_socket();
  // Handshakes and reads that the server never answers are bounded by
  // keep-alive rather than a read time-out: events may be far apart.
  sock.set_option(net::socket_base::keep_alive(true), ec);
  return Status::OK();
}

template <class WS>
Status Upgrade(WS& ws, const Address& a, std::string_view token) {
  std::string bearer = "Bearer " + std::string(token);
  ws.set_option(websocket::stream_base::decorator(
      [bearer](websocket::request_type& req) { req.set(beast::http::field::authorization, bearer); }));
  ws.read_message_max(kMaxEventFrame);
  websocket::response_type resp;
  beast::error_code ec;
  ws.handshake(resp, a.hostport, "/api/v4/websocket", ec);
  if (ec) {
    std::string why = ec.message();
    if (resp.result_int() != 0) why += " (" + std::to_string(resp.result_int()) + ")";
    return Status(resp.result_int() == 401 ? 401 : 502, "websocket: upgrade " + a.hostport + ": " + why);
  }
  return Status::OK();
}

}  // namespace

Result<std::unique_ptr<EventStream>> DialEvents(std::string_view url, std::string_view token) {
  auto a = ParseWS(url);
  if (!a.ok()) return a.status();
  try {
    // Each stream owns its context: the bridge uses blocking calls only.
    auto ioc = std::make_shared<net::io_context>(1);
    tcp::socket sock(*ioc);
    if (auto s = Connect(*ioc, sock, a.value()); !s.ok()) return s;
    int fd = sock.native_handle();
    DialDeadline deadline(fd, kHandshakeTimeout);
    auto late = [&](Status s) {
      if (!deadline.Disarm()) return s;
      return Status(504, "websocket: upgrade " + a.value().hostport + ": no answer within " +
                             std::to_string(kHandshakeTimeout.count()) + "s");
    };
    if (!a.value().tls) {
      auto st = std::make_unique<Stream<tcp::socket>>(std::move(sock));
      st->SetFD(fd);
      if (auto s = Upgrade(st->WS(), a.value(), token); !s.ok()) return late(s);
      if (deadline.Disarm()) return late(Status(504, ""));
      return std::unique_ptr<EventStream>(new Holder(std::move(ioc), std::move(st)));
    }
    auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    ctx->set_verify_mode(net::ssl::verify_peer);
    auto pool = certificate::TrustPool();
    if (pool.empty()) {
      ctx->set_default_verify_paths();
    } else {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
      for (const auto& c : pool) X509_STORE_add_cert(store, c.get());
    }
    auto st = std::make_unique<Stream<net::ssl::stream<tcp::socket>>>(std::move(sock), *ctx);
    st->SetFD(fd);
    auto& tls = st->WS().next_layer();
    SSL_set_tlsext_host_name(tls.native_handle(), a.value().host.c_str());
    SSL_set1_host(tls.native_handle(), a.value().host.c_str());
    beast::error_code ec;
    tls.handshake(net::ssl::stream_base::client, ec);
    if (ec) return late(Status(502, "websocket: tls " + a.value().hostport + ": " + ec.message()));
    if (auto s = Upgrade(st->WS(), a.value(), token); !s.ok()) return late(s);
    if (deadline.Disarm()) return late(Status(504, ""));
    return std::unique_ptr<EventStream>(new Holder(std::move(ioc), std::move(st), std::move(ctx)));
  } catch (const std::exception& e) {
    return Status(502, std::string("websocket: ") + e.what());
  }
}

}  // namespace brimlet::plugins
