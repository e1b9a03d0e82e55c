// Test-only: the directory-record tests run against the one etcd of the
// test process (listing_testenv.h), wiped before every test, with a client
// of their own for looking at the raw keys.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "testing/listing_testenv.h"
#include "db/password.h"
#include "db/storage.h"
#include "db/user.h"
#include "kv/kv.h"
#include "testing/etcd_fixture.h"

namespace brimlet::db::storetest {

// Stores a user that logs in with the password (salt "salt-" and the id),
// made by "tester".
inline Status PostTestUser(const std::string& id, const std::string& domain, UserRole role,
                           std::string_view password) {
  User u;
  u.ID = id;
  u.Domain = domain;
  u.Role = role;
  u.Salt = SecretToken("salt-" + id);
  u.Password = SecretToken(Passwordify(password, u.Salt.Value()));
  u.Createdby = "tester";
  u.Lastupdatedby = "tester";
  return PostUser(u);
}

// Stores a local storage of the domain over the folder, made by `by`.
inline Status PostTestLocalStorage(const std::string& id, const std::string& domain,
                                   const std::string& folder, const std::string& by) {
  Storage st;
  st.ID = id;
  st.Domain = domain;
  st.StoreType = settings::StorageTypeEnum::Block;
  LocalStorage local;
  local.Path = folder;
  st.Store = local;
  st.Createdby = st.Lastupdatedby = by;
  return PostStorage(st);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process has one store: the client pool is process-wide.
    etcd_ = &testenv::SharedEtcd();
    auto c = kv::EtcdClient::Open(etcd_->Settings(), nullptr);
    ASSERT_TRUE(c.ok()) << c.error();
    raw_ = std::move(*c);
    auto d = raw_->Delete("korvel");
    ASSERT_TRUE(d.ok()) << d.error();
  }
  void TearDown() override {
    if (raw_) (void)raw_->Close();
  }

  // The value under exactly this key, "" when absent.
  std::string Value(std::string_view key) {
    auto v = raw_->Get(key);
    EXPECT_TRUE(v.ok()) << v.error();
    return v.ok() ? *v : "";
  }
  bool Has(std::string_view key) {
    auto v = raw_->GetVersion(key);
    EXPECT_TRUE(v.ok()) << v.error();
    return v.ok() && v->mod_revision != 0;
  }
  // The revision of the last write of the key (0: absent).
  int64_t Revision(std::string_view key) {
    auto v = raw_->GetVersion(key);
    EXPECT_TRUE(v.ok()) << v.error();
    return v.ok() ? v->mod_revision : 0;
  }
  // The number of keys below the folder.
  int64_t Count(std::string_view folder) {
    auto n = raw_->Count(folder);
    EXPECT_TRUE(n.ok()) << n.error();
    return n.ok() ? *n : -1;
  }
  // The keys and values below the folder, in key order.
  std::vector<kv::KVEntry> Entries(std::string_view folder) {
    auto p = raw_->GetPrefix(folder, 0);
    EXPECT_TRUE(p.ok()) << p.error();
    return p.ok() ? p->iter.entries() : std::vector<kv::KVEntry>{};
  }

  brimlet::testing::EtcdCluster* etcd_ = nullptr;
  std::unique_ptr<kv::KVI> raw_;
};

}  // namespace brimlet::db::storetest
