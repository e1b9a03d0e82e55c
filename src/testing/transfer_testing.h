// Test-only: transfers and sessions over the shared test etcd, and reads
// of what the store holds for one domain.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <string_view>

#include "testing/listing_testenv.h"
#include "db/session.h"
#include "db/transfer.h"
#include "db/transfer_keys.h"
#include "structs/encoding.h"
#include "structs/uid.h"

namespace brimlet {
// Readable failures of status comparisons.
inline void PrintTo(const Status& s, std::ostream* os) { *os << s.code << " \"" << s.error << "\""; }
}  // namespace brimlet

namespace brimlet::db::xfertest {

using testenv::Client;
using testenv::SharedEtcd;

// A domain no other test uses, so tests may share one store.
inline std::string FreshDomain() {
  SharedEtcd();
  return "do." + structs::NewUID().String();
}

// An initiator's upload of share s1 by user u1, for whatever store the
// test has.
inline Transfer UploadTransfer(std::string domain, std::string id, int64_t parallel) {
  Transfer t;
  t.ID = std::move(id);
  t.Domain = std::move(domain);
  t.Createdby = "u1";
  t.Lastupdatedby = "u1";
  t.Initiator = true;
  t.Createdat = structs::Time::Now();
  t.Spec->Action = TransferAction::kUpload;
  t.Spec->Source.Share = "s1";
  t.Spec->Dest.Share = "s2";
  t.Spec->Parallel = parallel;
  return t;
}

// The same, over the shared test store.
inline Transfer MakeTransfer(std::string domain, std::string id, int64_t parallel) {
  SharedEtcd();
  return UploadTransfer(std::move(domain), std::move(id), parallel);
}

// Every key of the store that holds a segment of the domain (standard or
// URL-safe Base64), with its value.
inline std::map<std::string, std::string> KeysOfDomain(std::string_view domain) {
  Client c;
  auto r = c->GetPrefixFrom("korvel/", "korvel", false, 0);
  EXPECT_TRUE(r.ok()) << r.error();
  std::map<std::string, std::string> out;
  if (!r.ok()) return out;
  const std::string std_seg = "/" + structs::Base64StdEncode(domain) + "/";
  const std::string url_seg = "/" + structs::Base64URLEncode(domain) + "/";
  for (const auto& e : r->iter.entries()) {
    if (e.key.find(std_seg) != std::string::npos || e.key.find(url_seg) != std::string::npos) {
      out.emplace(e.key, e.value);
    }
  }
  return out;
}

// The audit events of the domain for one resource and method.
inline int Events(std::string_view domain, std::string_view resource, std::string_view method) {
  int n = 0;
  const std::string part = "/" + std::string(resource) + "/" + std::string(method) + "/";
  for (const auto& [k, v] : KeysOfDomain(domain)) {
    if (k.rfind("korvel/evt/", 0) == 0 && k.find(part) != std::string::npos) ++n;
  }
  return n;
}

inline bool Stored(const std::string& key) {
  Client c;
  auto v = c->Get(key);
  EXPECT_TRUE(v.ok()) << v.error();
  return v.ok() && !v->empty();
}

inline std::string Value(const std::string& key) {
  Client c;
  auto v = c->Get(key);
  EXPECT_TRUE(v.ok()) << v.error();
  return v.ok() ? *v : std::string();
}

// The queued session i of a posted transfer, as a session watcher takes it.
inline Session StoredSession(const Transfer& t, int64_t i) {
  Session keys;
  keys.Domain = t.Domain;
  keys.TransferID = t.ID;
  keys.ID = SessionID(t.ID, i, t.Spec->Parallel);
  auto s = GetSessionFromRequestBody(Value(metaKey(keys)));
  EXPECT_TRUE(s.ok()) << s.error();
  if (!s.ok()) return keys;
  // Sessions share their transfer's spec in a running process.
  s->Spec = t.Spec;
  return std::move(*s);
}

}  // namespace brimlet::db::xfertest
