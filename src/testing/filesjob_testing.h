// Test-only: files jobs on the shared test store.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "db/event.h"
#include "db/filesjob.h"
#include "testing/listing_testenv.h"
#include "structs/encoding.h"

namespace brimlet::db::jobtest {

// Every family a files job or an election writes, emptied so that tests
// that sweep a whole family see only their own records.
inline void Wipe() {
  testenv::Client c;
  for (std::string_view p : {"korvel/jobm", "korvel/jobmidx", "korvel/job", "korvel/jobsr",
                             "korvel/clu/alp", "korvel/evt"}) {
    auto r = c->Delete(p);
    EXPECT_TRUE(r.ok()) << r.error();
  }
}

inline FilesJob Make(std::string_view id, std::string_view domain = "d",
                     FilesJobAction action = FilesJobAction::kDelete) {
  FilesJob j;
  j.ID = std::string(id);
  j.Domain = std::string(domain);
  j.Createdby = "u";
  j.Lastupdatedby = "u";
  j.Spec.Action = action;
  j.Spec.Share = "sh";
  j.Spec.Storage = "st";
  j.Spec.Token = SecretToken("Basic dTpw");
  return j;
}

inline std::string Get(std::string_view key) {
  testenv::Client c;
  auto v = c->Get(key);
  EXPECT_TRUE(v.ok()) << v.error();
  return v.ok() ? *v : std::string();
}

inline bool Exists(std::string_view key) {
  testenv::Client c;
  auto v = c->GetVersion(key);
  EXPECT_TRUE(v.ok()) << v.error();
  return v.ok() && v->mod_revision != 0;
}

inline int64_t Count(std::string_view folder) {
  testenv::Client c;
  auto n = c->Count(folder);
  EXPECT_TRUE(n.ok()) << n.error();
  return n.ok() ? *n : -1;
}

// The stored job under its record key.
inline FilesJob Stored(const FilesJob& j) {
  auto f = FilesJob::FromJSON(Get(j.Key()));
  EXPECT_TRUE(f.ok()) << f.error();
  return f.ok() ? std::move(*f) : FilesJob{};
}

// Writes a finished job as its transactions would have left it: record,
// indexes, completed entry and token.
inline void StoreCompleted(FilesJob j) {
  if (j.Status == TransferStatus::kInvalid) j.Status = TransferStatus::kCompleted;
  const std::string json = j.ToJSON();
  testenv::Client c;
  auto w = c->PutMany({{j.Key(), json},
                       {j.UserIndexKey(), json},
                       {j.StorageIndexKey(), json},
                       {j.CompletedKey(), json},
                       j.jobSecretPair()});
  ASSERT_TRUE(w.ok()) << w.error();
}

// The keys of every kind a job may have, with its search results.
inline std::vector<std::string> AllKeys(const FilesJob& j) {
  return {j.Key(),          j.UserIndexKey(),      j.StorageIndexKey(), j.UserQueueKey(),
          j.StorageQueueKey(), j.UserRunningKey(), j.StorageRunningKey(), j.CompletedKey(),
          j.SecretKey()};
}

// Audit events stored for a domain.
inline int64_t Events(std::string_view domain) {
  return Count(EventListPrefix(domain, "", "", ""));
}

}  // namespace brimlet::db::jobtest
