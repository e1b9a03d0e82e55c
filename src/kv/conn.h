// The connection under a client: the gRPC channel, the stubs, the login
// token and the watches riding on it. Internal to the kv component.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "etcd/rpc.grpc.pb.h"
#include "kv/kv.h"

namespace brimlet::kv {

struct TLSConfig {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  size_t trusted = 0;        // certificates in the trust set
  bool system_roots = false;  // the trust set is the system's roots
  bool verify = true;         // false: the store's certificate is not checked
  bool client_cert = false;   // a client key pair is presented
};

// TLS that does not check the server's certificate, presenting the given
// client key pair (PEM) when both are set.
std::shared_ptr<grpc::ChannelCredentials> NoVerifyCredentials(const std::string& cert_pem,
                                                              const std::string& key_pem);

// The cause text of a failed call, in the words the store's clients use
// for deadlines and cancellation.
std::string CauseText(const grpc::Status& s);
// "db : <cause>" as a failed Status.
inline Status DBError(std::string_view cause) {
  return Status{500, PathError("db", "", cause)};
}
inline Status DBError(const grpc::Status& s) { return DBError(CauseText(s)); }

// The channel target for the endpoints: one endpoint by name, several as a
// resolved address list. `authority` is host:port of the first endpoint.
struct DialTarget {
  std::string target;
  std::string authority;
  bool several = false;
};
Result<DialTarget> MakeDialTarget(const std::vector<std::string>& endpoints);

// Something on the connection that Close must end (a watch).
class Endable {
 public:
  virtual ~Endable() = default;
  virtual void End() = 0;
};

class Conn {
 public:
  static Result<std::shared_ptr<Conn>> Open(const ConnectionSettings& s,
                                            std::shared_ptr<const TLSConfig> tls);

  // One unary call: a fresh ClientContext with the deadline (the earlier of
  // now + timeout and the base deadline), the login token, cancellation by
  // the base stop token; an expired login is renewed once and the call run
  // again.
  grpc::Status Unary(const Context& base,
                     const std::function<grpc::Status(grpc::ClientContext*)>& call);
  // Adds the login token to a context (watches use it).
  void Prepare(grpc::ClientContext* ctx) const;
  // Logs in again; true when it worked.
  bool Relogin(std::chrono::steady_clock::time_point deadline);
  static bool IsInvalidToken(const grpc::Status& s);

  void AddWatch(Endable* w);
  void RemoveWatch(Endable* w);
  // Ends every watch; later watches end at once.
  void Close();
  bool closed() const;

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch;
  std::unique_ptr<etcdserverpb::Auth::Stub> auth;
  std::chrono::nanoseconds timeout{};

 private:
  grpc::Status Login(std::chrono::steady_clock::time_point deadline);

  std::string username_;
  std::string password_;
  mutable std::mutex mu_;
  std::string token_;
  std::set<Endable*> watches_;
  bool closed_ = false;
};

}  // namespace brimlet::kv
