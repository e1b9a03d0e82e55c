// Code about to wait (for the network, the records store, another thread)
// says so first. A thread that serves other work between its own steps,
// such as a web server's I/O thread running a request handler in place,
// sets a hook that hands that work to another thread; anywhere else the
// call does nothing.
//
//   structs::WillBlock();
//   auto reply = stub->Call(...);
#pragma once

namespace brimlet::structs {

// The hook of the calling thread; null where nothing is to be handed on.
inline thread_local void (*tl_will_block)() = nullptr;

inline void WillBlock() {
  if (tl_will_block) tl_will_block();
}

}  // namespace brimlet::structs
