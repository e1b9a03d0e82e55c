#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "certificate/certificate.h"
#include "restful/http/http.h"
#include "restful/http/test_client.h"
#include "structs/will_block.h"
#include "testing/helpers.h"

namespace brimlet::restful::http {
namespace {

using testing::RawClient;
using namespace std::chrono_literals;

using Srv = testing::Serving;

// How long a connection that must end is given to end: under the default
// head time-out (30 s), so one the server should close at once is not
// taken for one a time-out closed, and far more than a loaded machine
// needs.
constexpr int kEndsWithinMs = 20000;

void Echo(ResponseWriter& w, Request& r) {
  if (r.Path == "/ping") return;
  auto body = r.ReadAll(kMaxJSONBody);
  if (!body.ok()) {
    w.WriteHeader(body.code());
    (void)w.Write(body.error());
    return;
  }
  w.Header().Set("X-Path", r.Path);
  w.Header().Set("X-Q", r.QueryValues.Get("q"));
  (void)w.Write(r.Method + " " + *body);
}

TEST(HttpServer, KeepAliveServesRequestsInTurnOnOneConnection) {
  Srv s(Echo);
  RawClient c(s.Port());
  ASSERT_TRUE(c.ok());
  auto a = c.Do(testing::Get("/a%20b?q=x+y%21"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->Get("x-path"), "/a b");
  EXPECT_EQ(a->Get("x-q"), "x y!");
  EXPECT_EQ(a->Get("content-length"), "4");
  EXPECT_EQ(a->body, "GET ");
  EXPECT_TRUE(a->Has("date"));
  auto b = c.Do("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "POST hello");
  // A chunked request body, then a pipelined pair in one write.
  auto d = c.Do("PUT /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, "PUT abcde");
  ASSERT_TRUE(c.Send(testing::Get("/one") + testing::Get("/two")));
  auto one = c.Read(), two = c.Read();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->Get("x-path"), "/one");
  EXPECT_EQ(two->Get("x-path"), "/two");
  // A bare handler answers 200, empty, and only the framing fields.
  auto p = c.Do(testing::Get("/ping"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 200);
  EXPECT_EQ(p->body, "");
  EXPECT_FALSE(p->Has("content-type"));
  // Connection: close is honoured.
  auto last = c.Do(testing::Get("/x", "Connection: close\r\n"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Get("connection"), "close");
  EXPECT_TRUE(c.ClosedWithin(kEndsWithinMs));
}

TEST(HttpServer, HTTP10KeepsAliveOnlyWhenAsked) {
  Srv s([](ResponseWriter& w, Request& r) {
    (void)w.Write("a");
    if (r.Path == "/stream") (void)w.Flush();
    (void)w.Write("b");
  });
  RawClient c(s.Port());
  auto kept = c.Do("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body, "ab");
  EXPECT_EQ(kept->Get("connection"), "keep-alive");
  // A flushed reply cannot be chunked for 1.0: its end is the stream's end.
  auto streamed = c.Do("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(streamed);
  EXPECT_FALSE(streamed->chunked);
  EXPECT_EQ(streamed->body, "ab");
  RawClient d(s.Port());
  auto plain = d.Do("GET /x HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Get("connection"), "close");
  EXPECT_TRUE(d.ClosedWithin(kEndsWithinMs));
}

TEST(HttpServer, FlushedRepliesAreChunkedAndHeadGetsNoBody) {
  Srv s([](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "application/x-ndjson");
    (void)w.Write("{\"a\":1}\n");
    (void)w.Flush();
    (void)w.Write("{\"b\":2}\n");
  });
  RawClient c(s.Port());
  ASSERT_TRUE(c.Send(testing::Get("/s")));
  auto h = c.ReadHead();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->chunked);
  EXPECT_FALSE(h->Has("content-length"));
  EXPECT_EQ(c.ReadChunk(), std::optional<std::string>("{\"a\":1}\n"));
  EXPECT_EQ(c.ReadChunk(), std::optional<std::string>("{\"b\":2}\n"));
  EXPECT_EQ(c.ReadChunk(), std::optional<std::string>(""));
  auto head = c.Do("HEAD /s HTTP/1.1\r\nHost: t\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Still in step: the next reply parses.
  auto again = c.Do(testing::Get("/s"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "{\"a\":1}\n{\"b\":2}\n");
}

// Requests that a sound server refuses: each gets its status and a close;
// the server goes on serving.
TEST(HttpServer, RefusesMalformedAndOversizedHeads) {
  Limits l;
  Srv s(Echo, l);
  struct Case {
    std::string name, request;
    int status;
  };
  std::string big(100 * 1024, 'a');
  std::string just_fits(l.max_head_bytes - 200, 'b');
  std::vector<Case> cases = {
      {"both lengths", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"both lengths, other order", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"coding not ending in chunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
      {"two lengths that differ", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9\r\nHost: t\r\n\r\n", 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"relative target", "GET a HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"100 KB field", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"long request line", "GET /" + big + " HTTP/1.1\r\nHost: t\r\n\r\n", 431},
  };
  for (const auto& tc : cases) {
    RawClient c(s.Port());
    ASSERT_TRUE(c.ok());
    auto r = c.Do(tc.request);
    ASSERT_TRUE(r) << tc.name;
    // A bad chunk is the handler's body read failing: its own 400.
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_TRUE(c.ClosedWithin(kEndsWithinMs)) << tc.name;
  }
  RawClient ok(s.Port());
  auto r = ok.Do(testing::Get("/fine", "X-Fill: " + just_fits + "\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The body's framing as RFC 9112 has it: a coding the server cannot undo
// is 501, a framing that leaves the body's end in doubt is 400; either
// way the handler never sees the request, and the connection ends, so
// nothing of the body passes for a next request.
TEST(HttpServer, TransferCodingsFrameTheBodyOrAreRefused) {
  std::atomic<int> handled{0};
  Srv s([&](ResponseWriter& w, Request& r) {
    ++handled;
    Echo(w, r);
  });
  const std::string body = "3\r\nabc\r\n0\r\n\r\n";
  // Each request ends in a smuggled second one, which must never be served.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    std::string name, head;
    int status;  // 200: the body is read as chunked
  };
  const Case cases[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n", 200},
      {"chunked in capitals, blanks around", "Transfer-Encoding:  CHUNKED \r\n", 200},
      {"empty list elements", "Transfer-Encoding: , chunked,\r\n", 200},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"gzip then chunked, in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"an unknown coding with a parameter", "Transfer-Encoding: x-mine;q=1, chunked\r\n", 501},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"chunked alone, then gzip in a second field", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"no chunked at all", "Transfer-Encoding: gzip\r\n", 400},
      {"identity", "Transfer-Encoding: identity\r\n", 400},
      {"empty field", "Transfer-Encoding: \r\n", 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"chunked twice, in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked with a parameter", "Transfer-Encoding: chunked;ext=1\r\n", 400},
      {"length before a coding", "Content-Length: 15\r\nTransfer-Encoding: chunked\r\n", 400},
      {"length after a coding", "Transfer-Encoding: chunked\r\nContent-Length: 15\r\n", 400},
      {"length after gzip, chunked", "Transfer-Encoding: gzip, chunked\r\nContent-Length: 15\r\n", 400},
      {"length after a coding without chunked", "Transfer-Encoding: gzip\r\nContent-Length: 15\r\n", 400},
  };
  for (const auto& tc : cases) {
    for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
      SCOPED_TRACE(tc.name + " in " + version);
      handled = 0;
      RawClient c(s.Port());
      ASSERT_TRUE(c.ok());
      auto r = c.Do("POST /c " + std::string(version) + "\r\nHost: t\r\n" + tc.head + "\r\n" + body + smuggled);
      ASSERT_TRUE(r);
      // HTTP/1.0 has no transfer codings: any framing by one is in doubt.
      const int want = std::string(version) == "HTTP/1.0" ? 400 : tc.status;
      EXPECT_EQ(r->status, want);
      if (want == 200) {
        EXPECT_EQ(r->body, "POST abc");
        auto next = c.Read();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->Get("x-path"), "/smuggled");
        EXPECT_EQ(handled.load(), 2);
      } else {
        EXPECT_TRUE(c.ClosedWithin(kEndsWithinMs));
        EXPECT_EQ(handled.load(), 0);
      }
    }
  }
}

TEST(HttpServer, JSONBodiesAreBoundedFileBodiesStream) {
  std::atomic<size_t> streamed{0};
  Srv s([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/file") {
      char buf[65536];
      size_t total = 0;
      for (;;) {
        auto n = r.ReadBody(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        total += *n;
      }
      streamed = total;
      return;
    }
    auto b = r.ReadAll(kMaxJSONBody);
    w.WriteHeader(b.ok() ? 200 : b.code());
  });
  {
    // Refused from the declared length alone, before the body is sent.
    RawClient c(s.Port());
    auto r = c.Do("POST /json HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kMaxJSONBody + 1) +
                  "\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->Get("connection"), "close");
  }
  {
    // A chunked body that grows past the bound.
    RawClient c(s.Port());
    ASSERT_TRUE(c.Send("POST /json HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string chunk(1 << 20, 'x');
    char hex[16];
    std::snprintf(hex, sizeof hex, "%zx\r\n", chunk.size());
    bool sent = true;
    for (int i = 0; i < 17 && sent; ++i) sent = c.Send(hex + chunk + "\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {
    // 20 MiB through a streaming handler.
    RawClient c(s.Port());
    size_t len = 20u << 20;
    ASSERT_TRUE(c.Send("PUT /file HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n"));
    std::string part(1 << 20, 'y');
    for (size_t i = 0; i < len / part.size(); ++i) ASSERT_TRUE(c.Send(part));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(streamed.load(), len);
  }
}

// Sockets open in this process, the handlers' own descriptors included.
size_t OpenSockets() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:");
  }
  return n;
}


// The byte at a position of the large bodies and replies below.
char Pattern(size_t i) { return static_cast<char>((i * 131 + i / 7919) & 0xff); }

// Reads a body to its end as the file routes do, buffer after buffer,
// counting the bytes that differ from the pattern from `from` on; the
// read's failure as "code error", "" when the body ended.
std::string ReadCounting(Request& r, size_t from, size_t& at, size_t& wrong) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = r.ReadBody(buf.data(), buf.size());
    if (!n.ok()) return std::to_string(n.code()) + " " + n.error();
    if (*n == 0) return "";
    for (size_t i = 0; i < *n; ++i) wrong += buf[i] != Pattern(from + at + i);
    at += *n;
  }
}

// Bodies and replies of many buffers, as the file routes move them: every
// byte arrives in order, a body is read up to its end and no further (the
// request behind it on the stream is served), and a client that goes away
// mid-body fails the handler's read.
TEST(HttpServer, LargeBodiesAndRepliesMoveWholeAndKeepTheStream) {
  std::mutex mu;
  std::string read_error;
  std::atomic<bool> read_failed{false};
  Srv s([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/up") {
      size_t at = 0, wrong = 0;
      if (auto failed = ReadCounting(r, 0, at, wrong); !failed.empty()) {
        std::lock_guard lock(mu);
        read_error = failed;
        read_failed = true;
        return;
      }
      (void)w.Write(std::to_string(at) + " " + std::to_string(wrong));
      return;
    }
    // A reply of the asked length in writes of 300,000 bytes, with its
    // length declared or chunked.
    const size_t len = std::stoul(r.QueryValues.Get("len"));
    if (r.QueryValues.Has("sized")) w.Header().Set("Content-Length", std::to_string(len));
    std::string piece;
    for (size_t at = 0; at < len; at += piece.size()) {
      piece.clear();
      for (size_t i = at; i < std::min(len, at + 300000); ++i) piece += Pattern(i);
      if (!w.Write(piece).ok()) return;
    }
  });
  // Sockets open in this process (the loops make their own descriptors
  // when first used).
  auto open_fds = OpenSockets;
  const size_t fds_before = open_fds();
  const size_t len = (3u << 20) + 7;
  std::string body(len, '\0');
  for (size_t i = 0; i < len; ++i) body[i] = Pattern(i);
  {
    RawClient c(s.Port(), 30000);
    // The head, the first bytes with it, the rest in pieces, and the next
    // request right behind the body's last byte.
    ASSERT_TRUE(c.Send("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n" +
                       body.substr(0, 1000)));
    for (size_t at = 1000; at < len; at += 1 << 20) {
      std::string piece = body.substr(at, 1 << 20);
      if (at + piece.size() >= len) piece += testing::Get("/down?len=5");
      ASSERT_TRUE(c.Send(piece));
    }
    auto up = c.Read();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 200);
    EXPECT_EQ(up->body, std::to_string(len) + " 0");
    auto next = c.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, body.substr(0, 5));
    for (const char* how : {"", "&sized"}) {
      auto down = c.Do(testing::Get("/down?len=" + std::to_string(len) + how));
      ASSERT_TRUE(down) << how;
      EXPECT_EQ(down->chunked, std::string(how).empty());
      EXPECT_TRUE(down->body == body) << how << ": " << down->body.size() << " bytes";
    }
  }
  {
    RawClient c(s.Port());
    ASSERT_TRUE(c.Send("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n"));
    ASSERT_TRUE(c.Send(body.substr(0, 1 << 20)));
    c.Close();
    EXPECT_TRUE(brimlet::testing::Eventually([&] { return read_failed.load(); }));
    std::lock_guard lock(mu);
    EXPECT_EQ(read_error, "400 unexpected EOF");
  }
  // The connections' sockets, and what their handlers used of them, went
  // with them.
  EXPECT_TRUE(brimlet::testing::Eventually([&] { return open_fds() <= fds_before; }))
      << open_fds() << " sockets open, " << fds_before << " before";
}

// A body reader as the file routes are, checking each byte against the
// pattern from where the query's "at" says. Its answer names how many
// bytes came and how many were wrong, or the read's failure as the
// handler saw it.
struct BodyCounter {
  std::mutex mu;
  std::vector<std::string> failures;

  void operator()(ResponseWriter& w, Request& r) {
    if (r.Path == "/down") {
      // A reply far larger than any socket buffer, for a client that reads none.
      std::string piece(1 << 20, 'd');
      for (int i = 0; i < 256; ++i)
        if (!w.Write(piece).ok()) return;
      return;
    }
    const size_t from = r.QueryValues.Has("at") ? std::stoul(r.QueryValues.Get("at")) : 0;
    size_t at = 0, wrong = 0;
    if (auto failed = ReadCounting(r, from, at, wrong); !failed.empty()) {
      std::lock_guard lock(mu);
      failures.push_back(failed);
      w.WriteHeader(std::stoi(failed));
      (void)w.Write(failed.substr(failed.find(' ') + 1));
      return;
    }
    (void)w.Write(r.Path + " " + std::to_string(at) + " " + std::to_string(wrong));
  }
  std::vector<std::string> Failures() {
    std::lock_guard lock(mu);
    return failures;
  }
};

std::string PatternBytes(size_t from, size_t len) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = Pattern(from + i);
  return s;
}

// Bodies a hostile or broken client sends: each ends as its case says,
// the handler's read fails in the server's words, and nothing of the
// connection (its handler, its sockets) stays behind.
TEST(HttpServer, BodiesThatStallStopShortOrTrickleEndCleanly) {
  BodyCounter counter;
  const size_t fds_before = OpenSockets();
  auto head = [](size_t len) {
    return "PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n";
  };
  const size_t len = 1 << 20;
  struct Case {
    std::string name;
    std::function<void(RawClient&)> client;  // sends the body as the case has it
    std::string failure;                     // the handler's read failure, "" for none
    std::chrono::milliseconds stall = 600ms;  // the server's stall time-out
  };
  const Case cases[] = {
      {"stalls midway", [&](RawClient& c) { ASSERT_TRUE(c.Send(PatternBytes(0, len / 2))); }, "400 i/o timeout"},
      {"stalls after the head", [&](RawClient&) {}, "400 i/o timeout"},
      {"half-closes midway",
       [&](RawClient& c) {
         ASSERT_TRUE(c.Send(PatternBytes(0, len / 2)));
         ::shutdown(c.fd(), SHUT_WR);
       },
       "400 unexpected EOF"},
      {"closes midway",
       [&](RawClient& c) {
         ASSERT_TRUE(c.Send(PatternBytes(0, len / 2)));
         c.Close();
       },
       "400 unexpected EOF"},
      {"trickles inside the stall time-out",
       [&](RawClient& c) {
         // Ten bytes a fiftieth of the stall time apart: slow, but alive,
         // with room for a busy host to send one late.
         const std::string tail = PatternBytes(len - 10, 10);
         ASSERT_TRUE(c.Send(PatternBytes(0, len - 10)));
         for (char b : tail) {
           std::this_thread::sleep_for(100ms);
           ASSERT_TRUE(c.Send(std::string(1, b)));
         }
       },
       "", 5000ms},
  };
  for (const auto& tc : cases) {
    const size_t failed_before = counter.Failures().size();
    Limits l;
    l.stall_timeout = tc.stall;
    Srv s(std::ref(counter), l);
    RawClient c(s.Port());
    ASSERT_TRUE(c.Send(head(len)));
    tc.client(c);
    if (tc.failure.empty()) {
      auto r = c.Read();
      ASSERT_TRUE(r) << tc.name;
      EXPECT_EQ(r->body, "/up " + std::to_string(len) + " 0") << tc.name;
    } else {
      ASSERT_TRUE(brimlet::testing::Eventually([&] { return counter.Failures().size() > failed_before; }))
          << tc.name;
      EXPECT_EQ(counter.Failures().back(), tc.failure) << tc.name;
      if (c.ok()) EXPECT_TRUE(c.ClosedWithin(kEndsWithinMs)) << tc.name;
    }
    c.Close();
    EXPECT_TRUE(brimlet::testing::Eventually([&] { return s.S().RunningHandlers() == 0; })) << tc.name;
  }
  EXPECT_TRUE(brimlet::testing::Eventually([&] { return OpenSockets() <= fds_before; }))
      << OpenSockets() << " sockets open, " << fds_before << " before";
}

// Requests pipelined behind bodies, in one write and in splits that cut
// the next head and the next body anywhere: each is answered in turn with
// its own bytes only.
TEST(HttpServer, PipelinedRequestsBehindBodiesKeepTheirOwnBytes) {
  BodyCounter counter;
  Srv s(std::ref(counter));
  struct Req {
    std::string path;
    size_t len;  // 0: a GET
  };
  const std::vector<Req> reqs = {{"/a", 300000}, {"/b", 0}, {"/c", 1}, {"/d", 700001}, {"/e", 0}, {"/f", 5}};
  std::string stream, want;
  size_t from = 0;
  for (const auto& q : reqs) {
    if (q.len == 0) {
      stream += testing::Get(q.path + "?at=0");
      want += q.path + " 0 0|";
      continue;
    }
    stream += "POST " + q.path + "?at=" + std::to_string(from) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
              std::to_string(q.len) + "\r\n\r\n" + PatternBytes(from, q.len);
    want += q.path + " " + std::to_string(q.len) + " 0|";
    from += q.len;
  }
  // Cut points: none, inside a head, right after a head, inside a body,
  // and one byte at a time around a request's start.
  const size_t second = stream.find("GET /b");
  const size_t third = stream.find("POST /c");
  std::vector<std::pair<std::string, std::vector<size_t>>> splits = {
      {"one write", {}},
      {"inside the next head", {second + 3, third + 20}},
      {"right behind a body", {second, third}},
      {"inside bodies", {1000, 250000, stream.find("POST /d") + 500000}},
      {"byte by byte around a start", {third - 2, third - 1, third, third + 1, third + 2}},
  };
  for (const auto& [name, cuts] : splits) {
    RawClient c(s.Port(), 30000);
    size_t at = 0;
    for (size_t cut : cuts) {
      ASSERT_TRUE(c.Send(std::string_view(stream).substr(at, cut - at))) << name;
      at = cut;
      // Not a wait for anything: a pause that lets the server read up to
      // the cut. Where a busy machine merges two writes, the case reads as
      // a coarser split, and still holds.
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(c.Send(std::string_view(stream).substr(at))) << name;
    std::string got;
    for (size_t i = 0; i < reqs.size(); ++i) {
      auto r = c.Read();
      ASSERT_TRUE(r) << name << ": reply " << i;
      got += r->body + "|";
    }
    EXPECT_EQ(got, want) << name;
  }
  EXPECT_TRUE(counter.Failures().empty());
}

// Clients that hold a handler in its reply or its body, and a Stop while
// they do: everything ends and the sockets go.
TEST(HttpServer, StalledRepliesAndStopEndEveryHandler) {
  const size_t fds_before = OpenSockets();
  BodyCounter counter;
  Limits l;
  l.stall_timeout = 600ms;
  {
    Srv s(std::ref(counter), l);
    // A large reply never read ends at the stall time-out.
    RawClient c(s.Port());
    ASSERT_TRUE(c.Send(testing::Get("/down")));
    ASSERT_TRUE(brimlet::testing::Eventually([&] { return s.S().RunningHandlers() == 1; }));
    EXPECT_TRUE(brimlet::testing::Eventually([&] { return s.S().RunningHandlers() == 0; }));
  }
  {
    Limits slow;  // no time-out ends these: only Stop does
    auto s = std::make_unique<Srv>(std::ref(counter), slow);
    std::vector<std::unique_ptr<RawClient>> cs;
    for (int i = 0; i < 4; ++i) {
      cs.push_back(std::make_unique<RawClient>(s->Port()));
      ASSERT_TRUE(cs.back()->Send("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n" +
                                  PatternBytes(0, 1000)));
    }
    for (int i = 0; i < 4; ++i) {
      cs.push_back(std::make_unique<RawClient>(s->Port()));
      ASSERT_TRUE(cs.back()->Send(testing::Get("/down")));
    }
    ASSERT_TRUE(brimlet::testing::Eventually([&] { return s->S().RunningHandlers() == 8; }));
    s.reset();  // Stop, then the join of its loops
  }
  EXPECT_TRUE(brimlet::testing::Eventually([&] { return OpenSockets() <= fds_before; }))
      << OpenSockets() << " sockets open, " << fds_before << " before";
}

// Many uploads at once, each through its own descriptor: all whole, and
// every descriptor closed after.
TEST(HttpServer, ManyConcurrentUploadsLeaveNoDescriptor) {
  BodyCounter counter;
  Srv s(std::ref(counter));
  const size_t fds_before = OpenSockets();
  const size_t len = (1 << 20) + 3;
  const std::string body = PatternBytes(0, len);
  std::vector<std::thread> ts;
  std::atomic<int> whole{0};
  for (int i = 0; i < 64; ++i) {
    ts.emplace_back([&] {
      RawClient c(s.Port(), 60000);
      if (!c.Send("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n")) return;
      for (size_t at = 0; at < len; at += 100000)
        if (!c.Send(std::string_view(body).substr(at, 100000))) return;
      auto r = c.Read();
      if (r && r->body == "/up " + std::to_string(len) + " 0") ++whole;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(whole.load(), 64);
  EXPECT_TRUE(brimlet::testing::Eventually([&] { return OpenSockets() <= fds_before; }))
      << OpenSockets() << " sockets open, " << fds_before << " before";
}

TEST(HttpServer, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  Srv s([](ResponseWriter& w, Request& r) {
    if (r.Path == "/refuse") {
      w.WriteHeader(401);
      return;
    }
    auto b = r.ReadAll(1024);
    (void)w.Write(b.ok() ? *b : b.error());
  });
  RawClient c(s.Port());
  ASSERT_TRUE(c.Send("POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = c.ReadHead();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(c.Send("data"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "data");
  // A handler that refuses without reading: no 100, the final status, and
  // the connection ends because the body's place in the stream is unknown.
  RawClient d(s.Port());
  auto refused = d.Do("POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_TRUE(d.ClosedWithin(kEndsWithinMs));
  // An unread small body without Expect is skipped: the connection stays.
  RawClient e(s.Port());
  auto un = e.Do("POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nabcd");
  ASSERT_TRUE(un);
  EXPECT_EQ(un->status, 401);
  auto next = e.Do("POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");
}

Limits Short() {
  Limits l;
  l.head_timeout = 300ms;
  l.idle_timeout = 300ms;
  l.stall_timeout = 300ms;
  return l;
}

TEST(HttpServer, TimeOutsEndDeadConnections) {
  std::atomic<int> body_status{0};
  Srv s(
      [&](ResponseWriter& w, Request& r) {
        auto b = r.ReadAll(1024);
        body_status = b.code();
        w.WriteHeader(b.ok() ? 200 : b.code());
      },
      Short());
  auto t0 = std::chrono::steady_clock::now();
  {
    RawClient c(s.Port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\nX-Half"));
    EXPECT_TRUE(c.ClosedWithin(kEndsWithinMs)) << "half a head";
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  {
    RawClient c(s.Port());
    EXPECT_TRUE(c.ClosedWithin(kEndsWithinMs)) << "nothing sent";
  }
  {
    RawClient c(s.Port());
    auto r = c.Do(testing::Get("/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(c.ClosedWithin(kEndsWithinMs)) << "idle keep-alive";
  }
  body_status = 0;
  {
    RawClient c(s.Port());
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_TRUE(c.ClosedWithin(kEndsWithinMs)) << "stalled body";
  }
  // The handler's read failed with the close.
  (void)brimlet::testing::Eventually([&] { return body_status.load() != 0; });
  EXPECT_EQ(body_status.load(), 400);
}

// A reply that goes quiet for longer than every time-out, then goes on.
TEST(HttpServer, NoTimeOutCutsALiveStream) {
  Srv s(
      [](ResponseWriter& w, Request& r) {
        for (int i = 0; i < 3; ++i) {
          (void)w.Write("line\n");
          (void)w.Flush();
          // Real time past every time-out of Short(): the server's
          // deadlines are its I/O timers, which no test clock moves. A
          // busy machine only makes the quiet longer.
          std::this_thread::sleep_for(700ms);
        }
      },
      Short());
  RawClient c(s.Port());
  auto r = c.Do(testing::Get("/follow"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "line\nline\nline\n");
}

TEST(HttpServer, ClientGoneStopsAStream) {
  std::atomic<bool> saw_stop{false}, saw_gone{false};
  std::atomic<int> lines{0};
  Srv s([&](ResponseWriter& w, Request& r) {
    auto life = r.Lifetime();
    // A bound that only ends a stream the server never stops.
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (life.stop_requested()) {
        saw_stop = true;
        break;
      }
      if (!w.Write("tick\n").ok() || !w.Flush().ok()) break;
      ++lines;
      // Pacing: a line every 20 ms until the client goes.
      std::this_thread::sleep_for(20ms);
    }
    saw_gone = w.ClientGone();
  });
  {
    RawClient c(s.Port());
    ASSERT_TRUE(c.Send(testing::Get("/events", "Brimlet-Follow: yes\r\n")));
    auto h = c.ReadHead();
    ASSERT_TRUE(h);
    ASSERT_TRUE(c.ReadChunk());
  }
  (void)brimlet::testing::Eventually([&] { return s.S().RunningHandlers() == 0; });
  EXPECT_EQ(s.S().RunningHandlers(), 0u);
  EXPECT_TRUE(saw_stop.load());
  EXPECT_TRUE(saw_gone.load());
}

int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

TEST(HttpServer, TwoThousandIdleConnectionsHoldNoThread) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 4300) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4300);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 4300) GTEST_SKIP() << "needs 4300 open files; the hard limit is " << rl.rlim_max;
  Srv s(Echo);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(std::make_unique<RawClient>(s.Port()));
    ASSERT_TRUE(idle.back()->ok()) << i;
    // Half of them have been used once and now wait kept alive.
    if (i % 2) {
      ASSERT_TRUE(idle.back()->Do(testing::Get("/ping")));
    }
  }
  // A handler thread may still be handing its connection back.
  (void)brimlet::testing::Eventually([&] { return s.S().OpenConnections() >= 2000 && s.S().RunningHandlers() == 0; });
  EXPECT_EQ(s.S().OpenConnections(), 2000u);
  EXPECT_EQ(s.S().RunningHandlers(), 0u);
  EXPECT_LT(Threads(), 100);
  RawClient c(s.Port());
  auto r = c.Do(testing::Get("/ping"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A server with its I/O threads and limits chosen by the test.
std::unique_ptr<Server> Listening(Handler h, int io_threads, Limits l = {}) {
  ServerOptions o;
  o.endpoint = "127.0.0.1:0";
  o.io_threads = io_threads;
  o.limits = l;
  auto s = Server::Listen(o, std::move(h));
  if (!s.ok()) throw std::runtime_error(s.error());
  return std::move(*s);
}

TEST(HttpServer, HandlersBeyondTheBoundWait) {
  // With one I/O loop the waiting handlers have all left it; with two,
  // the bound is shared by both.
  for (int io_threads : {1, 2}) {
    SCOPED_TRACE("io threads: " + std::to_string(io_threads));
    Limits l;
    l.max_handlers = 2;
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> inside{0}, most{0};
    Srv s(Listening(
        [&](ResponseWriter& w, Request& r) {
          int now = ++inside;
          int m = most.load();
          while (now > m && !most.compare_exchange_weak(m, now)) {
          }
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return release; });
          --inside;
        },
        io_threads, l));
    std::vector<std::unique_ptr<RawClient>> cs;
    for (int i = 0; i < 3; ++i) {
      cs.push_back(std::make_unique<RawClient>(s.Port()));
      ASSERT_TRUE(cs.back()->Send(testing::Get("/block")));
    }
    (void)brimlet::testing::Eventually([&] { return inside.load() >= 2; });
    // An absence: the third does not get in. A slow machine can only hide
    // a third handler here, never make one up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(inside.load(), 2);
    EXPECT_EQ(s.S().RunningHandlers(), 2u);
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    for (auto& c : cs) {
      auto r = c->Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    }
    EXPECT_EQ(most.load(), 2);
  }
}

// Handlers run on the thread of their connection's I/O loop; one that
// waits, on whatever it waits, must leave the loop to the loop's other
// connections.
TEST(HttpServer, AWaitingHandlerHoldsUpNoOtherConnectionOfItsLoop) {
  struct Case {
    const char* name;
    std::string request;  // sent first; the handler then waits
    std::string rest;     // sent once the other connection was answered
    std::string body;     // of the waiting request's reply
    // Whether the watch of handlers that stay too long is on; without it
    // only the handler's own word (a socket wait, WillBlock) frees the loop.
    bool watch;
  };
  const Case cases[] = {
      {"waits on a lock", testing::Get("/wait"), "", "waited", true},
      {"says it will wait, then waits", testing::Get("/wait", "X-Say: yes\r\n"), "", "waited", false},
      {"waits for its body", "POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nab", "cde", "abcde", false},
      {"streams, then waits", testing::Get("/stream"), "", "first\nlast\n", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> waiting{false};
    Limits l;
    if (!tc.watch) l.blocked_handler = std::chrono::hours(1);
    auto wait = [&] {
      waiting = true;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    };
    Srv s(Listening(
        [&](ResponseWriter& w, Request& r) {
          if (r.Path == "/wait") {
            if (r.Header.Has("X-Say")) structs::WillBlock();
            wait();
            (void)w.Write("waited");
          } else if (r.Path == "/body") {
            char buf[5];
            auto a = r.ReadBody(buf, 2);
            if (!a.ok() || *a != 2) return;
            waiting = true;
            auto b = r.ReadBody(buf + 2, 3);
            if (!b.ok() || *b != 3) return;
            (void)w.Write(std::string_view(buf, 5));
          } else if (r.Path == "/stream") {
            (void)w.Write("first\n");
            (void)w.Flush();
            wait();
            (void)w.Write("last\n");
          }
        },
        1, l));
    RawClient a(s.Port());
    ASSERT_TRUE(a.Send(tc.request));
    (void)brimlet::testing::Eventually([&] { return waiting.load(); });
    ASSERT_TRUE(waiting.load());
    RawClient b(s.Port());
    auto p = b.Do(testing::Get("/ping"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 200);
    EXPECT_EQ(s.S().RunningHandlers(), 1u);
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    if (!tc.rest.empty()) ASSERT_TRUE(a.Send(tc.rest));
    auto r = a.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, tc.body);
    // The connection goes on serving, on its loop again.
    auto again = a.Do(testing::Get("/ping"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
  }
}

// The voluntary switches of this process's watch threads so far: each
// tick of a watch is one.
int64_t WatchSwitches() {
  int64_t n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "http-watch") continue;
    std::ifstream status(t.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::stoll(line.substr(24));
    }
  }
  return n;
}

// Once the handler that lost its loop has ended, nothing is left to watch:
// the watch goes back to sleep rather than ticking every few hundred
// microseconds for as long as the server idles.
TEST(HttpServer, TheWatchSleepsOnceAHandedOverHandlerEnds) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> waiting{false};
  Srv s(Listening(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path != "/wait") return;
        waiting = true;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        (void)w.Write("waited");
      },
      1, Limits{}));
  RawClient a(s.Port());
  ASSERT_TRUE(a.Send(testing::Get("/wait")));
  ASSERT_TRUE(brimlet::testing::Eventually([&] { return waiting.load(); }));
  // The watch takes the loop from the waiting handler at its second look;
  // no other request comes to that loop afterwards.
  const int64_t seen = WatchSwitches();
  ASSERT_TRUE(brimlet::testing::Eventually([&] { return WatchSwitches() > seen + 3; }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto r = a.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "waited");
  // Asleep: a quarter of a second passes with at most a few ticks (a
  // sleeping watch wakes once a second to look again).
  EXPECT_TRUE(brimlet::testing::Eventually(
      [] {
        const int64_t before = WatchSwitches();
        std::this_thread::sleep_for(250ms);
        return WatchSwitches() - before <= 5;
      },
      30s))
      << "the watch still ticks: " << WatchSwitches() << " switches";
}

TEST(HttpServer, AThrowingHandlerEndsOnlyItsConnection) {
  Srv s([](ResponseWriter& w, Request& r) {
    if (r.Path == "/throw") throw std::runtime_error("boom");
  });
  RawClient c(s.Port());
  ASSERT_TRUE(c.Send(testing::Get("/throw")));
  EXPECT_TRUE(c.ClosedWithin(kEndsWithinMs));
  EXPECT_NE(s.Log().find("http: panic serving 127.0.0.1:"), std::string::npos) << s.Log();
  EXPECT_NE(s.Log().find(": boom\n"), std::string::npos) << s.Log();
  RawClient d(s.Port());
  auto r = d.Do(testing::Get("/fine"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

int OpenFiles() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

// Out of descriptors, the server logs the failed accept, waits and takes
// the connection once one is free again.
TEST(HttpServer, AcceptFailuresPassWhenDescriptorsFreeUp) {
  Srv s(Echo);
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  // One more client socket and its accepted side fit; the second accepted
  // side does not.
  rlimit tight = old;
  auto first = std::make_unique<RawClient>(s.Port());
  ASSERT_TRUE(first->Do(testing::Get("/ping")));
  tight.rlim_cur = static_cast<rlim_t>(OpenFiles() + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  RawClient second(s.Port());
  bool second_ok = second.ok();
  bool sent = second_ok && second.Send(testing::Get("/ping"));
  (void)brimlet::testing::Eventually([&] { return s.Log().find("http: Accept error: ") != std::string::npos; });
  std::string log = s.Log();
  first.reset();  // frees the server's side of the first connection
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(second_ok && sent);
  EXPECT_NE(log.find("http: Accept error: too many open files; retrying in 5ms\n"), std::string::npos) << log;
  auto r = second.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HttpServer, ListenErrorsNameTheEndpoint) {
  Srv s(Echo);
  ServerOptions o;
  o.endpoint = "127.0.0.1:" + std::to_string(s.Port());
  auto busy = Server::Listen(o, Echo);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "listen tcp " + o.endpoint + ": address already in use");
  o.endpoint = "127.0.0.1";
  EXPECT_EQ(Server::Listen(o, Echo).error(), "listen tcp 127.0.0.1: missing port in address");
  o.endpoint = "127.0.0.1:http9";
  EXPECT_FALSE(Server::Listen(o, Echo).ok());
}

TEST(HttpServer, TLSSpeaksOnlyHTTP11WithTheNodeCertificate) {
  auto cert = certificate::CreateSelfSignedCertificate({"https://127.0.0.1:1"});
  ASSERT_TRUE(cert.ok()) << cert.error();
  auto shared = std::make_shared<const certificate::Certificate>(*cert);
  Srv s(Echo, {}, shared);
  std::string url = "https://127.0.0.1:" + std::to_string(s.Port()) + "/tls?q=1";
  auto r = brimlet::testing::RunCommand(
      {"curl", "-sk", "--http2", "-o", "/dev/null", "-w", "%{http_version} %{http_code}", url});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "1.1 200");
  // Plain text on the TLS port is a failed handshake, logged.
  RawClient c(s.Port());
  ASSERT_TRUE(c.Send(testing::Get("/")));
  EXPECT_TRUE(c.ClosedWithin(kEndsWithinMs));
  (void)brimlet::testing::Eventually([&] { return !s.Log().empty(); });
  EXPECT_NE(s.Log().find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << s.Log();
}

}  // namespace
}  // namespace brimlet::restful::http
