/*
 * Opens one gRPC channel to an etcd cluster and runs calls on it under deadlines, cancellation and
 * a login token. Conn::Open turns the endpoint list into a gRPC target, waits until the channel is
 * ready and logs in if there is a user name. Unary then wraps each single call: it works out the
 * deadline, adds the token and logs in once more if the store rejects that token. A mutex guards
 * the token, the set of watches and the closed flag; Close ends the registered watches, and one
 * added afterwards is ended at once.
 */
#include "kv/conn.h"

#include <netdb.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <optional>
#include <stop_token>

#include "structs/ascii.h"
#include "structs/will_block.h"

namespace brimlet::kv {

namespace {

using Clock = std::chrono::steady_clock;

// A duration of zero or less means no limit of its own, written as the largest time point. A
// duration too long to add to the present gives the same, so the sum cannot overflow. The cap
// applies in either case: with a time-out of 500 ms and a cap 200 ms away, the cap wins.
Clock::time_point DeadlineAfter(std::chrono::nanoseconds d,
                                Clock::time_point cap = Clock::time_point::max()) {
  auto now = Clock::now();
  Clock::time_point t = (d.count() <= 0 || d > Clock::time_point::max() - now)
                            ? Clock::time_point::max()
                            : now + std::chrono::duration_cast<Clock::duration>(d);
  return std::min(t, cap);
}

void SetDeadline(grpc::ClientContext* ctx, Clock::time_point t) {
  // Without a limit the context gets no deadline at all; converting the largest time point would
  // overflow.
  if (t == Clock::time_point::max()) return;
  // gRPC takes wall-clock deadlines; convert the remaining interval.
  auto left = t - Clock::now();
  ctx->set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
}

// Holds either a host and port or a socket path. MakeDialTarget tells the two apart by whether
// unix_path is empty.
struct HostPort {
  std::string host;  // without brackets
  std::string port;
  std::string unix_path;
};

// "scheme://host:port/path", "host:port", "unix://path". A missing port is
// the store's client port 2379.
Result<HostPort> ParseEndpoint(std::string_view ep) {
  HostPort hp;
  std::string_view rest = ep;
  for (std::string_view scheme : {"unixs://", "unix://"}) {
    if (structs::HasPrefixFold(rest, scheme)) {
      hp.unix_path = std::string(rest.substr(scheme.size()));
      if (hp.unix_path.empty()) return DBError("invalid endpoint \"" + std::string(ep) + "\"");
      return hp;
    }
  }
  size_t sep = rest.find("://");
  if (sep != std::string_view::npos) rest = rest.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return DBError("invalid endpoint \"" + std::string(ep) + "\"");
  // A bracketed IPv6 address has colons of its own, so the port is looked for only after the
  // closing bracket. "[::1]:2379" gives the host "::1".
  if (rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return DBError("invalid endpoint \"" + std::string(ep) + "\"");
    hp.host = std::string(rest.substr(1, close - 1));
    std::string_view tail = rest.substr(close + 1);
    if (!tail.empty() && tail.front() == ':') hp.port = std::string(tail.substr(1));
  } else {
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
      hp.host = std::string(rest);
    } else {
      hp.host = std::string(rest.substr(0, colon));
      hp.port = std::string(rest.substr(colon + 1));
    }
  }
  if (hp.port.empty()) hp.port = "2379";
  if (hp.host.empty()) return DBError("invalid endpoint \"" + std::string(ep) + "\"");
  for (char c : hp.port) {
    if (c < '0' || c > '9') return DBError("invalid endpoint \"" + std::string(ep) + "\"");
  }
  return hp;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // Puts back the brackets that ParseEndpoint removed, as a host with a colon in it could not be
  // told from its port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

// The two codes come before the message, so a time-out or a cancellation reads the same whatever
// text gRPC supplied. Other failures keep their message, and the bare code is used when there is
// none.
std::string CauseText(const grpc::Status& s) {
  switch (s.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "context deadline exceeded";
    case grpc::StatusCode::CANCELLED:
      return "context canceled";
    default:
      break;
  }
  if (!s.error_message().empty()) return s.error_message();
  return "rpc error: code " + std::to_string(static_cast<int>(s.error_code()));
}

// One malformed endpoint fails the whole list. If the first endpoint is a socket path it alone is
// used; socket paths further down are skipped. The authority comes from the first endpoint even
// when several are balanced.
Result<DialTarget> MakeDialTarget(const std::vector<std::string>& endpoints) {
  std::vector<HostPort> eps;
  for (const auto& e : endpoints) {
    auto hp = ParseEndpoint(e);
    if (!hp.ok()) return hp.status();
    eps.push_back(std::move(*hp));
  }
  if (eps.empty()) eps.push_back({"localhost", "2379", ""});
  DialTarget t;
  if (!eps[0].unix_path.empty()) {
    t.target = "unix:" + eps[0].unix_path;
    t.authority = "localhost";
    return t;
  }
  t.authority = JoinHostPort(eps[0].host, eps[0].port);
  if (eps.size() == 1) {
    t.target = "dns:///" + t.authority;
    return t;
  }
  // Several endpoints: resolve each now and balance over the addresses.
  struct Addr {
    int family;
    std::string ip;
    std::string port;
  };
  std::vector<Addr> addrs;
  for (const auto& hp : eps) {
    if (!hp.unix_path.empty()) continue;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // A name that does not resolve is passed over, so the client can start while some members are
    // unknown. Only when none resolves does the call fail.
    if (getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res) != 0 || !res) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    // Only the first address found for each endpoint is used.
    if (res->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
      addrs.push_back({AF_INET, buf, hp.port});
    } else if (res->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, buf, sizeof buf);
      addrs.push_back({AF_INET6, buf, hp.port});
    }
    freeaddrinfo(res);
  }
  if (addrs.empty()) return DBError("no endpoint could be resolved");
  bool all_v4 = true;
  for (auto& a : addrs) all_v4 = all_v4 && a.family == AF_INET;
  std::string list;
  for (auto& a : addrs) {
    if (!list.empty()) list += ",";
    // A mixed list goes out as IPv6, IPv4 addresses in their mapped form.
    if (all_v4) {
      list += a.ip + ":" + a.port;
    } else {
      list += "[" + std::string(a.family == AF_INET ? "::ffff:" : "") + a.ip + "]:" + a.port;
    }
  }
  t.target = (all_v4 ? "ipv4:" : "ipv6:") + list;
  t.several = true;
  return t;
}

Result<std::shared_ptr<Conn>> Conn::Open(const ConnectionSettings& s,
                                         std::shared_ptr<const TLSConfig> tls) {
  // Comes before the channel is made, so a bad endpoint is reported without any attempt to
  // connect.
  auto target = MakeDialTarget(s.endpoints);
  if (!target.ok()) return target.status();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.timeout).count();
  if (ms > 0) args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
  // A client is one connection: no sharing of connections between clients.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A store that comes back is found again within seconds.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  if (target->several) {
    // Spreads the calls over the listed addresses. As that target holds bare addresses, the
    // authority is set from the first endpoint's name.
    args.SetLoadBalancingPolicyName("round_robin");
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target->authority);
  }
  std::shared_ptr<grpc::ChannelCredentials> creds =
      tls ? tls->creds : grpc::InsecureChannelCredentials();

  auto conn = std::make_shared<Conn>();
  conn->timeout = s.timeout;
  conn->username_ = s.username;
  conn->password_ = s.password;
  conn->channel = grpc::CreateCustomChannel(target->target, creds, args);
  conn->kv = etcdserverpb::KV::NewStub(conn->channel);
  conn->watch = etcdserverpb::Watch::NewStub(conn->channel);
  conn->auth = etcdserverpb::Auth::NewStub(conn->channel);

  // Dial: wait for the connection within the time-out.
  auto deadline = DeadlineAfter(s.timeout);
  for (;;) {
    // Passing true makes an idle channel start to connect; just waiting would not.
    auto state = conn->channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) break;
    // Waiting in slices of 200 ms also keeps the wall-clock conversion finite when there is no
    // deadline.
    auto wake = std::min(deadline, Clock::now() + std::chrono::milliseconds(200));
    auto wall = std::chrono::system_clock::now() +
                std::chrono::duration_cast<std::chrono::system_clock::duration>(wake - Clock::now());
    conn->channel->WaitForStateChange(state, wall);
    if (Clock::now() >= deadline && conn->channel->GetState(false) != GRPC_CHANNEL_READY) {
      // Ask once more without waiting, for the reason the connection fails.
      std::string why;
      etcdserverpb::RangeRequest req;
      // The key is a single zero byte, so its length has to be given.
      req.set_key("\0", 1);
      req.set_count_only(true);
      req.set_serializable(true);
      etcdserverpb::RangeResponse resp;
      grpc::ClientContext probe;
      SetDeadline(&probe, Clock::now() + std::chrono::milliseconds(200));
      // This context does not wait for readiness, so a broken connection answers at once with the
      // reason. That text is only added in brackets; the cause stays the exceeded deadline.
      auto st = conn->kv->Range(&probe, req, &resp);
      if (!st.ok() && st.error_code() == grpc::StatusCode::UNAVAILABLE) why = st.error_message();
      std::string cause = "dial " + target->authority + ": context deadline exceeded";
      if (!why.empty()) cause += " (" + why + ")";
      return DBError(cause);
    }
  }
  if (!s.username.empty()) {
    auto st = conn->Login(deadline);
    if (!st.ok()) return DBError(st);
  }
  return conn;
}

grpc::Status Conn::Login(Clock::time_point deadline) {
  etcdserverpb::AuthenticateRequest req;
  req.set_name(username_);
  req.set_password(password_);
  etcdserverpb::AuthenticateResponse resp;
  grpc::ClientContext ctx;
  SetDeadline(&ctx, deadline);
  // Without this, a connection lost just after the dial would fail the login instead of waiting
  // until the deadline.
  ctx.set_wait_for_ready(true);
  auto st = auth->Authenticate(&ctx, req, &resp);
  if (st.ok()) {
    // The lock is taken only to store the token, not during the call, so other calls can go on
    // reading the old one.
    std::lock_guard lk(mu_);
    token_ = resp.token();
  }
  return st;
}

bool Conn::Relogin(Clock::time_point deadline) {
  if (username_.empty()) return false;
  return Login(deadline).ok();
}

bool Conn::IsInvalidToken(const grpc::Status& s) {
  // The code alone is not enough: only this message means that a new login can help.
  return s.error_code() == grpc::StatusCode::UNAUTHENTICATED &&
         s.error_message().find("invalid auth token") != std::string::npos;
}

void Conn::Prepare(grpc::ClientContext* ctx) const {
  std::lock_guard lk(mu_);
  if (!token_.empty()) ctx->AddMetadata("token", token_);
}

// Runs the call at most twice, the second time only after a rejected token and a successful new
// login. Both attempts and that login share one deadline, so a retry never extends the caller's
// wait.
grpc::Status Conn::Unary(const Context& base,
                         const std::function<grpc::Status(grpc::ClientContext*)>& call) {
  if (base.stop.stop_requested()) return {grpc::StatusCode::CANCELLED, "context canceled"};
  auto deadline = DeadlineAfter(timeout, base.deadline);
  if (deadline <= Clock::now()) return {grpc::StatusCode::DEADLINE_EXCEEDED, ""};
  structs::WillBlock();
  grpc::Status st;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A ClientContext serves one call only, so each attempt makes its own.
    grpc::ClientContext ctx;
    SetDeadline(&ctx, deadline);
    // Wait for a connection that is down (a restarting store, another
    // endpoint) until the deadline rather than failing at once.
    ctx.set_wait_for_ready(true);
    Prepare(&ctx);
    // Declared after ctx and so destroyed before it. The destructor waits for a callback running
    // on another thread, so TryCancel never touches a context that is gone.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (base.stop.stop_possible()) {
      on_stop.emplace(base.stop, std::function<void()>([&ctx] { ctx.TryCancel(); }));
    }
    st = call(&ctx);
    if (attempt == 0 && IsInvalidToken(st) && Relogin(deadline)) continue;
    break;
  }
  return st;
}

void Conn::AddWatch(Endable* w) {
  bool end_now;
  {
    std::lock_guard lk(mu_);
    // Checked under the same lock as the insertion, so a watch racing with Close is either in the
    // set when Close walks it or ended here.
    end_now = closed_;
    if (!end_now) watches_.insert(w);
  }
  // Called after the lock is released, unlike in Close.
  if (end_now) w->End();
}

void Conn::RemoveWatch(Endable* w) {
  std::lock_guard lk(mu_);
  watches_.erase(w);
}

void Conn::Close() {
  // End runs under the lock: a watch leaves the set (RemoveWatch) before it
  // is destroyed, so none is ended after it is gone.
  std::lock_guard lk(mu_);
  closed_ = true;
  // End must not call RemoveWatch from here, as that would change the set during the walk.
  for (auto* w : watches_) w->End();
  watches_.clear();
}

bool Conn::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace brimlet::kv
