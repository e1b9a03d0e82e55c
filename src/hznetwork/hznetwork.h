// UDP sockets of the transfer protocol and the round-trip-time estimator
// they carry: see hznetwork/socketer.h and hznetwork/rtt.h.
#pragma once

#include "hznetwork/rtt.h"
#include "hznetwork/socketer.h"
