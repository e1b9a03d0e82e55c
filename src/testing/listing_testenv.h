// Test-only: one real etcd for every test of this process that pages or
// writes records, with the client pool pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kv/kv.h"
#include "testing/etcd_fixture.h"

namespace brimlet::db::testenv {

inline testing::EtcdCluster& SharedEtcd() {
  static std::unique_ptr<testing::EtcdCluster> cluster = [] {
    auto c = testing::EtcdCluster::Start();
    if (!c.ok()) {
      std::fprintf(stderr, "etcd for tests: %s\n", c.error().c_str());
      std::abort();
    }
    kv::ConnectionSettings s = (*c)->Settings();
    kv::SetConnectionSettingsSource([s] { return s; });
    return std::move(*c);
  }();
  return *cluster;
}

// A pooled client for a test's own reads and writes.
class Client {
 public:
  Client() {
    SharedEtcd();
    auto c = kv::Store();
    if (!c.ok()) {
      ADD_FAILURE() << c.error();
      return;
    }
    c_ = std::move(*c);
  }
  ~Client() { (void)kv::PushKV(std::move(c_)); }
  kv::KVI* operator->() { return c_.get(); }

 private:
  std::unique_ptr<kv::KVI> c_;
};

// The stored entries under prefix + "/" in creation order.
inline std::vector<kv::KVEntry> ByRevision(std::string_view prefix, bool ascending = true) {
  Client c;
  auto r = c->GetPrefixWithSort(0, ascending, prefix, false, 0);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r->iter.entries() : std::vector<kv::KVEntry>{};
}

}  // namespace brimlet::db::testenv
