// The embedded store on its own ports 2379/2380 and clients with the
// built-in endpoints. Runs under a lock: nothing else may hold those ports.
#include <gtest/gtest.h>

#include "kv/embedded.h"
#include "kv/kv.h"
#include "testing/helpers.h"

namespace brimlet::kv {
namespace {

TEST(FixedPortsTest, DefaultListenersAndEndpoints) {
  brimlet::testing::TempDir home;
  EmbeddedSettings s;
  s.home = home.path();
  s.timeout = std::chrono::seconds(20);
  s.on_output = [](std::string_view) {};
  auto out = StartEmbedded(s);
  ASSERT_TRUE(out.ok()) << out.message << ": " << out.error;

  // The knob's default and an empty list (localhost, 2379) reach it.
  for (const auto& endpoints :
       {ConnectionSettings{}.endpoints, std::vector<std::string>{"localhost:2379"}}) {
    ConnectionSettings cs;
    cs.endpoints = endpoints;
    cs.timeout = std::chrono::seconds(5);
    auto c = EtcdClient::Open(cs, nullptr);
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_TRUE((*c)->Put("fixed", endpoints[0]).ok());
    EXPECT_EQ(*(*c)->Get("fixed"), endpoints[0]);
  }
  // Store with an empty endpoint list.
  SetConnectionSettingsSource([] {
    ConnectionSettings cs;
    cs.endpoints.clear();
    return cs;
  });
  auto c = Store();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(*(*c)->Get("fixed"), "localhost:2379");
  (void)PushKV(std::move(*c));
  out.process->Stop();
}

}  // namespace
}  // namespace brimlet::kv
