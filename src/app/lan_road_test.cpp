// Ann and Bob on the LAN road (lan-only, and hybrid beside a relay), found
// by their beacons on loopback: what Ann changes while Bob is away reaches
// him once he is back, Bob's receipts find Ann where discovery shows her
// and wait until they can, and a LAN peer that just failed costs no more
// waiting before the relay takes over.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/two_peers_testkit.hpp"
#include "store/message_history.hpp"
#include "store/pending_changes.hpp"
#include "store/pending_receipts.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::app {
namespace {

using testing::eventually_under_load;
using testing::Json;
using testing::Peer;
using testing::TwoPeers;
using namespace std::chrono_literals;

// A TCP port that takes connections and never answers, as a node whose
// program hangs; it counts the connections.
class SilentPort {
 public:
  SilentPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 16);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      while (!stopping_) {
        pollfd ready{.fd = listener_, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 20) == 1) {
          held_.push_back(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
          ++accepted_;
        }
      }
    });
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  ~SilentPort() {
    stopping_ = true;
    acceptor_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread acceptor_;
};

class LanRoad : public TwoPeers {
 protected:
  void SetUp() override {
    TwoPeers::SetUp();
    for (Peer* peer : {&ann, &bob}) {
      testing::use_quick_lan(*peer);
    }
  }

  // On one machine only the first node on the discovery port hears beacons:
  // `listener` starts first and discovers `other`.
  void lan_only(Peer& listener, Peer& other) {
    for (Peer* peer : {&listener, &other}) {
      testing::configure_transport(peer->profile, store::TransportMode::LanOnly);
      peer->sync();
    }
    ASSERT_TRUE(eventually_under_load([&] { return listener.state().discovered_lan_endpoint(other.id()).has_value(); }));
  }
  static void set_endpoint(Peer& owner, const Peer& of, const std::string& endpoint) {
    auto vault = owner.state().vault->lock();
    ASSERT_TRUE(store::sql::execute((*vault)->connection(), "UPDATE contacts SET lan_endpoint = ?2 WHERE peer_id = ?1",
                                    of.id(), endpoint));
  }
};

// Bob goes away after two messages; meanwhile Ann edits the first, deletes
// the second, reacts, and writes a third that waits. Bob comes back on a
// new port: his first beacon brings him all of it, once, each change after
// its message.
TEST_F(LanRoad, WhatAnnDidWhileBobWasAwayReachesHimWhenHisBeaconReturns) {
  lan_only(ann, bob);
  const std::string first = send("first")["id"];
  const std::string second = send("second")["id"];
  ASSERT_TRUE(eventually_under_load([&] { return bob.stored_incoming() == 2; }));

  bob.state().stop_client_transports();
  ann.command("edit_dm_message", {{"peerId", bob.id()}, {"msgId", first}, {"newText", "first, edited"}});
  ann.command("delete_dm_message", {{"peerId", bob.id()}, {"msgId", second}});
  ann.command("toggle_dm_reaction", {{"peerId", bob.id()}, {"msgId", first}, {"emoji", "👍"}});
  const Json third = send("third");
  EXPECT_NE(third["delivery_state"], "sent_via_lan");
  ann.command("edit_dm_message", {{"peerId", bob.id()}, {"msgId", third["id"]}, {"newText", "third, edited"}});
  EXPECT_EQ(ann_kept_changes(), 4u);

  bob.sync();
  ASSERT_TRUE(eventually_under_load([&] {
    const auto edited = bob_copy_of(first);
    const auto deleted = bob_copy_of(second);
    const auto waited = bob_copy_of(third["id"]);
    return edited && edited->text == "first, edited" && !edited->reactions.empty() && deleted &&
           deleted->is_deleted && waited && waited->text == "third, edited";
  }));
  EXPECT_TRUE(eventually_under_load([&] { return ann_kept_changes() == 0; }));
  EXPECT_EQ(bob.received_texts().size(), 3u) << "each message once";
  EXPECT_EQ(bob.count_changes_of_kind("delete"), 1u);
  EXPECT_EQ(bob.count_changes_of_kind("reaction"), 1u);
  EXPECT_EQ(ann_state_of(third["id"]), "sent_via_lan");
}

// Bob's contact holds an endpoint of Ann's that no longer answers, while
// discovery shows where she is now; when her node is gone too, his receipt
// waits and goes once her next beacon shows her new endpoint.
TEST_F(LanRoad, ReceiptsGoWhereDiscoveryShowsThePeerAndWaitUntilItCan) {
  lan_only(bob, ann);
  set_endpoint(ann, bob, bob.lan_endpoint());
  const std::string stale = ann.lan_endpoint();
  set_endpoint(bob, ann, "http://127.0.0.1:1");
  const std::string seen = send("seen at once")["id"];
  EXPECT_TRUE(eventually_under_load([&] { return ann_state_of(seen) == "delivered"; })) << ann_state_of(seen);

  // Ann's node goes away (her program restarts); she still reaches Bob.
  ann.state().stop_client_transports();
  const std::string waited = send("while Ann's node restarts")["id"];
  ASSERT_TRUE(eventually_under_load([&] { return bob.stored_incoming() == 2; }));
  ASSERT_TRUE(eventually_under_load([&] { return bob.state().lan_failures->failed_lately(stale); }))
      << "the receipt found no road";
  // Bob stores the message before his answer reaches Ann, who marks it then.
  ASSERT_TRUE(eventually_under_load([&] { return ann_state_of(waited) == "sent_via_lan"; })) << ann_state_of(waited);

  ann.sync();
  EXPECT_TRUE(eventually_under_load([&] { return ann_state_of(waited) == "delivered"; })) << ann_state_of(waited);
  // Bob lets the receipt go only once Ann's node has answered, just after she marks it.
  EXPECT_TRUE(eventually_under_load([&] {
    auto vault = bob.state().vault->lock();
    return store::list_pending_receipts(**vault, 10).value_or(std::vector<store::PendingReceipt>{1}).empty();
  }));
}

// Hybrid: Bob's LAN endpoint takes connections and never answers. The
// first message waits for the LAN client's time-out and goes by the relay;
// the next ones go to the relay at once, without knocking again.
TEST_F(LanRoad, AHybridPeerWhoseLanEndpointJustFailedIsReachedByTheRelayAtOnce) {
  SilentPort silent;
  set_endpoint(ann, bob, silent.url());
  // Ann hears no beacon of Bob's: only the stored endpoint is known.
  bob.state().transport_settings.lan_node.discovery_port = testing::free_udp_port();
  connect_both();
  // One at a time, as a person writes: only the first may spend the LAN's time-out.
  for (std::size_t i = 0; i < 5; ++i) {
    send("message " + std::to_string(i));
    ASSERT_TRUE(eventually_under_load([&] { return bob.stored_incoming() == i + 1; })) << i;
  }
  EXPECT_EQ(silent.accepted(), 1);
}

// Hybrid, with Bob's LAN endpoint taking connections and never answering
// and no beacon of his heard: only the stored endpoint is known.
class SilentLanEndpoint : public LanRoad {
 protected:
  void SetUp() override {
    LanRoad::SetUp();
    set_endpoint(ann, bob, silent.url());
    bob.state().transport_settings.lan_node.discovery_port = testing::free_udp_port();
    connect_both();
  }
  SilentPort silent;
};

// Written in the same instant, the messages wait for the first one's knock
// and then go by the relay without knocking again.
TEST_F(SilentLanEndpoint, MessagesWrittenInTheSameInstantKnockOnce) {
  for (std::size_t i = 0; i < 5; ++i) send("message " + std::to_string(i));
  ASSERT_TRUE(eventually_under_load([&] { return bob.stored_incoming() == 5; }));
  EXPECT_EQ(silent.accepted(), 1);
}

// The invitation knocks; the posts after it go to the relay at once.
TEST_F(SilentLanEndpoint, WorkspacePostsKnockOnceOnAMemberWhoseNodeIsSilent) {
  const Json created = ann.command("create_space", {{"name", "Team"}, {"transportPolicy", "hybrid"}, {"relayUrl", relay_url}});
  const Json where = {{"spaceId", created["space_id"]}, {"channelId", created["channels"][0]["channel_id"]}};
  EXPECT_EQ(ann.command("invite_space_member", {{"spaceId", created["space_id"]}, {"peerId", bob.id()}})["delivered_to"], 1);
  for (std::size_t i = 0; i < 5; ++i) {
    Json post = where;
    post["text"] = "post " + std::to_string(i);
    ann.command("send_space_message", post);
  }
  EXPECT_TRUE(eventually_under_load([&] { return bob.count_events(event::kSpaceMessage) == 5; }));
  EXPECT_TRUE(eventually_under_load([&] {
    const Json posts = ann.command("list_space_messages", where);
    return std::all_of(posts.begin(), posts.end(), [](const Json& m) { return m["transport"] == "relay"; });
  })) << "each went by the relay";
  EXPECT_EQ(silent.accepted(), 1);
}

}  // namespace
}  // namespace quorvane::app
