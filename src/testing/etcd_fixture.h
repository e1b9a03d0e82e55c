// A real etcd for tests: one member or several, on free loopback ports,
// each with its own data folder, all removed when the fixture goes.
//
//   auto etcd = testing::EtcdCluster::Start();
//   ASSERT_TRUE(etcd.ok()) << etcd.error();
//   auto c = kv::EtcdClient::Open((*etcd)->Settings(), nullptr);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "kv/embedded.h"
#include "kv/kv.h"
#include "structs/status.h"
#include "testing/helpers.h"

namespace brimlet::testing {

struct EtcdOptions {
  int members = 1;
  // The address every member listens on and advertises: a test whose
  // clients sit in network namespaces starts the cluster inside one of
  // them, on its link address.
  std::string host = "127.0.0.1";
  std::vector<std::string> extra_args;  // added to every member's flags
  // Server TLS on the client listener (files as made by TestPKI).
  std::string cert_file, key_file, ca_file;
  bool client_cert_auth = false;
  std::chrono::seconds start_timeout{30};
  // The first member's client port; 0: a free one.
  int client_port = 0;
};

class EtcdCluster {
 public:
  static Result<std::unique_ptr<EtcdCluster>> Start(EtcdOptions o = {});
  ~EtcdCluster();

  size_t size() const { return members_.size(); }
  std::string ClientURL(size_t i = 0) const;
  std::vector<std::string> ClientURLs() const;
  int ClientPort(size_t i = 0) const { return members_[i].client_port; }
  const std::string& DataDir(size_t i = 0) const { return members_[i].data_dir; }
  // Client settings for every member's URL with a short time-out.
  kv::ConnectionSettings Settings(std::chrono::nanoseconds timeout = std::chrono::seconds(5)) const;

  // SIGKILL, SIGTERM, or a start again on the same data and ports.
  void Kill(size_t i);
  void Stop(size_t i);
  Status Restart(size_t i);
  // SIGSTOP and SIGCONT: a paused member keeps its connections but answers
  // nothing and falls behind the others until it is resumed.
  void Pause(size_t i);
  void Resume(size_t i);
  bool Running(size_t i) const;
  // The member's process id, 0 when it is not running (a benchmark reads
  // the store's CPU time from it).
  pid_t Pid(size_t i = 0) const;

  // etcdctl against the first member; the output comes back in *out.
  Status Etcdctl(const std::vector<std::string>& args, std::string* out = nullptr,
                 const std::string& user = "") const;
  // Adds the user "root" with the password and the root role, and switches
  // authentication on.
  Status EnableAuth(const std::string& root_password);

 private:
  struct Member {
    std::string name;
    int client_port = 0;
    int peer_port = 0;
    std::string data_dir;
    std::vector<std::string> args;
    std::unique_ptr<kv::EtcdProcess> process;
  };
  EtcdCluster() = default;
  Status StartMembers();
  Status SpawnMember(Member& m);

  EtcdOptions opts_;
  std::unique_ptr<TempDir> dir_;
  std::vector<Member> members_;
};

}  // namespace brimlet::testing
