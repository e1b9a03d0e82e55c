// The initiating side of one transfer session: the local checks, the local
// storage back-end, the dial and signed hello towards the remote node, the
// sealed request with the remote side's credential and the session record,
// the answer, and then the session pipeline until the session ends.
//
// The caller runs one Client per run:
//
//   client::Client c({transfer, session, storage, share});
//   auto r = c.Hello();               // blocks for the whole run
//   if (!r.ok()) ...                  // r.error() is also the session's Err
//   if (r.has_value()) ...            // the session's socket (closed by now)
//
// Hello makes the storage back-end from the records, with the queue its
// writers report on; the pipeline gets everything in one typed run. An abort set from outside (the
// session's status leaving running) stops the run; Hello does not set the
// session's final status, only its exit flag.
#pragma once

#include <chrono>
#include <memory>

#include "db/token.h"
#include "db/transfer.h"
#include "hznetwork/socketer.h"
#include "structs/status.h"

namespace brimlet::db {
struct Session;
struct Share;
struct Storage;
}  // namespace brimlet::db

namespace brimlet::client {

// The time limit of the request exchange.
inline constexpr std::chrono::seconds kRequestTimeout{10};

// The remote side's credential: for a download the spec's source token,
// for an upload its destination token; "token is malformed" when it is
// neither Basic nor Bearer.
Result<db::Token> parseRemoteTok(const db::Transfer& t);

// What one run is made for: the transfer, its session (with its AD, or
// one is made), and this side's storage and share.
struct Records {
  std::shared_ptr<db::Transfer> transfer;
  std::shared_ptr<db::Session> session;
  std::shared_ptr<const db::Storage> storage;
  std::shared_ptr<const db::Share> share;
};

class Client {
 public:
  explicit Client(Records records);

  // Runs the initiating side of the session to its end. With a
  // socket dialled: the socket and the pipeline's status (a refusal of the
  // far node reads "request remote: <its text>"); before that: no socket
  // and the failure. Every failure is also stored in the session's Err.
  // Never throws.
  Result<std::shared_ptr<hznetwork::Socketer>> Hello();

 private:
  Records records_;
};

}  // namespace brimlet::client
