/*
 * Turns a remote address text into endpoints and dials them in parallel, keeping the first hello
 * that completes. Resolve splits the text at commas and combines the addresses of each entry with
 * its ports, using LookupHost, ExpandIPs and ExpandPorts. Dial calls it first, then lets a bounded
 * pool of threads say hello to the endpoints and hand results over through Race, under its mutex.
 * A winner, a full set of failures, the deadline or the session's exit ends the dialling loop. The
 * race is then closed, the other sockets are completed and the threads are joined before Dial
 * returns.
 */
#include "dtls/dialer.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "db/session.h"
#include "dtls/request.h"
#include "hznetwork/rtt.h"

namespace brimlet::dtls {
namespace {

Status Bad(std::string text) { return {400, std::move(text)}; }

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// host:port as the usual rules split it; the error texts name what is
// wrong ("missing port in address" for an entry without one).
Status SplitHostPort(std::string_view t, std::string& host, std::string& port) {
  // Resolve searches these texts for "port" to tell an entry without a port from a malformed one,
  // so their wording steers its path and cannot be changed freely.
  auto fail = [&](std::string_view why) {
    return Bad("address " + std::string(t) + ": " + std::string(why));
  };
  // "[::1]:443" has its "]" at index 4: the host is the 3 characters from index 1, "::1", and the
  // port starts at index 6.
  if (!t.empty() && t.front() == '[') {
    const size_t close = t.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == t.size()) return fail("missing port in address");
    if (t[close + 1] != ':') {
      return fail(t.substr(close + 1).find(':') == std::string_view::npos
                      ? "missing port in address"
                      : "too many colons in address");
    }
    host = std::string(t.substr(1, close - 1));
    port = std::string(t.substr(close + 2));
    if (host.find('[') != std::string::npos || port.find(']') != std::string::npos) {
      return fail("unexpected '[' in address");
    }
    return Status::OK();
  }
  // The last colon splits. Another one before it would leave the split unclear, so an IPv6 address
  // must be in brackets. "host:" is accepted with an empty port, which ExpandPorts turns into the
  // default.
  const size_t colon = t.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  if (t.substr(0, colon).find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  if (t.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  host = std::string(t.substr(0, colon));
  port = std::string(t.substr(colon + 1));
  return Status::OK();
}

std::string Bracketed(const std::string& ip) {
  return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

// Name resolution; an address text resolves to itself.
Result<std::vector<std::string>> LookupHost(const std::string& host) {
  if (host.empty()) return Bad("lookup : no such host");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type. The set
  // below drops repeats that remain, while the list keeps the resolver's order.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Bad("lookup " + host + ": " + gai_strerror(rc));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (p->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr, buf,
                sizeof buf);
    } else if (p->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr, buf,
                sizeof buf);
    } else {
      continue;
    }
    if (seen.insert(buf).second) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

// from_chars accepts a minus but no plus, so a leading plus is removed first. The whole text must
// be used up: "12x" is refused, though v is then already 12, so v counts only when the result is
// true.
bool ParseInt(std::string_view s, long long& v) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Gives the ports for one entry. Blank text means the default port, and text without a slash is
// passed on as it stands. "5000/3" is a start and a count: 5000, 5001, 5002; "/3" starts at the
// default. A count of zero or less gives an empty list.
Result<std::vector<std::string>> ExpandPorts(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::vector<std::string>{std::to_string(kDefaultPort)};
  if (text.find('/') == std::string_view::npos) {
    return std::vector<std::string>{std::string(text)};
  }
  const size_t slash = text.find('/');
  if (text.find('/', slash + 1) != std::string_view::npos) return Bad("invalid port");
  std::string_view first = Trim(text.substr(0, slash));
  const std::string_view second = text.substr(slash + 1);
  long long start = kDefaultPort, count = 0;
  if (!first.empty() && !ParseInt(first, start)) return Bad("invalid port");
  if (!ParseInt(second, count)) return Bad("invalid port");
  std::vector<std::string> out;
  if (count > static_cast<long long>(kMaxEndpoints)) {
    return Bad("invalid port: a run of more than " + std::to_string(kMaxEndpoints) + " ports");
  }
  for (long long i = 0; i < count; ++i) out.push_back(std::to_string(start + i));
  return out;
}

Result<std::vector<std::string>> ExpandIPs(std::string_view cidr, size_t max) {
  const std::string text(cidr);
  auto bad = [&] { return Bad("invalid CIDR address: " + text); };
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return bad();
  long long bits = 0;
  if (!ParseInt(text.substr(slash + 1), bits) || text[slash + 1] == '+') return bad();
  const std::string ip = text.substr(0, slash);
  uint8_t a[16] = {0};
  size_t len = 0;
  int family = 0;
  if (inet_pton(AF_INET, ip.c_str(), a) == 1) {
    len = 4;
    family = AF_INET;
  } else if (inet_pton(AF_INET6, ip.c_str(), a) == 1) {
    len = 16;
    family = AF_INET6;
  } else {
    return bad();
  }
  if (bits < 0 || bits > static_cast<long long>(len * 8)) return bad();
  // The last address of the range: host bits all set.
  uint8_t last[16];
  std::copy_n(a, len, last);
  // Bit 0 is the highest bit of the first byte. For /30, bits 30 and 31 set 0x02 and 0x01 in the
  // fourth byte.
  for (size_t i = 0; i < len * 8; ++i) {
    if (static_cast<long long>(i) >= bits) last[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  std::vector<std::string> out;
  uint8_t cur[16];
  std::copy_n(a, len, cur);
  const bool single = std::equal(cur, cur + len, last);
  while (true) {
    const bool at_last = std::equal(cur, cur + len, last);
    if (at_last && !single) break;  // the last of two or more is left out
    // Checked before an address is added, so exactly max is still accepted, and a wide IPv6 range
    // stops here instead of filling memory. Resolve recognises this error by the word "endpoints".
    if (out.size() >= max) {
      return Bad("invalid remote address: more than " + std::to_string(max) + " endpoints");
    }
    char buf[INET6_ADDRSTRLEN] = {0};
    inet_ntop(family, cur, buf, sizeof buf);
    out.emplace_back(buf);
    if (at_last) break;
    for (size_t i = len; i-- > 0;) {
      if (++cur[i] != 0) break;
    }
  }
  return out;
}

Dialer::Dialer(std::shared_ptr<db::Session> sess, std::string ra, Trust trust)
    : sess_(std::move(sess)), ra_(std::move(ra)), trust_(std::move(trust)) {}

// Fills addresses_ anew and returns a copy; Dial works on the member. After an error the member
// may hold earlier entries, so the returned status decides.
brimlet::Result<std::vector<Dialer::Address>> Dialer::Resolve() {
  addresses_.clear();
  if (Trim(ra_).empty()) return Bad("invalid remote address");
  const logger::Logger log = sess_ ? sess_->Log : *logger::Get();
  std::string_view rest = ra_;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view entry = Trim(rest.substr(0, comma));
    std::string host, port;
    if (Status s = SplitHostPort(entry, host, port); !s.ok()) {
      if (s.error.find("port") == std::string::npos) {
        return Bad("invalid remote address: " + std::string(entry) + " err: " + s.error);
      }
      host = std::string(entry);
      port.clear();
    }
    std::vector<std::string> ips;
    auto looked = LookupHost(host);
    if (looked.ok()) {
      ips = std::move(*looked);
    } else {
      auto cidr = ExpandIPs(host, kMaxEndpoints);
      if (!cidr.ok()) {
        if (cidr.error().find("endpoints") != std::string::npos) return cidr.status();
        return Bad("invalid address: " + looked.error() + ", " + cidr.error());
      }
      ips = std::move(*cidr);
    }
    if (ips.empty()) return Bad("no such address");
    auto ports = ExpandPorts(port);
    if (!ports.ok()) return ports.status();
    for (const std::string& ip : ips) {
      for (const std::string& p : *ports) {
        if (addresses_.size() >= kMaxEndpoints) {
          addresses_.clear();
          return Bad("invalid remote address: more than " + std::to_string(kMaxEndpoints) +
                     " endpoints");
        }
        addresses_.push_back({host, Bracketed(ip) + ":" + p});
        log.Debug().Str("ip", ip).Str("port", p).Msg("resolve");
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // Reached when the port runs were empty, as in "host:5000/0".
  if (addresses_.empty()) return Bad("invalid remote address");
  return addresses_;
}

namespace {

// A certificate refusal is what a new pair of nodes meets first: each makes
// its own certificate, which the other does not hold. The refusal's text is
// what the peer and the records see; the log says what to do about it.
void LogCertRemedy(const logger::Logger& log, const std::string& iport, const std::string& why) {
  const bool ours = why.rfind("server ", 0) == 0;  // this node refused the far one
  log.Warn()
      .Str("address", iport)
      .Str("error", why)
      .Msg(ours ? "the far node's certificate is not trusted: add the far node's certificate "
                  "to transfer.ca_path, or its PEM text to the ca setting of the storage, share "
                  "or spec, or set insecure_server to accept it unverified"
                : "the far node refused this node's certificate: add this node's certificate "
                  "(its cert_path) to the far node's transfer.ca_path, or set insecure_client "
                  "there to accept it unverified");
}

// How many ports a dial passes over before it takes one that sent a
// request lately anyway.
constexpr size_t kFreshSenderTries = 32;

// A socket towards iport from a local address that sent no request lately
// (SentRequests): the ports passed over are held open while the next is
// picked, so the kernel cannot hand the same one back.
Result<std::shared_ptr<hznetwork::Socketer>> FreshSender(const std::string& iport,
                                                         const logger::Logger& log) {
  std::vector<std::shared_ptr<hznetwork::Socketer>> passed;
  auto conn = hznetwork::Socketer::DialWithouRTT("", iport);
  // At most 32 sockets are passed over, so the 33rd is taken without asking. A dial that fails
  // ends the loop, and its error is returned once the held sockets are completed.
  while (conn.ok() && passed.size() < kFreshSenderTries &&
         SentRequests().Recent((*conn)->LocalAddr().String())) {
    passed.push_back(*conn);
    conn = hznetwork::Socketer::DialWithouRTT("", iport);
  }
  for (auto& p : passed) (void)p->Complete(log);
  return conn;
}

// What the racers and the dialling loop share. Racers only hand results
// over; the loop alone builds the list of errors.
struct Race {
  // Guards the members below, which the pool threads and the dialling loop both touch.
  std::mutex mu;
  std::condition_variable cv;
  // Either a hello with an empty text, or a null hello with the error.
  std::deque<std::pair<std::unique_ptr<Hello>, std::string>> results;
  bool closed = false;  // the dial returned: hand-overs are refused
  // Kept so that Dial can end the racers' waits by completing their sockets. A socket stays listed
  // after its racer has failed, so Complete can be called on it twice.
  std::vector<std::shared_ptr<hznetwork::Socketer>> live;
  size_t next = 0;      // the next endpoint a pool thread takes
};

}  // namespace

// Callers should test hello, not errors: a success can carry the failures that came before it, and
// a session that exits can leave both empty.
Dialer::Result Dialer::Dial(const logger::Logger& log,
                            std::shared_ptr<const certificate::Certificate> cert, XKey xpriv,
                            uint32_t version, std::chrono::steady_clock::duration limit,
                            std::stop_token stop) {
  Result out;
  auto resolved = Resolve();
  if (!resolved.ok()) {
    out.errors.push_back(resolved.error());
    return out;
  }
  std::stop_source cancel;
  // Passes the caller's stop on to a source of Dial's own, which Dial also uses to stop the
  // losers. Declared after cancel, so it is gone before cancel is.
  std::stop_callback forward(stop, [&cancel] { cancel.request_stop(); });
  const Deadline deadline = Deadline::In(limit, cancel.get_token());
  Race race;
  const size_t total = addresses_.size();

  auto racer = [&](const Address& a) {
    auto fail = [&](const std::string& why) {
      std::lock_guard lock(race.mu);
      if (race.closed) return;
      race.results.emplace_back(nullptr, "dialing " + a.name + " " + a.iport + " " + why);
      race.cv.notify_all();
    };
    auto conn = FreshSender(a.iport, log);
    if (!conn.ok()) return fail(conn.error());
    std::shared_ptr<hznetwork::Socketer> c = *conn;
    {
      std::lock_guard lock(race.mu);
      // Testing closed and adding to live happen under one lock. Otherwise a socket added after
      // Dial had gone through the list would be missed and its racer would hold up the join.
      if (race.closed) {
        (void)c->Complete(log);
        return;
      }
      race.live.push_back(c);
    }
    c->Initiator = true;
    (void)SetDontFragment(*c);
    (void)c->SetNonblock(false);
    (void)c->SetTimeout(1, 0);
    auto rb = c->SetReadBuffer(256 << 20);
    auto wb = c->SetWriteBuffer(256 << 20);
    log.Debug().Int("read_buffer", rb.ok() ? *rb : 0).Int("write_buffer", wb.ok() ? *wb : 0).Msg("local");
    auto h = Hello::New(sess_, a.name, c, cert, xpriv, version);
    if (h.ok()) (*h)->trust = trust_;
    Status s = h.ok() ? (*h)->Say(deadline) : h.status();
    // A finished hello has its AEAD set and is handed over. If the race closed meanwhile, s stays
    // ok, so the socket is completed below and no failure is reported.
    if (s.ok() && h.ok() && (*h)->AEAD) {
      std::lock_guard lock(race.mu);
      if (!race.closed) {
        race.results.emplace_back(std::move(*h), "");
        race.cv.notify_all();
        return;
      }
    } else if (s.ok()) {
      s = Status::Err("hello: no answer");  // the session exited first
    }
    (void)c->Complete(log);
    if (IsCertError(s)) LogCertRemedy(log, a.iport, s.error);
    if (!s.ok()) fail(s.error);
  };

  // A bounded pool: each thread takes the next endpoint until none is left.
  std::vector<std::jthread> pool;
  const size_t threads = std::min(total, kMaxRacers);
  pool.reserve(threads);
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (true) {
        size_t i;
        {
          std::lock_guard lock(race.mu);
          if (race.closed || race.next >= total) return;
          i = race.next++;
        }
        racer(addresses_[i]);
      }
    });
  }

  while (!(sess_ && sess_->Exited)) {
    std::unique_lock lock(race.mu);
    // Waits at most 100 ms at a time, because the session's exit does not signal cv and is noticed
    // only when the loop comes round.
    race.cv.wait_until(lock,
                       std::min(deadline.at, std::chrono::steady_clock::now() +
                                                 std::chrono::milliseconds(100)),
                       [&] { return !race.results.empty(); });
    // Looked at before the deadline, so a hello that arrived just as time ran out is still taken.
    if (!race.results.empty()) {
      auto [hello, err] = std::move(race.results.front());
      race.results.pop_front();
      if (hello) {
        hello->Conn->SetRTT(std::make_unique<hznetwork::RTT>());
        out.hello = std::move(hello);
        break;
      }
      out.errors.push_back(std::move(err));
      // An endpoint reports at most one error, so this many mean that none is left.
      if (out.errors.size() >= total) break;
      continue;
    }
    if (deadline.Done()) {
      if (out.errors.empty()) out.errors.push_back("dial timeout");
      break;
    }
  }

  // Every racer still running gives up: its wait ends and its socket is
  // closed; a hello that won after this is dropped with its socket.
  {
    std::lock_guard lock(race.mu);
    // Set before the stop and the join: racers that fail from here on report nothing, and threads
    // take no further endpoint. The lock must be released before the join, since racers need it to
    // finish.
    race.closed = true;
    for (auto& c : race.live) {
      if (!out.hello || c != out.hello->Conn) (void)c->Complete(log);
    }
  }
  cancel.request_stop();
  pool.clear();  // joins
  // Hellos queued behind the winner, or handed over as the loop ended. The threads are joined, so
  // no lock is needed.
  for (auto& [h, e] : race.results) {
    if (h && h->Conn) (void)h->Conn->Complete(log);
  }
  return out;
}

}  // namespace brimlet::dtls
