// The dialer: a transfer's `remote_address` list turned into "ip:port"
// endpoints, and a hello raced against them; the first that succeeds gives
// the session its socket.
//
//   dtls::Dialer d(session, spec.RemoteAddress);
//   auto r = d.Dial(log, node_cert, xpriv_session, 0, 10s);
//   if (!r.hello) return Status::Err(Join(r.errors, ","));
//   auto conn = r.hello->Conn;                       // now with an RTT estimator
//
// List syntax: entries separated by ","; each a host name, an address
// (IPv6 in brackets when a port follows) or a CIDR prefix, with an optional
// ":port" or ":start/count" run; the default port is 55001. One list
// expands to at most 1024 endpoints, raced from a pool of at most 64
// threads (the rest start as racers finish).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "certificate/certificate.h"
#include "dtls/hello.h"
#include "dtls/xkey.h"
#include "logger/logger.h"
#include "structs/status.h"

namespace brimlet::db {
struct Session;
}

namespace brimlet::dtls {

inline constexpr int kDefaultPort = 55001;
inline constexpr size_t kMaxEndpoints = 1024;
inline constexpr size_t kMaxRacers = 64;

class Dialer {
 public:
  struct Address {
    std::string name;   // the entry's host text as written
    std::string iport;  // "ip:port"
  };
  struct Result {
    std::unique_ptr<Hello> hello;     // the winner, or none
    std::vector<std::string> errors;  // why, in the order they came
  };

  // Every hello checks its answer against `trust`.
  Dialer(std::shared_ptr<db::Session> sess, std::string ra, Trust trust = {});

  // The endpoints of the list, or the resolution error.
  brimlet::Result<std::vector<Address>> Resolve();
  Result Dial(const logger::Logger& log,
              std::shared_ptr<const certificate::Certificate> cert, XKey xpriv,
              uint32_t version, std::chrono::steady_clock::duration limit,
              std::stop_token stop = {});

  const std::vector<Address>& addresses() const { return addresses_; }

 private:
  std::shared_ptr<db::Session> sess_;
  std::string ra_;
  Trust trust_;
  std::vector<Address> addresses_;
};

// The ports of a port text: "" is 55001; "start/count" a run ("/3" starts
// at 55001); any other text one port, unchanged. "invalid port".
brimlet::Result<std::vector<std::string>> ExpandPorts(std::string_view text);
// The addresses of a CIDR prefix from the one written to the end of the
// range, the last one left out when there are two or more; at most `max`.
brimlet::Result<std::vector<std::string>> ExpandIPs(std::string_view cidr, size_t max);

}  // namespace brimlet::dtls
