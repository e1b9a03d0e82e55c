// The main data tunnel of a session (tunnel 16) with its two companions:
// MainTunnel carries every path's attributes and content from the sending
// side to the receiving side and the control traffic that paces it; the
// Sender walks the reloader's chain and writes the sealed packets of ready
// blocks within each tick's byte budget, rewriting lost ranges from the
// same bytes; the Rexer dispatches opened datagrams to the session's
// tunnels by their first byte and sends the receiving side's periodic
// acknowledgements.
//
// Sending side:
//   auto mt = prime::MainTunnel::New(run, reloader, nullptr, conn);
//       // the run's session, speedo and knobs; a sending run
//   auto rx = prime::Rexer::New(run, conn, mt->get());  // its requester and key
//   (*rx)->ReadWork();                 // acknowledgements, control answers
//   SendResult r = (*mt)->Send();      // until the peer processed the end
//
// Receiving side:
//   auto mt = prime::MainTunnel::New(run, nullptr, rebuilder, conn);
//   auto rx = prime::Rexer::New(run, conn, mt->get());
//   auto out = (*rx)->Work(opened);    // batches from the decrypter
//   (*mt)->DepositWork(out, free);     // assembler, rebuilder; buffers back
//
// Stages meet through bounded queues and the block chain; counters shared
// between tasks are atomics.
#pragma once

#include "xfer/tunnels/prime/main_tunnel.h"
#include "xfer/tunnels/prime/rexer.h"
#include "xfer/tunnels/prime/sender.h"
