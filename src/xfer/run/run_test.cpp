#include "xfer/run/run.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"

namespace brimlet::xfer::run {
namespace {

// The handshake's trust gathers the CA texts of storage, share and spec in
// that order, leaving out a layer the session lacks or that names none, and
// the two switches come from the spec alone.
TEST(ResolveKnobs, TrustTakesEveryLayersCAInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> storage_ca, share_ca, spec_ca;
    bool spec_switches;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no records, no spec", std::nullopt, std::nullopt, std::nullopt, false, {}},
      {"every layer", "st", "sh", "sp", true, {"st", "sh", "sp"}},
      {"share only", std::nullopt, "sh", std::nullopt, false, {"sh"}},
      {"spec only", std::nullopt, std::nullopt, "sp", true, {"sp"}},
  };
  for (const Case& c : cases) {
    db::Session s;
    auto bundle = [](const std::string& ca) {
      settings::TransferSettings t;
      t.TransferSpecSettings.emplace().TransferCA = ca;
      return t;
    };
    if (c.storage_ca || c.share_ca) {
      auto st = std::make_shared<db::Storage>();
      auto sh = std::make_shared<db::Share>();
      if (c.storage_ca) st->Settings.Transfer = bundle(*c.storage_ca);
      if (c.share_ca) sh->Settings.Transfer = bundle(*c.share_ca);
      s.Storage = st;
      s.Share = sh;
    }
    if (c.spec_ca) {
      s.Spec = std::make_shared<db::Spec>();
      s.Spec->TransferSpecSettings.TransferCA = *c.spec_ca;
      s.Spec->TransferSpecSettings.TransferInsecureServer = c.spec_switches;
      s.Spec->TransferSpecSettings.TransferVerifyHostname = c.spec_switches;
    }
    const Knobs k = ResolveKnobs(s);
    EXPECT_EQ(k.Trust.CAs, c.want) << c.name;
    EXPECT_EQ(k.Trust.InsecureServer, c.spec_switches) << c.name;
    EXPECT_EQ(k.Trust.VerifyHostname, c.spec_switches) << c.name;
  }
}

}  // namespace
}  // namespace brimlet::xfer::run
