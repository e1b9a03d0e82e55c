// What the S3 back-end's tests share: a bucket on the project's test
// server with a storage root and a share, and patterned contents.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/listing_testenv.h"
#include "db/share.h"
#include "db/storage.h"
#include "testing/s3_server.h"

namespace brimlet::xfer::s3::testenv {

inline std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + (i * 7 + i / 13) % 61);
  return s;
}

// One bucket "bkt" with the storage root "data" and the share "share".
struct Bucket {
  std::unique_ptr<testing::S3Server> srv;
  std::shared_ptr<db::Storage> storage = std::make_shared<db::Storage>();
  std::shared_ptr<db::Share> share = std::make_shared<db::Share>();

  explicit Bucket(testing::S3ServerOptions o = {}) {
    auto s = testing::S3Server::Start(std::move(o));
    EXPECT_TRUE(s.ok()) << s.error();
    srv = std::move(*s);
    srv->CreateBucket("bkt");
    srv->PutObject("bkt", "data/", "");
    srv->PutObject("bkt", "data/share/", "");
    Records(srv->Endpoint(), testing::kS3TestKey, testing::kS3TestSecret);
  }
  // The bucket "bkt" of another store (its markers made by the caller).
  Bucket(const std::string& endpoint, const std::string& key, const std::string& secret) {
    Records(endpoint, key, secret);
  }
  void Records(const std::string& endpoint, const std::string& key, const std::string& secret) {
    db::testenv::SharedEtcd();
    storage->ID = "sto";
    storage->Domain = "dom";
    storage->StoreType = settings::StorageTypeEnum::S3;
    db::S3Storage p;
    p.Endpoint = endpoint;
    p.Bucket = "bkt";
    p.Path = "data";
    p.AccessKey = key;
    p.AccessKeySecret = db::SecretToken(secret);
    storage->Store = p;
    share->ID = "sh";
    share->Path = "share";
  }
  std::string Object(const std::string& key) const {
    auto o = srv->GetObject("bkt", key);
    return o ? o->data : std::string("<none>");
  }
};

}  // namespace brimlet::xfer::s3::testenv
