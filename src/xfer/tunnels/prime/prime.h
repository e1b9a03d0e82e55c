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
//   auto mt = prime::MainTunnel::New(ctx, reloader, nullptr, conn);
//       // "session", "speedo", "recvside" false
//   auto rx = prime::Rexer::New(ctx, conn, mt->get());  // "requester", "xprivSession"
//   (*rx)->ReadWork();                 // acknowledgements, control answers
//   SendResult r = (*mt)->Send();      // until the peer processed the end
//
// Receiving side:
//   auto mt = prime::MainTunnel::New(ctx, nullptr, rebuilder, conn);
//   auto rx = prime::Rexer::New(ctx, conn, mt->get());
//   auto out = (*rx)->Work(opened);    // batches from the decrypter
//   (*mt)->DepositWork(out, free);     // assembler, rebuilder; buffers back
//
// Stages meet through bounded queues and the block chain; counters shared
// between tasks are atomics.
#pragma once

#include "xfer/tunnels/prime/main_tunnel.h"
#include "xfer/tunnels/prime/rexer.h"
#include "xfer/tunnels/prime/sender.h"
