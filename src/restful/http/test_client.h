// A raw HTTP/1.1 client over a blocking loopback socket, for tests that
// need to send what a good client would not (half heads, both length
// fields, stalled bodies) and to see exactly what comes back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "restful/http/http.h"

namespace brimlet::restful::http::testing {

// Runs a listening server on a thread of its own; stops it at the end. The
// server's own messages are kept for the test to read.
class Serving {
 public:
  explicit Serving(std::unique_ptr<Server> s) : srv_(std::move(s)) {
    thread_ = std::thread([this] { (void)srv_->Serve(); });
  }
  // A server for one handler on a free loopback port.
  explicit Serving(Handler h, Limits l = {}, std::shared_ptr<const certificate::Certificate> tls = nullptr) {
    ServerOptions o;
    o.endpoint = "127.0.0.1:0";
    o.limits = l;
    o.tls = std::move(tls);
    o.error_log = [this](std::string_view m) {
      std::lock_guard lock(mu_);
      log_ += m;
    };
    auto s = Server::Listen(o, std::move(h));
    if (!s.ok()) throw std::runtime_error(s.error());
    srv_ = std::move(*s);
    thread_ = std::thread([this] { (void)srv_->Serve(); });
  }
  ~Serving() {
    srv_->Stop();
    thread_.join();
  }
  int Port() const { return srv_->Port(); }
  Server& S() { return *srv_; }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::unique_ptr<Server> srv_;
  std::thread thread_;
  std::mutex mu_;
  std::string log_;
};

struct Reply {
  int status = 0;
  std::string head;                           // status line and fields
  std::multimap<std::string, std::string> h;  // names in lower case
  std::string body;
  bool chunked = false;

  std::string Get(const std::string& lower) const {
    auto it = h.find(lower);
    return it == h.end() ? "" : it->second;
  }
  bool Has(const std::string& lower) const { return h.count(lower) > 0; }
};

class RawClient {
 public:
  explicit RawClient(int port, int timeout_ms = 5000) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
    timeout_ms_ = timeout_ms;
    int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Waits for bytes; false on time-out, end of stream or error.
  bool Fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // True when the server closes (end of stream or reset) within the time.
  bool ClosedWithin(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!eof_) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      in_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // The head of the next reply (through the blank line).
  std::optional<Reply> ReadHead() {
    for (;;) {
      auto e = in_.find("\r\n\r\n");
      if (e != std::string::npos) {
        Reply r;
        r.head = in_.substr(0, e);
        in_.erase(0, e + 4);
        auto sp = r.head.find(' ');
        if (sp == std::string::npos) return std::nullopt;
        r.status = std::atoi(r.head.c_str() + sp + 1);
        size_t pos = r.head.find("\r\n");
        while (pos != std::string::npos) {
          size_t next = r.head.find("\r\n", pos + 2);
          std::string line = r.head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
          auto c = line.find(':');
          if (c != std::string::npos) {
            std::string k = line.substr(0, c);
            for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string v = line.substr(c + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            r.h.emplace(k, v);
          }
          pos = next;
        }
        r.chunked = r.Get("transfer-encoding") == "chunked";
        return r;
      }
      if (!Fill(timeout_ms_)) return std::nullopt;
    }
  }

  // One chunk of a chunked body: its data, "" for the last chunk, nothing
  // on failure.
  std::optional<std::string> ReadChunk() {
    for (;;) {
      auto e = in_.find("\r\n");
      if (e != std::string::npos) {
        size_t len = std::strtoul(in_.substr(0, e).c_str(), nullptr, 16);
        if (in_.size() >= e + 2 + len + 2) {
          std::string data = in_.substr(e + 2, len);
          in_.erase(0, e + 2 + len + 2);
          return data;
        }
      }
      if (!Fill(timeout_ms_)) return std::nullopt;
    }
  }

  // A whole reply; a HEAD reply or one without a body has none.
  std::optional<Reply> Read(bool head_request = false) {
    auto r = ReadHead();
    if (!r) return r;
    if (head_request || r->status == 204 || r->status == 304 || r->status < 200) return r;
    if (r->chunked) {
      for (;;) {
        auto c = ReadChunk();
        if (!c) return std::nullopt;
        if (c->empty()) break;
        r->body += *c;
      }
      return r;
    }
    if (r->Has("content-length")) {
      size_t len = std::strtoul(r->Get("content-length").c_str(), nullptr, 10);
      while (in_.size() < len)
        if (!Fill(timeout_ms_)) return std::nullopt;
      r->body = in_.substr(0, len);
      in_.erase(0, len);
      return r;
    }
    while (Fill(timeout_ms_)) {
    }
    r->body = std::move(in_);
    in_.clear();
    return r;
  }

  // Sends a request and reads its reply.
  std::optional<Reply> Do(std::string_view request, bool head_request = false) {
    if (!Send(request)) return std::nullopt;
    return Read(head_request);
  }

 private:
  int fd_ = -1;
  int timeout_ms_ = 5000;
  bool eof_ = false;
  std::string in_;
};

inline std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

}  // namespace brimlet::restful::http::testing
