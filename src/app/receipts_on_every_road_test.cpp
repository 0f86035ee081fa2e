// Every connection a direct message can arrive by answers it with a
// receipt. Bob's workspace is on his relay under another address than his
// main road (the relay's own port, while the main road goes through a
// proxy), so two of his connections reach the one relay. He is away while
// Ann writes; when he is back the workspace's connection takes her messages
// first and his main road comes up late: every message still reads
// delivered at Ann.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/cutting_proxy_testkit.hpp"
#include "app/two_peers_testkit.hpp"
#include "store/space/space_lifecycle.hpp"

namespace quorvane::app {
namespace {

using testing::eventually_under_load;
using testing::TwoPeers;

class WorkspaceConnectionReceipts : public TwoPeers {
 protected:
  void SetUp() override {
    TwoPeers::SetUp();
    main_road_.emplace(static_cast<std::uint16_t>(std::stoi(relay_url.substr(relay_url.rfind(':') + 1))));
    testing::configure_transport(ann.profile, store::TransportMode::ServerOnly, relay_url);
    testing::configure_transport(bob.profile, store::TransportMode::ServerOnly,
                                 "http://127.0.0.1:" + std::to_string(main_road_->port()));
    auto vault = bob.state().vault->lock();
    store::space::NewSpace request{.name = "Team", .first_channel_name = "general",
                                   .transport_policy = store::space::SpaceTransportPolicy::CustomServer,
                                   .relay_url = relay_url, .relay_token = std::nullopt};
    ASSERT_TRUE(store::space::create_space(**vault, request).has_value());
  }

  bool workspace_connected() {
    auto map = bob.state().relay_ws_by_url->lock();
    auto found = (*map)->find(relay_url);
    return found != (*map)->end() && found->second.connected->load();
  }

  std::optional<testing::CuttingProxy> main_road_;
};

TEST_F(WorkspaceConnectionReceipts, MessagesTakenBeforeTheMainRoadComesUpAllReadDeliveredAtTheSender) {
  ann.sync();
  ASSERT_TRUE(eventually_under_load([&] { return ann.relay_connected(); }));
  constexpr std::size_t kMessages = 5;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMessages; ++i) ids.push_back(send("while Bob is away " + std::to_string(i))["id"]);
  ASSERT_TRUE(eventually_under_load([&] { return pending_for(bob) == kMessages; })) << pending_for(bob);

  main_road_->set_down(true);
  bob.sync();
  ASSERT_TRUE(eventually_under_load([&] { return workspace_connected() && bob.stored_incoming() == kMessages; }))
      << bob.stored_incoming();
  EXPECT_FALSE(bob.relay_connected());
  EXPECT_TRUE(eventually_under_load([&] { return pending_for(bob) == 0; })) << "the workspace's connection took them";

  main_road_->set_down(false);
  ASSERT_TRUE(eventually_under_load([&] { return bob.relay_connected(); }));
  const auto delivered = [&] {
    return std::ranges::all_of(ids, [&](const std::string& id) { return ann_state_of(id) == "delivered"; });
  };
  EXPECT_TRUE(eventually_under_load(delivered)) << ann_state_of(ids.front());
  EXPECT_EQ(bob.stored_incoming(), kMessages);
}

}  // namespace
}  // namespace quorvane::app
