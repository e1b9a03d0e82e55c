// Two network namespaces joined by a veth pair, for tests that need two
// hosts with addresses of their own (and a link MTU of their choosing).
// Sockets made by a function run with RunIn stay in that namespace, and
// may then be used from any thread. Needs root; Make fails (the caller
// skips) where namespaces cannot be made.
//
//   auto ns = testing::NetnsPair::Make(1500);
//   if (!ns.ok()) GTEST_SKIP() << ns.error();
//   auto sock = (*ns)->RunIn(0, [&] { return Socketer::Listen((*ns)->ip(0) + ":0"); });
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "structs/status.h"

namespace brimlet::testing {

class NetnsPair {
 public:
  static Result<std::unique_ptr<NetnsPair>> Make(int mtu);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // The address of side 0 or 1 on the veth link.
  const std::string& ip(int side) const { return ip_[side]; }
  const std::string& name(int side) const { return name_[side]; }

  // Runs f on a thread of its own inside the namespace of `side`.
  template <class F>
  auto RunIn(int side, F&& f) -> decltype(f()) {
    using R = decltype(f());
    std::optional<R> out;
    std::thread t([&] {
      Enter(side);
      out.emplace(f());
    });
    t.join();
    return std::move(*out);
  }

 private:
  NetnsPair() = default;
  void Enter(int side) const;
  std::string name_[2];
  std::string ip_[2];
};

}  // namespace brimlet::testing
