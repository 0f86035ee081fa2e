// The road of one direct-message envelope between two real profiles on
// loopback: Bob's LAN node, the in-app relay over HTTP and its live
// connection, the transport modes, the ends without a record, and whose
// relay the profile's access token may go to.

#include "app/dm_delivery.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <variant>

#include "app/commands/send_commands.hpp"
#include "app/peers_testkit.hpp"
#include "store/message_rows.hpp"

namespace quorvane::app {
namespace {

using store::TransportMode;
using testing::LoopbackPeers;
using testing::TestProfile;

// Drives dispatch_dm_envelope for Ann and Bob, whose state and run time the fixture holds, and
// checks each send twice: by the outcome it returns and by Ann's outgoing audit records. Arrival
// is checked on Bob's side, in his LAN node's inbox, in his live relay events or in the queue of
// his in-app relay. A second fixture adds a live main connection and calls the AppState senders
// directly. This token is given both to Bob's relay and to Ann's profile, so a refusal by that
// relay shows that the token was not sent.
constexpr std::string_view kRelayToken = "relay-secret";

// A loopback port bound but never listening: connections to it are refused.
class RefusingPort {
 public:
  // The members' initialisers run before this body, so fd_ is already a socket here. The
  // descriptor stays open for the object's lifetime, which keeps the port reserved while a test
  // sends to it.
  RefusingPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // sin_port was left at zero, so the system chose the port; the address must be read back to
    // learn which one.
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~RefusingPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  const std::string& url() const { return url_; }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string url_;
};

// The fixed time makes envelopes built from the same arguments compare equal, so what arrives can
// be checked with ==. Tests that send several pass their own ids to tell them apart.
crypto::WireEnvelope envelope_between(const TestProfile& from, const TestProfile& to, std::string id = "env-1",
                                      std::string payload = "eyJ4IjoxfQ==") {
  return crypto::WireEnvelope{std::move(id), from.peer_id, to.peer_id, 1'700'000'000'000, std::move(payload)};
}

// Transports come newest first, so front() belongs to the latest delivery even when earlier
// records remain. Each call also checks that the records are all outgoing ones.
std::vector<std::string> audit_transports(AppState& state) {
  std::vector<std::string> transports;
  for (const auto& entry : list_audit_newest_first(*state.envelope_audit)) {
    EXPECT_EQ(entry.direction, "outgoing");
    transports.push_back(entry.transport);
  }
  return transports;
}

class DmDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::introduce(ann_, bob_); }

  // Runs the coroutine on the peers' run time and returns its outcome, so a test can look at the
  // audit straight afterwards. The peer id passed is Bob's, whoever the envelope itself names.
  DmDeliveryOutcome deliver(crypto::WireEnvelope envelope) {
    return peers_.runtime.run(dispatch_dm_envelope(*ann_.state, bob_.peer_id, std::move(envelope)));
  }
  DmDeliveryOutcome deliver() { return deliver(envelope_between(ann_, bob_)); }

  // What waits for Bob at his own in-app relay.
  std::uint64_t queued_at_bobs_relay() {
    // A relay that is not running counts as zero too, so an expected zero says something only in a
    // test that has started Bob's relay.
    const auto health = bob_.state->network_status().embedded_relay_health;
    return health ? health->queued_envelopes : 0;
  }

  // Bob connects to the relay with the network library's listener and takes
  // `count` envelopes from it.
  std::vector<crypto::WireEnvelope> bob_collects(const std::string& url, std::size_t count,
                                                 std::optional<std::string> token = std::nullopt) {
    auto events = testing::connect_live_relay(bob_, peers_.executor(), url, std::move(token));
    std::vector<crypto::WireEnvelope> received;
    // Without a connection the result is empty, and the caller's comparison with what was sent
    // fails.
    if (!events) return received;
    EXPECT_TRUE(testing::eventually([&] {
      // Each poll drains whatever is ready and drops the other kinds of event. Envelopes add up in
      // `received` across polls, so two arriving in separate polls still satisfy a count of 2, and
      // a poll that finds more than `count` keeps the extra ones.
      while (auto event = events->try_receive()) {
        if (auto* incoming = std::get_if<net::RelayConnectionEvent::IncomingEnvelope>(&event->value)) {
          received.push_back(incoming->envelope);
        }
      }
      return received.size() >= count;
    }));
    return received;
  }

  void set_contact_endpoint(std::optional<std::string> relay_url, std::optional<std::string> lan_endpoint) {
    testing::add_contact(ann_, bob_, std::move(relay_url), std::move(lan_endpoint));
  }

  // Must stay declared before the two references, which are bound to its elements when the fixture
  // is built.
  LoopbackPeers peers_;
  TestProfile& ann_ = peers_[0];
  TestProfile& bob_ = peers_[1];
};

TEST_F(DmDeliveryTest, NothingToSendEndsAtOnceWithoutARecord) {
  // deliver still names Bob as the peer, so it is the envelope's own addresses that mark it as
  // sent to oneself. It counts as delivered, since nothing has to travel.
  const DmDeliveryOutcome to_self = deliver(envelope_between(ann_, ann_));
  EXPECT_TRUE(to_self.delivered);
  EXPECT_EQ(to_self.transport, "local");
  const DmDeliveryOutcome empty = deliver(envelope_between(ann_, bob_, "env-2", ""));
  EXPECT_TRUE(empty.delivered);
  EXPECT_EQ(empty.transport, "local");

  (*ann_.state->vault->lock())->lock();
  // The transport is "local" as in the cases before, but delivered is false: the message still has
  // to go out once the vault is open. Callers must therefore read both fields.
  const DmDeliveryOutcome locked = deliver();
  EXPECT_FALSE(locked.delivered);
  EXPECT_EQ(locked.transport, "local");
  // Checked once after all three sends, so none of these early ends may write a record.
  EXPECT_TRUE(audit_transports(*ann_.state).empty());
}

TEST_F(DmDeliveryTest, EveryRoadFailingLeavesOneLocalRecord) {
  RefusingPort dead_lan;
  RefusingPort dead_relay;
  // No live connection is opened in this test, so after the refused LAN attempt only the HTTP call
  // remains, and that is refused as well.
  testing::configure_transport(ann_, TransportMode::Hybrid, dead_relay.url());
  set_contact_endpoint(std::nullopt, dead_lan.url());

  const DmDeliveryOutcome outcome = deliver();
  EXPECT_FALSE(outcome.delivered);
  EXPECT_EQ(outcome.transport, "local");
  // Two roads were tried, yet there is one record: a failed attempt adds none of its own, only the
  // final end does.
  EXPECT_EQ(audit_transports(*ann_.state), std::vector<std::string>{"local"});
}

TEST_F(DmDeliveryTest, ADiscoveredPeerIsReachedOverTheLanUnlessTheModeIsServerOnly) {
  // Ann's node listens on the discovery port first, so it hears Bob's beacons.
  auto ann_node = testing::start_loopback_lan_node(ann_, peers_.executor(), peers_.discovery_port);
  auto bob_node = testing::start_loopback_lan_node(bob_, peers_.executor(), peers_.discovery_port);
  ASSERT_TRUE(ann_node && bob_node);
  // Beacons take time to arrive. Sending before Bob is discovered would use the stored endpoint
  // and not test discovery.
  ASSERT_TRUE(testing::eventually([&] {
    auto found = ann_.state->discovered_lan_peers();
    return found && !found->empty();
  }));
  // If the stored endpoint were chosen, the LAN attempt would be refused and the first two cases
  // would end in "local".
  RefusingPort stale;
  set_contact_endpoint(std::nullopt, stale.url());  // the discovered endpoint wins over the stored one

  struct Case {
    TransportMode mode;
    bool delivered;
    std::string transport;
  };
  // The server_only case runs last, with Bob still discovered and reachable, so its "local" comes
  // from the mode and not from a missing endpoint.
  const Case cases[] = {{TransportMode::Hybrid, true, "lan"},
                        {TransportMode::LanOnly, true, "lan"},
                        {TransportMode::ServerOnly, false, "local"}};
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(store::to_text(c.mode)));
    testing::configure_transport(ann_, c.mode);
    const auto envelope = envelope_between(ann_, bob_, "env-" + std::to_string(++sent));
    const DmDeliveryOutcome outcome = deliver(envelope);
    EXPECT_EQ(outcome.delivered, c.delivered);
    EXPECT_EQ(outcome.transport, c.transport);
    // Records pile up over the cases, so only the newest one is compared.
    EXPECT_EQ(audit_transports(*ann_.state).front(), c.delivered ? "lan" : "local");
    if (c.delivered) {
      std::optional<crypto::WireEnvelope> received;
      // try_receive takes the envelope out of the inbox, which leaves it empty for the next case.
      ASSERT_TRUE(testing::eventually([&] { return (received = bob_node->inbox.try_receive()).has_value(); }));
      EXPECT_EQ(*received, envelope);
    }
  }
  // The two LAN envelopes were taken out in the loop, so anything left would be a duplicate or the
  // server_only envelope sent over the LAN.
  EXPECT_FALSE(bob_node->inbox.try_receive().has_value());
}

TEST_F(DmDeliveryTest, AFailedLanAttemptFallsThroughToTheLiveConnection) {
  const std::string relay_url = testing::start_loopback_relay(bob_, peers_.executor());
  testing::configure_transport(ann_, TransportMode::Hybrid, relay_url);
  testing::configure_transport(bob_, TransportMode::Hybrid, relay_url);
  // Bob connects before Ann sends, and his event queue is kept to show that the envelope reaches
  // him over his own connection.
  auto bob_events = testing::connect_live_relay(bob_, peers_.executor(), relay_url);
  ASSERT_TRUE(testing::connect_live_relay(ann_, peers_.executor(), relay_url).has_value());
  ASSERT_TRUE(bob_events.has_value());

  // The connection is no road in lan_only mode, and no LAN endpoint is known.
  testing::configure_transport(ann_, TransportMode::LanOnly, relay_url);
  const DmDeliveryOutcome lan_only = deliver(envelope_between(ann_, bob_, "env-0"));
  EXPECT_FALSE(lan_only.delivered);
  EXPECT_EQ(lan_only.transport, "local");
  testing::configure_transport(ann_, TransportMode::Hybrid, relay_url);
  // The lan_only send left one "local" record. Removing it lets the check below expect exactly one
  // record for the next send.
  ann_.state->envelope_audit->lock().value()->clear();

  RefusingPort dead_lan;
  set_contact_endpoint(std::nullopt, dead_lan.url());

  const auto envelope = envelope_between(ann_, bob_);
  const DmDeliveryOutcome outcome = deliver(envelope);
  EXPECT_TRUE(outcome.delivered);
  EXPECT_EQ(outcome.transport, "relay");
  // The audit names the live connection "relay-ws" and the HTTP call "relay", while the outcome
  // says "relay" for both. Only the audit shows here which of the two roads was used.
  EXPECT_EQ(audit_transports(*ann_.state), std::vector<std::string>{"relay-ws"});

  std::optional<crypto::WireEnvelope> received;
  ASSERT_TRUE(testing::eventually([&] {
    auto event = bob_events->try_receive();
    // One event is taken per poll, and there may be none. Other events, such as the connection
    // coming up, are dropped until the envelope appears; `event` has to outlive the pointer into
    // it.
    if (auto* incoming = event ? std::get_if<net::RelayConnectionEvent::IncomingEnvelope>(&event->value) : nullptr) {
      received = incoming->envelope;
    }
    return received.has_value();
  }));
  EXPECT_EQ(*received, envelope);

}

TEST_F(DmDeliveryTest, WithoutALiveConnectionTheProfilesRelayTakesItOverHttpWithTheProfilesToken) {
  const std::string relay_url = testing::start_loopback_relay(bob_, peers_.executor(), std::string(kRelayToken));
  // The added slash checks that a profile URL ending in one still leads to a working request.
  testing::configure_transport(ann_, TransportMode::ServerOnly, relay_url + "/", std::string(kRelayToken));
  **ann_.state->relay_status->lock() = RelayStatus{.state = "disconnected", .error = std::nullopt};

  const auto envelope = envelope_between(ann_, bob_);
  const DmDeliveryOutcome outcome = deliver(envelope);
  EXPECT_TRUE(outcome.delivered);
  EXPECT_EQ(outcome.transport, "relay");
  EXPECT_EQ(audit_transports(*ann_.state), std::vector<std::string>{"relay"});
  // Bob has no connection yet, so the relay has to hold the envelope until he collects it on the
  // next line.
  EXPECT_EQ(queued_at_bobs_relay(), 1u);
  EXPECT_EQ(bob_collects(relay_url, 1, std::string(kRelayToken)), std::vector{envelope});
}

// What the live connection takes is followed until the relay answers it;
// without a live connection nothing is left followed once HTTP took it.
TEST_F(DmDeliveryTest, ALiveHandOverIsFollowedUntilAnsweredAndNothingIsFollowedWithoutOne) {
  const std::string relay_url = testing::start_loopback_relay(bob_, peers_.executor());
  testing::configure_transport(ann_, TransportMode::ServerOnly, relay_url);
  const auto deliver_followed = [&](std::string id) {
    // The id is copied into the handover before it is moved into the envelope below, so both carry
    // the same one and the relay's answer can be matched to the message.
    LiveHandover handover{.what = RelayHandover{.peer_id = bob_.peer_id, .message_id = id, .change = std::nullopt}};
    return peers_.runtime.run(dispatch_dm_envelope(*ann_.state, bob_.peer_id,
                                                   envelope_between(ann_, bob_, std::move(id)), std::move(handover)));
  };

  const DmDeliveryOutcome by_http = deliver_followed("env-1");
  EXPECT_TRUE(by_http.delivered);
  EXPECT_FALSE(by_http.handed_to_live_connection);
  // The HTTP call brings the relay's answer with it, so a handover left here would wait for an
  // answer that never comes.
  EXPECT_EQ(ann_.state->relay_handovers->size(), 0u);

  ASSERT_TRUE(testing::connect_live_relay(ann_, peers_.executor(), relay_url).has_value());
  const DmDeliveryOutcome live = deliver_followed("env-2");
  EXPECT_TRUE(live.delivered);
  EXPECT_TRUE(live.handed_to_live_connection);
  // delivered is already true although the relay's answer is still to come, so the in-flight entry
  // is what tells a handed-over message from a confirmed one.
  EXPECT_TRUE(ann_.state->relay_handovers->message_in_flight("env-2"));
  // One envelope came by HTTP and one by the live connection; Bob never connects, so both stay
  // queued.
  EXPECT_TRUE(testing::eventually([&] { return queued_at_bobs_relay() == 2; }));
}

TEST_F(DmDeliveryTest, WithoutAProfileRelayTheContactsRelayIsUsed) {
  const std::string relay_url = testing::start_loopback_relay(bob_, peers_.executor());
  set_contact_endpoint(relay_url, std::nullopt);
  std::vector<crypto::WireEnvelope> sent;
  // A URL made only of blanks must count as no profile relay. If it were taken as a real one, the
  // contact's relay would not be chosen and the send would fail.
  for (const std::string profile_url : {"", "  \t "}) {
    testing::configure_transport(ann_, TransportMode::Hybrid, profile_url);
    // The id uses the size before the push, which gives env-0 and then env-1.
    sent.push_back(envelope_between(ann_, bob_, "env-" + std::to_string(sent.size())));
    const DmDeliveryOutcome outcome = deliver(sent.back());
    EXPECT_TRUE(outcome.delivered) << "profile URL '" << profile_url << "'";
    EXPECT_EQ(outcome.transport, "relay");
  }
  // Comparing whole vectors also checks that the relay hands the envelopes over in the order they
  // were sent.
  EXPECT_EQ(bob_collects(relay_url, 2), sent);
}

// The profile's token belongs to the profile's relay. A contact's relay that
// happens to accept the same token must not be handed it, on either road:
// the delivery of any envelope, and the plain text command's own.
TEST_F(DmDeliveryTest, TheProfilesTokenNeverGoesToAContactsRelay) {
  // This relay would accept the profile's token, so a leaked token would turn the refusals
  // expected below into deliveries.
  const std::string relay_url = testing::start_loopback_relay(bob_, peers_.executor(), std::string(kRelayToken));
  testing::configure_transport(ann_, TransportMode::Hybrid, "", std::string(kRelayToken));
  set_contact_endpoint(relay_url, std::nullopt);

  const DmDeliveryOutcome outcome = deliver();
  EXPECT_FALSE(outcome.delivered);
  EXPECT_EQ(outcome.transport, "local");

  const commands::CommandContext context{.state = *ann_.state, .events = nullptr, .executor = peers_.executor()};
  const auto answer = peers_.runtime.run(
      commands::send_message(context, commands::SendMessage::Args{.peer_id = bob_.peer_id, .text = "hello"}));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The roads are tried beside the answer; the contact's relay, asked
  // without the token, refuses, and the message keeps waiting.
  const std::string id = (*answer)["id"];
  // One record comes from the deliver call above, the other from the command. The second is
  // written after the command has answered, so it must be waited for.
  EXPECT_TRUE(testing::eventually([&] {
    return audit_transports(*ann_.state) == std::vector<std::string>{"local", "local"};
  }));
  {
    // The inner scope releases the vault lock as soon as the row has been checked.
    auto vault = ann_.state->vault->lock();
    auto row = store::find_live_outgoing_message(**vault, bob_.peer_id, id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->message.delivery_state, store::DeliveryState::EncryptedLocal);
  }
  EXPECT_EQ(queued_at_bobs_relay(), 0u);
}

// Starts each test with Ann's main relay connection up, so that a test can then change the
// recorded status or the URL alone and see what the senders go by.
class LiveHandOverTest : public DmDeliveryTest {
 protected:
  void SetUp() override {
    // The base set-up introduces Ann and Bob to each other and has to run first. A failed ASSERT
    // further down keeps the test body from running.
    DmDeliveryTest::SetUp();
    relay_url_ = testing::start_loopback_relay(bob_, peers_.executor());
    // The leading blank makes the configured URL differ from the plain one, so matching has to
    // tidy both sides and not just the argument.
    testing::configure_transport(ann_, TransportMode::Hybrid, " " + relay_url_);
    ASSERT_TRUE(testing::connect_live_relay(ann_, peers_.executor(), relay_url_).has_value());
  }
  // Replaces only the recorded status; the open connection is not touched. A send refused after
  // this was refused because of the status.
  void set_status(std::string state) { **ann_.state->relay_status->lock() = RelayStatus{.state = std::move(state), .error = std::nullopt}; }

  std::string relay_url_;
};

TEST_F(LiveHandOverTest, TheProfilesRelayInAnySpellingUsesTheMainConnection) {
  EXPECT_TRUE(ann_.state->send_ws_for_url(relay_url_ + "//", envelope_between(ann_, bob_)));
  EXPECT_TRUE(ann_.state->send_ws_for_url(" " + relay_url_, envelope_between(ann_, bob_, "env-2")));
  // No connection belongs to this address, and the envelope must not slip onto the main one
  // instead; the count of 2 below confirms that.
  EXPECT_FALSE(ann_.state->send_ws_for_url("http://127.0.0.1:9", envelope_between(ann_, bob_, "env-3")));
  EXPECT_TRUE(testing::eventually([&] { return queued_at_bobs_relay() == 2; }));

  set_status("error");
  EXPECT_FALSE(ann_.state->send_ws_for_url(relay_url_, envelope_between(ann_, bob_, "env-4")));
}

TEST_F(LiveHandOverTest, AWorkspaceServersOwnConnectionAnswersForItsUrl) {
  // The list holds pointers, so growing it moves those and not the profiles, and ann_ and bob_
  // stay valid.
  testing::TestProfile& cy = *peers_.profiles.emplace_back(testing::make_profile("Cy"));
  const std::string workspace_url = testing::start_loopback_relay(cy, peers_.executor());
  auto [tx, rx] = make_unbounded_queue<net::RelayConnectionEvent>();
  auto handle = net::spawn_relay_ws_listener(peers_.executor(), workspace_url, std::nullopt, ann_.identity(), std::move(tx));
  ASSERT_TRUE(handle.has_value());
  SpaceServerConnection server{std::move(*handle)};
  // Taken before the server is moved into the map. The flag is shared, so storing to it later
  // changes what the entry in the map reports.
  const auto connected = server.connected;
  (*ann_.state->relay_ws_by_url->lock())->emplace(workspace_url, std::move(server));

  set_status("disconnected");  // the main relay's status is not consulted for a workspace server's connection
  EXPECT_FALSE(ann_.state->send_ws_for_url(workspace_url, envelope_between(ann_, bob_, "env-0")));  // not up yet
  // The listener connects in the background, and its Connected event is the sign that the socket
  // is ready to take an envelope.
  ASSERT_TRUE(testing::eventually([&rx] {
    auto event = rx.try_receive();
    return event && std::holds_alternative<net::RelayConnectionEvent::Connected>(event->value);
  }));
  connected->store(true);  // as the connection's loop does on that event
  EXPECT_TRUE(ann_.state->send_ws_for_url(workspace_url + "/", envelope_between(ann_, bob_)));
  // This sender uses the main relay's connection, whose status is "disconnected". Its refusal
  // shows that the send just before went over the workspace server's own connection.
  EXPECT_FALSE(ann_.state->send_live_ws_envelope(envelope_between(ann_, bob_, "env-2")));
}

TEST_F(LiveHandOverTest, TypingTravelsOnlyWhileTheMainRelayIsConnected) {
  EXPECT_TRUE(ann_.state->send_typing_ws(bob_.peer_id, true));
  // The connection from the set-up is still open, so each refusal comes from the recorded state
  // alone.
  for (const char* state : {"connecting", "error", "disconnected"}) {
    set_status(state);
    EXPECT_FALSE(ann_.state->send_typing_ws(bob_.peer_id, false)) << state;
  }
}

}  // namespace
}  // namespace quorvane::app
