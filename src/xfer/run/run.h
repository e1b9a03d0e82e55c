// The state of one session run, typed: what every stage of the pipeline is
// handed when it is made, in place of looking objects up by name.
//
//   auto r = std::make_shared<run::Run>();
//   r->session = sess;                  // with its accounting record
//   r->conn = conn;                     // the session's socket, sealed
//   r->backend = backend;               // this side's storage
//   r->speedo = speedo;  r->requester = requester;  r->key = xpriv_session;
//   r->reports = reports;               // the queue the back-end's writers fill
//   r->remote_side = true;              // on the served side
//   r->knobs = run::ResolveKnobs(*sess);
//   auto p = transfer::Transfer::New(r);
//
// Who writes what, and when: the side that starts the run (the initiator
// or the served side) fills every member before the pipeline is made; the
// pipeline sets `recv_side` and `remover` before it makes the first stage
// that reads them. From then on the stages only read the members, so a
// Run needs no lock. What changes while the run goes on lives behind the
// pointers (the session's live state, the socket, the speedo), each with
// its own rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "dtls/hello.h"
#include "dtls/xkey.h"
#include "xfer/storage/storage.h"

namespace brimlet::db {
struct Session;
}
namespace brimlet::hznetwork {
class Socketer;
}
namespace brimlet::dtls {
class Requester;
}
namespace brimlet::xfer::speedo {
class Speedo;
}

namespace brimlet::xfer::run {

// The knobs the stages act on, resolved once when the run begins, over the
// settings of the session's storage and share (and its spec where a knob
// takes that layer too).
struct Knobs {
  // SocketTimeout over storage and share: silence after which a tunnel
  // gives up, and the stall watchdog's floor.
  std::chrono::nanoseconds SocketTimeout{std::chrono::seconds(90)};
  // NumberofFinders over storage and share, at least 1; 1 for a session
  // without both.
  int64_t NumberofFinders = 1;
  // The sender's lag thresholds, over storage, share and spec.
  double EqualRADeltaRatioThreshold = 0;
  double EqualWRDeltaRatioThreshold = 0;
  // How the initiator judges the listener's certificate: the TransferCA
  // texts of storage, share and spec, and the spec's two switches.
  dtls::Trust Trust;
};

// The knobs of a session whose Storage, Share and Spec are set as the run
// begins (a missing one is a missing layer).
Knobs ResolveKnobs(const db::Session& s);

struct Run {
  // The session: its record and the run's live state.
  std::shared_ptr<db::Session> session;
  // The session's socket, with the session key once agreed.
  std::shared_ptr<hznetwork::Socketer> conn;
  // This side's storage back-end.
  std::shared_ptr<storage::StorageI> backend;
  std::shared_ptr<speedo::Speedo> speedo;
  // Answers a peer whose request this side must hear again (the served
  // side), or sends this side's request (the initiator).
  std::shared_ptr<dtls::Requester> requester;
  // This side's key of the session agreement.
  dtls::XKey key;
  // The per-file reports the back-end's writers put; the receiving side's
  // report tunnel sends them.
  std::shared_ptr<storage::ReportQueue> reports;
  // The list the remove-after worker of a sending side takes its work from
  // (the worker itself); set by the pipeline, nullptr without
  // remove-after.
  std::shared_ptr<structs::AListI<storage::ReportPtr>> remover;
  // The served side of the session.
  bool remote_side = false;
  // The side that receives the data; set by the pipeline.
  bool recv_side = false;
  Knobs knobs;
};

}  // namespace brimlet::xfer::run
