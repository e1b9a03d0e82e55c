// The handshake of the datagram transport: the signed hello that probes the
// path (hello.h), the sealed transfer request and its answer (request.h),
// the dialer that races hellos against a list of endpoints (dialer.h), and
// the X25519 keys under all of them (xkey.h).
#pragma once

#include "dtls/dialer.h"
#include "dtls/hello.h"
#include "dtls/request.h"
#include "dtls/xkey.h"
