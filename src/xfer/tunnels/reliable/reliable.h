// The reliability core every tunnel of a session is built on: the shared
// packets (packets.h), the stream counters and gap tracking of the data
// receiver (gaps.h, Reliable), the data sender's resend cache (cache.h),
// the reassembly in id order (assembler.h) and the tunnel base with its
// finalize loops (tunnel.h, ReliableTunnel and TunnelI).
//
// A stream: the data sender numbers its packets from 0 without holes and
// sends control packets at its own interval; the receiver records every
// arrival (Rely), answers each control packet once, acknowledges lost
// ranges once they have been missing for max(RTO, 200 ms), and hands the
// packets to Process in id order; the sender writes the same sealed bytes
// of each reported range again. An end-of-stream packet (kind 21) closes
// the numbering; FinilizeSend and FinilizeReceive end the exchange.
#pragma once

#include "xfer/tunnels/reliable/assembler.h"
#include "xfer/tunnels/reliable/cache.h"
#include "xfer/tunnels/reliable/gaps.h"
#include "xfer/tunnels/reliable/packets.h"
#include "xfer/tunnels/reliable/tunnel.h"
#include "xfer/tunnels/reliable/tunneli.h"
