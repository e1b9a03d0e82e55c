// The served side of one transfer request. The UDP listener hands each
// accepted request, on a socket of its own connected to the peer, to a
// fresh Server: it joins a request sent in fragments, reads the credential
// and the session record, authenticates and authorises the credential
// against this node's records, records the served session, opens the
// storage, checks the share and the features the spec asks for, answers
// the peer with a fresh session key, runs the session pipeline and keeps
// the session's progress in the store every second until it completes.
//
//   listener::Server udp(config::Process(), [] { return server::New(); });
//   udp.Listen();
//
// Every refusal of a request that opened is answered to the peer with a
// status code and the error text, which also becomes the session's error
// once the session record has been read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "db/token.h"
#include "dtls/request.h"
#include "dtls/xkey.h"
#include "hznetwork/socketer.h"
#include "interfaces/interfaces.h"
#include "structs/status.h"

namespace brimlet::db {
struct Session;  // db/session.h
}

namespace brimlet::xfer::server {

// A request in more fragments than this is refused: joining it would
// hold more than a request needs (a spec with some thousand paths).
inline constexpr uint32_t kMaxFragments = 4096;

// The credential and the session record of a request payload, with the
// served side's fields set: Localhost (only when the peer is this very
// node: its own server id, reached at a local address; or a node of this
// cluster whose own transfer record this store holds), a fresh
// accounting record, this node's server id as machine id. 400 with
// "invalid request format", "invalid format" or the decoder's text.
struct Parsed {
  db::Token Token;
  std::shared_ptr<db::Session> Session;
};
Result<Parsed> parsePayload(std::string_view payload, const hznetwork::UDPAddr& peer,
                            const hznetwork::UDPAddr& local);

// Whether a peer at `peer` that calls itself `machine_id` is this node:
// the id is this node's server id and the address one of this host's
// (loopback, or the local address of the connected socket `local`).
bool PeerIsThisNode(std::string_view machine_id, const hznetwork::UDPAddr& peer,
                    const hznetwork::UDPAddr& local);

class Server : public interfaces::ServeI {
 public:
  Server() = default;
  // Serves one request to its end and closes the socket. The error of the
  // served run (a refusal, a failed run, a failed completion); the peer
  // has been told the same.
  Status Serve(int64_t i, std::shared_ptr<hznetwork::Socketer> conn, const dtls::XKey& xpriv,
               std::span<const uint8_t> dgram) override;

  // The last answer sent: its state and error.
  const db::ResponseToken& responseToken() const { return responseToken_; }

 private:
  struct Run;
  Status serve(Run& run);
  Status serveSteps(Run& run);
  Status multiClientMsgs(Run& run);
  // Answers the peer with the state and error and records the error on the
  // session (or the process logger without one). Returns the error.
  Status echo(Run& run, std::string_view message, int64_t state, std::string error);
  // The completion in the store; its failure, also answered to the peer.
  Status finalStep(Run& run);

  dtls::XKey xpriv_;
  std::unique_ptr<dtls::Requester> owned_;
  std::shared_ptr<dtls::Requester> requester_;
  db::ResponseToken responseToken_;
};

// A new, empty Server: the constructor the listener keeps for "1.1.0".
std::unique_ptr<interfaces::ServeI> New();

}  // namespace brimlet::xfer::server
