// The web server under the REST API: HTTP/1.1 with keep-alive, optional
// TLS with one certificate, bounded request heads and handler concurrency,
// and time-outs that end dead connections but never a live stream.
//
//   http::ServerOptions o;
//   o.endpoint = "127.0.0.1:0";
//   auto srv = http::Server::Listen(o, [](http::ResponseWriter& w, http::Request& r) {
//     w.Header().Set("Content-Type", "text/plain");
//     w.Write("hello\n");
//   });
//   if (!srv.ok()) ...;
//   std::jthread t([&] { (void)(*srv)->Serve(); });
//   ...
//   (*srv)->Stop();
//
// Each connection belongs to one of a few I/O loops, each run by one
// thread at a time; an idle connection holds no thread. A complete head is
// handled inline on the loop's thread. A handler that waits (for its
// socket, or longer than a moment for anything) leaves the loop to another
// thread, so it never holds up the other connections; beyond the bound of
// handlers, requests wait. Handlers are plain blocking code: body reads
// and reply writes wait for the socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "structs/status.h"

namespace brimlet::certificate {
struct Certificate;
}

namespace brimlet::restful::http {

// Header fields in the order they were added; names compare without case.
class Headers {
 public:
  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of the name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Drops every field and keeps the room.
  void Clear() { fields_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Query parameters in the order of the request; a name may repeat.
class Query {
 public:
  // Parses "a=1&b=%20x+y": '+' is a blank, %XX a byte; a pair whose text
  // does not decode is dropped.
  static Query Parse(std::string_view raw);
  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return pairs_; }
  void Clear() { pairs_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// %XX decoding; with plus_is_blank also '+' as a blank. A broken escape
// gives nothing.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_blank);

// Where a request body comes from; the server implements it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes; 0 at the end of the body. A read that fails (client
  // gone, stalled, malformed chunking) gives 400 with the reason.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual bool Done() const = 0;
};

// One request as received. Handlers read the body through it.
class Request {
 public:
  std::string Method;
  std::string Target;    // as sent: path and query
  std::string Path;      // percent-decoded
  std::string RawQuery;  // after '?', not decoded
  Query QueryValues;
  Headers Header;
  int VersionMajor = 1, VersionMinor = 1;
  // Content-Length, or -1 for a chunked or absent length.
  int64_t ContentLength = -1;
  std::string RemoteAddr;  // "ip:port"
  bool TLS = false;

  // Up to n bytes of the body, 0 at its end. Waits until n bytes have
  // come or the body has ended, so that a large buffer moves in one step.
  Result<size_t> ReadBody(char* buf, size_t n);
  // The whole body when it is at most max bytes; 413 "request body too
  // large" when it is longer (a declared length is refused before any
  // byte is read).
  Result<std::string> ReadAll(size_t max);
  // Stopped when the client goes away or the server stops; watched from
  // the moment the body has been read whole.
  std::stop_token Lifetime() const { return lifetime_; }

  // Server side: a connection reuses one request, cleared before each.
  void Reset() {
    Method.clear();
    Target.clear();
    Path.clear();
    RawQuery.clear();
    QueryValues.Clear();
    Header.Clear();
    VersionMajor = 1;
    VersionMinor = 1;
    ContentLength = -1;
    body_ = nullptr;
  }
  void Bind(BodySource* body, std::stop_token lifetime) {
    body_ = body;
    lifetime_ = std::move(lifetime);
  }

 private:
  BodySource* body_ = nullptr;
  std::stop_token lifetime_;
};

// The reply. Headers may change until the first byte goes out; that
// happens at the first Flush, when buffered bytes pass a threshold, or when
// the handler returns. A reply sent whole gets Content-Length, a flushed
// one chunked transfer coding.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // The status; the first call counts. Not calling it means 200.
  virtual void WriteHeader(int status) = 0;
  // Buffers bytes of the body. An error once the client is gone.
  virtual Status Write(std::string_view bytes) = 0;
  // Sends the head and what is buffered now.
  virtual Status Flush() = 0;
  // True once the client has gone (read side closed, or a write failed).
  virtual bool ClientGone() const = 0;
  // Whether the head has been sent.
  virtual bool HeadSent() const = 0;
  virtual int StatusCode() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Every bound of the server in one place. The defaults are the service's;
// tests shorten the times.
struct Limits {
  // Request line and header fields together.
  size_t max_head_bytes = 64 * 1024;
  // A request head must be complete this long after its first byte (or
  // after the connection opened, for the first request).
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  // A keep-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // A body read, or a reply write, that makes no progress this long.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
  // Handlers running at once; further requests wait for a free slot.
  size_t max_handlers = 1024;
  // Threads started for blocked handlers end after this long without work.
  std::chrono::milliseconds handler_idle = std::chrono::seconds(30);
  // A handler still running on an I/O thread after between one and two
  // of these leaves that thread's sockets to another thread and goes on
  // off it: the longest the other connections of the thread wait.
  std::chrono::microseconds blocked_handler = std::chrono::microseconds(200);
  // Bytes buffered by Write before they are sent without a Flush.
  size_t write_buffer = 64 * 1024;
  // A body the handler left unread is skipped up to this size to keep the
  // connection; a longer one closes it.
  size_t max_skipped_body = 256 * 1024;
  // After a reply that ends the connection, what the client still sends is
  // read and dropped this long, so that the reply is not lost to a reset.
  std::chrono::milliseconds linger = std::chrono::milliseconds(500);
  // Pauses after a failed accept (out of descriptors, say): the first, and
  // the longest as they double.
  std::chrono::milliseconds accept_retry_min = std::chrono::milliseconds(5);
  std::chrono::milliseconds accept_retry_max = std::chrono::seconds(1);
};

// The bodies of JSON requests; file bodies stream without a bound.
inline constexpr size_t kMaxJSONBody = 16 * 1024 * 1024;

struct ServerOptions {
  // "host:port"; an empty host is every address, port 0 a free one.
  std::string endpoint;
  // With a certificate the server speaks TLS only (HTTP/1.1 through ALPN).
  std::shared_ptr<const certificate::Certificate> tls;
  Limits limits;
  // The server's own messages (failed handshakes and accepts, handlers
  // that threw), each ending in a line break. Unset: dropped.
  std::function<void(std::string_view)> error_log;
  // Threads reading and writing sockets.
  int io_threads = 2;
  // A socket already bound and listening on `endpoint` (BindListener),
  // which the server takes over in place of binding one; -1: it binds.
  int listen_fd = -1;
};

// Binds and listens on endpoint as Server::Listen does, for a caller that
// must hold the port before it can make the server: a daemon whose own
// start-up connects out (to its store), and whose connections the kernel
// may otherwise give that very port as their source. The descriptor (the
// caller's until a server takes it), or the error Listen would give.
Result<int> BindListener(const std::string& endpoint);

class Server {
 public:
  // Binds and listens; the error names the endpoint ("listen tcp
  // 127.0.0.1:80: address already in use").
  static Result<std::unique_ptr<Server>> Listen(ServerOptions options, Handler handler);
  ~Server();

  // The bound port.
  int Port() const;
  // Accepts until Stop or an accept failure that cannot be retried;
  // returns that error (none after Stop).
  Status Serve();
  // Closes the listener and every connection; running handlers see their
  // writes fail and their lifetime stopped. Waits for them.
  void Stop();

  // Connections open now, and handlers running now.
  size_t OpenConnections() const;
  size_t RunningHandlers() const;

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An instant in the form of Date and Last-Modified fields, in GMT.
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

// The reason phrase of a status ("Not Found"); "" for an unknown code.
std::string_view StatusText(int status);

}  // namespace brimlet::restful::http
