// The contact commands through the dispatcher: two real profiles add each
// other from invite links, by peer id through the real in-app relay and
// from a real LAN node on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "app/commands/command_testkit.hpp"
#include "app/commands/contact_commands.hpp"
#include "app/peers_testkit.hpp"
#include "common/unbounded_queue.hpp"
#include "net/http_server.hpp"
#include "net/lan_node.hpp"
#include "net/request_signing.hpp"

namespace quorvane::app {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::Profile;

// The store's refusal of one's own bundle. The invite, relay and LAN tests all expect this same
// text, since the three commands end in the same store call.
constexpr std::string_view kOwnBundle =
    "crypto error: invalid or unsupported invite bundle: cannot add own identity as contact";
constexpr std::string_view kOtherPeersBundle = "crypto error: peer identifier does not match public identity keys";

// Copies the identity out while the vault is locked. The profile must be created and unlocked: the
// results are dereferenced without a check.
crypto::IdentityKeyPair identity_of(Profile& profile) {
  auto vault = profile.state().vault->lock();
  return (*(*vault)->require_unlocked())->identity;
}

// The guard lives until the return, so the bundle is built under the vault lock; a failed build
// throws from value() and fails the test.
crypto::PreKeyBundle bundle_of(Profile& profile) {
  auto vault = profile.state().vault->lock();
  return (*vault)->build_public_bundle(true).value();
}

// One datagram to 127.0.0.1:`port`, as a beacon arrives.
void send_datagram(std::uint16_t port, const std::string& bytes) {
  // A failed ASSERT leaves only this function, not the test that called it; the caller then
  // notices that the beacon was never heard.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Gives each test two fresh profiles, Alice and Bob, plus the means to run LAN nodes on loopback
// and to send beacons by hand. A test usually starts its nodes, reads their HTTP ports, installs
// them, waits in announce_until_heard and only then runs the command, because the command judges
// the endpoint by the beacons heard so far.
class ContactCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_.create("Alice");
    bob_.create("Bob");
  }

  // A LAN node serving the profile's bundle on 127.0.0.1, hearing beacons
  // on `discovery_port` and sending its own only there.
  net::LanP2pHandle start_lan_node(Profile& profile, std::uint16_t discovery_port) {
    auto [tx, rx] = make_unbounded_queue<crypto::WireEnvelope>();
    // The receiving end is kept in the fixture, so the node's queue still has a reader after this
    // function returns.
    inboxes_.push_back(std::move(rx));
    net::LanNodeOptions options;
    options.discovery_port = discovery_port;
    options.beacon_destinations = {"127.0.0.1"};
    options.beacon_period = 50ms;
    // Port 0 lets the system choose a free port; tests read the real one from the returned
    // handle's http_port.
    options.http_bind_address = "127.0.0.1:0";
    auto vault = profile.state().vault;
    auto node = net::start_lan_p2p_node(
        runtime_.executor(), identity_of(profile), "node",
        [vault]() -> std::optional<crypto::PreKeyBundle> {
          auto held = vault->lock();
          // A vault that can't be locked gives no bundle rather than an error, and so does a
          // failed build below.
          if (!held) return std::nullopt;
          auto bundle = (*held)->build_public_bundle(true);
          return bundle ? std::optional(std::move(*bundle)) : std::nullopt;
        },
        std::move(tx), options);
    EXPECT_TRUE(node.has_value());
    return std::move(*node);
  }

  // The node becomes the profile's running LAN node.
  static void install(Profile& profile, net::LanP2pHandle node) {
    // The handle is moved in, so a test that needs http_port afterwards must copy it before this
    // call.
    profile.state().lan_node.lock().value()->emplace(std::move(node));
  }

  // `identity` beacons from 127.0.0.1 with `http_port` to `discovery_port`
  // until `listener` lists it at that endpoint.
  static bool announce_until_heard(Profile& listener, std::uint16_t discovery_port,
                                   const crypto::IdentityKeyPair& identity, std::uint16_t http_port) {
    const std::string endpoint = fmt::format("http://127.0.0.1:{}", http_port);
    // A fresh beacon is signed and sent on each try: a datagram may get lost or arrive before the
    // node listens, and a beacon with an old time would not be listed. The result is false when
    // the listener never lists the endpoint, so callers assert on it.
    return testing::eventually([&] {
      send_datagram(discovery_port, json::to_compact(net::build_signed_lan_beacon(identity, "beacon", http_port,
                                                                                  system_clock().now_ms())));
      return listener.state().discovered_lan_endpoint(identity.peer_id()) == endpoint;
    });
  }

  // The refusal expected when the profile's bundle comes from somewhere other than the announced
  // endpoint.
  static std::string elsewhere_than(Profile& profile, std::string_view announced) {
    return fmt::format(fmt::runtime(commands::kLanPeerAnnouncedElsewhere), profile.peer_id(), announced);
  }

  // Declared first and so destroyed last: the profiles, which may hold running nodes, and the
  // inboxes go before the runtime those nodes run on.
  testing::TestRuntime runtime_{2};
  std::vector<UnboundedReceiver<crypto::WireEnvelope>> inboxes_;
  Profile alice_;
  Profile bob_;
};

TEST_F(ContactCommands, InviteLinksAddAndRefresh) {
  const Json bob = bob_.value("get_profile");
  const Json added = alice_.value("add_contact_by_invite", Json{{"inviteUri", bob["invite_uri"]}});
  EXPECT_EQ(added["peer_id"], bob["peer_id"]);
  EXPECT_EQ(added["display_name"], "Bob");
  EXPECT_EQ(added["verification_status"], "unverified");
  EXPECT_EQ(added["relay_url"], nullptr);  // Bob's relay is on loopback: never advertised
  EXPECT_EQ(added["lan_endpoint"], nullptr);
  EXPECT_EQ(alice_.last_log(), fmt::format("Verified invite bundle added for {}", bob["peer_id"].get<std::string>()));

  // The same keys again keep the trust already given.
  alice_.value("set_contact_verified", Json{{"peerId", bob["peer_id"]}, {"verified", true}});
  EXPECT_EQ(alice_.value("add_contact_by_invite", Json{{"inviteUri", bob["invite_uri"]}})["verification_status"],
            "verified");
  // Two adds of the same peer leave one row, since the upsert is keyed by the peer id.
  EXPECT_EQ(alice_.value("list_contacts").size(), 1u);

  // From here on come the refusals: one's own link, a link with a foreign prefix, and one with the
  // right prefix but an undecodable body. For the last only the start of the text is checked, as
  // the rest depends on the decoder.
  const std::string own = alice_.value("get_profile")["invite_uri"].get<std::string>();
  EXPECT_EQ(alice_.error("add_contact_by_invite", Json{{"inviteUri", own}}), kOwnBundle);
  EXPECT_EQ(alice_.error("add_contact_by_invite", R"({"inviteUri":"https://example/invite/abc"})"),
            "invalid or unsupported invite bundle: missing quorvane://invite/ prefix");
  EXPECT_TRUE(alice_.error("add_contact_by_invite", R"({"inviteUri":"quorvane://invite/%%%"})")
                  .starts_with("invalid or unsupported invite bundle: "));
  // Still only Bob: none of the refused links left a row behind.
  EXPECT_EQ(alice_.value("list_contacts").size(), 1u);

  // The link used next is valid, so parsing succeeds and the error can only come from the locked
  // vault.
  EXPECT_EQ(*alice_.run("lock_vault"), "null");
  EXPECT_EQ(alice_.error("add_contact_by_invite", Json{{"inviteUri", bob["invite_uri"]}}),
            "vault is locked; unlock with your passphrase first");
  EXPECT_EQ(alice_.error("open_self_notes"), "vault is locked; unlock with your passphrase first");
}

TEST_F(ContactCommands, FlagsRenameAndDelete) {
  EXPECT_EQ(*alice_.run("list_contacts"), "[]");
  const std::string bob = bob_.peer_id();
  alice_.value("add_contact_by_invite", Json{{"inviteUri", bob_.value("get_profile")["invite_uri"]}});

  // One flag command with its argument, the field it should change in the returned contact, and
  // the record it should log. An empty log means the number of records must stay the same.
  struct Case {
    const char* command;
    const char* key;
    bool value;
    const char* field;
    Json expected;
    std::string log;  // empty: no record
  };
  const Case cases[] = {
      {"set_contact_verified", "verified", true, "verification_status", "verified",
       fmt::format("Safety number verification for {} set to true", bob)},
      {"set_contact_verified", "verified", false, "verification_status", "unverified",
       fmt::format("Safety number verification for {} set to false", bob)},
      {"set_contact_muted", "muted", true, "is_muted", true, ""},
      {"set_contact_pinned", "pinned", true, "is_pinned", true, ""},
      {"set_contact_blocked", "blocked", true, "is_blocked", true, "Contact blocked locally"},
      {"set_contact_blocked", "blocked", false, "is_blocked", false, "Contact unblocked locally"},
      {"set_contact_pinned", "pinned", false, "is_pinned", false, ""},
  };
  // The cases run in order on one contact, so those that switch a flag off start from the state an
  // earlier case set.
  for (const Case& c : cases) {
    const std::size_t records = alice_.log_messages().size();
    const Json contact = alice_.value(c.command, Json{{"peerId", bob}, {c.key, c.value}});
    EXPECT_EQ(contact[c.field], c.expected) << c.command << " " << c.value;
    // With a log text the count grows by exactly one, say from 5 to 6; without one it stays at 5.
    // This also catches a command that starts logging unasked.
    EXPECT_EQ(alice_.log_messages().size(), records + (c.log.empty() ? 0 : 1)) << c.command;
    if (!c.log.empty()) {
      EXPECT_EQ(alice_.last_log(), c.log);
    }
    // The same command for an unknown peer must fail with the peer id in the text rather than
    // create a contact.
    EXPECT_EQ(alice_.error(c.command, Json{{"peerId", "quor_nobody"}, {c.key, c.value}}),
              "contact quor_nobody not found");
  }

  // Surrounding blanks are cut before the name is stored.
  EXPECT_EQ(alice_.value("rename_contact", Json{{"peerId", bob}, {"displayName", "  Bobby  "}})["display_name"],
            "Bobby");
  // 64 characters is the longest name accepted. The loop below tries just past both ends of the
  // range: 65 characters, and three blanks, which leave 0 after trimming.
  EXPECT_EQ(alice_.value("rename_contact", Json{{"peerId", bob}, {"displayName", std::string(64, 'b')}})
                ["display_name"],
            std::string(64, 'b'));
  for (const std::string& name : {std::string(65, 'b'), std::string("   ")}) {
    EXPECT_EQ(alice_.error("rename_contact", Json{{"peerId", bob}, {"displayName", name}}),
              "invalid workspace operation: Contact name must be 1..64 characters");
  }

  // A failed deletion must not log that history was deleted, so the count is compared around it.
  const std::size_t records = alice_.log_messages().size();
  EXPECT_EQ(alice_.error("delete_contact", R"({"peerId":"quor_nobody"})"), "contact quor_nobody not found");
  EXPECT_EQ(alice_.log_messages().size(), records);
  EXPECT_EQ(*alice_.run("delete_contact", Json{{"peerId", bob}}.dump()), "null");
  EXPECT_EQ(alice_.last_log(), fmt::format("Deleted contact and local history for {}", bob));
  EXPECT_EQ(*alice_.run("list_contacts"), "[]");
}

TEST_F(ContactCommands, NoteToSelfIsOneVerifiedContactThatCannotBeBlocked) {
  const Json first = alice_.value("open_self_notes");
  EXPECT_EQ(first["peer_id"], alice_.peer_id());
  EXPECT_EQ(first["is_self_notes"], true);
  EXPECT_EQ(first["verification_status"], "verified");
  // Opening the notes again returns the very same contact, field for field, instead of making a
  // second one.
  EXPECT_EQ(alice_.value("open_self_notes"), first);

  const std::size_t records = alice_.log_messages().size();
  EXPECT_EQ(alice_.error("set_contact_blocked", Json{{"peerId", first["peer_id"]}, {"blocked", true}}),
            "invalid workspace operation: Cannot block local Note to Self");
  EXPECT_EQ(alice_.log_messages().size(), records);
  // Only blocking is refused. Unblocking the notes changes nothing and succeeds.
  EXPECT_EQ(alice_.value("set_contact_blocked", Json{{"peerId", first["peer_id"]}, {"blocked", false}})["is_blocked"],
            false);
}

TEST_F(ContactCommands, TwoProfilesAddEachOtherByPeerIdThroughTheRelay) {
  // Alice hosts the relay and uses it herself; port 0 lets the system choose, and the real address
  // comes back in the answer for Bob's settings.
  const std::string url = alice_.value("start_embedded_relay", R"({"port":0,"connectSelf":true})")["embedded_relay_url"];
  bob_.value("update_settings", Json{{"relayUrl", url}});
  // Both profiles do this before either one fetches: the relay answers 404 for a peer it has no
  // bundle of, as the made-up id further down shows.
  alice_.value("replenish_prekeys");
  bob_.value("replenish_prekeys");
  const std::string alice = alice_.peer_id();
  const std::string bob = bob_.peer_id();

  // The blanks around the id check that the command trims it before asking the relay and before
  // comparing the answer.
  const Json added = alice_.value("add_contact_by_peer_id", Json{{"peerId", "  " + bob + " "}});
  EXPECT_EQ(added["peer_id"], bob);
  EXPECT_EQ(added["display_name"], "Bob");
  EXPECT_EQ(added["relay_url"], nullptr);  // a loopback relay is never advertised
  EXPECT_EQ(alice_.last_log(), fmt::format("Fetched & verified PreKeyBundle from Zero-Knowledge Server for {}", bob));
  EXPECT_EQ(bob_.value("add_contact_by_peer_id", Json{{"peerId", alice}})["peer_id"], alice);

  // The command does not compare the id with one's own; the refusal has the same text as for one's
  // own invite link.
  EXPECT_EQ(alice_.error("add_contact_by_peer_id", Json{{"peerId", alice}}), kOwnBundle);
  EXPECT_EQ(alice_.error("add_contact_by_peer_id", R"({"peerId":"quor_000000000000000000000000"})"),
            "relay rejected request (404): peer bundle not found");
  EXPECT_EQ(alice_.value("list_contacts").size(), 1u);

  // Carol has no relay address, so she is refused before any connection is tried, although Bob's
  // id is valid and known to the relay.
  Profile carol;
  carol.create("Carol", Json{{"transportMode", "lan_only"}});
  EXPECT_EQ(carol.error("add_contact_by_peer_id", Json{{"peerId", bob}}), commands::kNoContactRelay);
}

// A small HTTP server plays the relay and answers with Bob's genuine bundle whatever peer id is
// asked for, so only the comparison of ids can tell that the answer is wrong.
TEST_F(ContactCommands, ARelayAnsweringAnotherPeersBundleIsRefused) {
  const std::string bob_bundle = json::to_compact(bundle_of(bob_));
  net::HttpRouter router;
  // The client gets a health answer as well, so the command gets past connecting and reaches the
  // bundle request.
  router.get("/health", [](net::HttpRequest&) {
    return net::HttpResponse::json(200, json::to_compact(net::RelayHealthResponse{}));
  });
  router.get("/v1/bundles/{peer_id}", [bob_bundle](net::HttpRequest&) {
    return net::HttpResponse::json(200, bob_bundle);
  });
  auto listener = net::HttpListener::bind(runtime_.executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  const std::string url = fmt::format("http://127.0.0.1:{}", listener->port());
  const auto server = net::HttpServerControl::serve(std::move(*listener), std::move(router));
  alice_.value("update_settings", Json{{"relayUrl", url}});

  // A freshly made identity: its id is well formed, but it is not the one in the served bundle.
  const std::string carol = crypto::IdentityKeyPair::generate().peer_id();
  EXPECT_EQ(alice_.error("add_contact_by_peer_id", Json{{"peerId", carol}}), kOtherPeersBundle);
  EXPECT_EQ(*alice_.run("list_contacts"), "[]");
  // The same server and bundle are accepted when Bob is the one asked for, so the refusal above
  // was due to the id alone.
  EXPECT_EQ(alice_.value("add_contact_by_peer_id", Json{{"peerId", bob_.peer_id()}})["peer_id"], bob_.peer_id());
  server.stop();
}

TEST_F(ContactCommands, TwoProfilesAddEachOtherFromTheLan) {
  // Each node has its own discovery port and sends its beacons only there, so the two never hear
  // each other by themselves; the test delivers the beacons that make them known.
  const std::uint16_t alice_port = testing::free_udp_port();
  const std::uint16_t bob_port = testing::free_udp_port();
  auto alice_node = start_lan_node(alice_, alice_port);
  auto bob_node = start_lan_node(bob_, bob_port);
  // The ports are copied out before the handles are moved into the profiles.
  const std::uint16_t alice_http = alice_node.http_port;
  const std::uint16_t bob_http = bob_node.http_port;
  // Blanks and a trailing slash must neither stop the fetch nor make the endpoint look different
  // from the announced one.
  const std::string bob_endpoint = fmt::format(" http://127.0.0.1:{}/ ", bob_http);
  const std::string alice_endpoint = fmt::format("http://127.0.0.1:{}", alice_http);
  install(alice_, std::move(alice_node));
  install(bob_, std::move(bob_node));
  ASSERT_TRUE(announce_until_heard(alice_, alice_port, identity_of(bob_), bob_http));
  ASSERT_TRUE(announce_until_heard(bob_, bob_port, identity_of(alice_), alice_http));

  const Json added = alice_.value("add_contact_from_lan", Json{{"endpointUrl", bob_endpoint}});
  EXPECT_EQ(added["peer_id"], bob_.peer_id());
  // The endpoint is kept exactly as typed, blanks and slash included.
  EXPECT_EQ(added["lan_endpoint"], bob_endpoint);
  EXPECT_EQ(alice_.last_log(), fmt::format("Verified direct LAN P2P bundle for {}", bob_.peer_id()));
  EXPECT_EQ(bob_.value("add_contact_from_lan", Json{{"endpointUrl", alice_endpoint}})["lan_endpoint"],
            alice_endpoint);

  // One's own bundle gets the store's answer, whatever the beacons say about the endpoint.
  EXPECT_EQ(alice_.error("add_contact_from_lan", Json{{"endpointUrl", alice_endpoint}}), kOwnBundle);
  // The fetch itself fails here; only the prefix is checked, since the rest of the text depends on
  // the system.
  EXPECT_TRUE(alice_.error("add_contact_from_lan", R"({"endpointUrl":"http://127.0.0.1:1"})").starts_with("http error: "));
  EXPECT_EQ(alice_.value("list_contacts").size(), 1u);
}

TEST_F(ContactCommands, ATypedEndpointIsTakenWhenNoBeaconContradictsIt) {
  const std::uint16_t discovery_port = testing::free_udp_port();
  // Bob's node beacons to a port of its own that Alice never listens on, so she hears of him only
  // through what the test sends.
  const auto bob_node = start_lan_node(bob_, testing::free_udp_port());
  const std::string bob_endpoint = fmt::format("http://127.0.0.1:{}", bob_node.http_port);

  // Without a LAN node of one's own (broadcasts dropped, say) the endpoint
  // the user typed is taken.
  EXPECT_EQ(alice_.value("add_contact_from_lan", Json{{"endpointUrl", bob_endpoint}})["lan_endpoint"], bob_endpoint);
  // Bob is removed so that the second half adds him anew instead of refreshing a row that already
  // has the endpoint.
  EXPECT_EQ(*alice_.run("delete_contact", Json{{"peerId", bob_.peer_id()}}.dump()), "null");

  // Bob's beacons are not fresh by Alice's clock, so she never lists him:
  // nothing contradicts the endpoint.
  install(alice_, start_lan_node(alice_, discovery_port));
  const auto bob = identity_of(bob_);
  for (int i = 0; i < 3; ++i) {
    // Signed by Bob and correct but for its time, which lies 60,000 ms, one minute, in the past.
    send_datagram(discovery_port,
                  json::to_compact(net::build_signed_lan_beacon(bob, "beacon", bob_node.http_port,
                                                                system_clock().now_ms() - 60'000)));
  }
  // Beacons are handled in order: once a later one is heard, Bob's were judged.
  ASSERT_TRUE(announce_until_heard(alice_, discovery_port, crypto::IdentityKeyPair::generate(), 1));
  // Checks the premise of the next step: Alice's node is running and listing peers, yet Bob is not
  // among them.
  EXPECT_FALSE(alice_.state().discovered_lan_endpoint(bob_.peer_id()).has_value());
  EXPECT_EQ(alice_.value("add_contact_from_lan", Json{{"endpointUrl", bob_endpoint + "/"}})["lan_endpoint"],
            bob_endpoint + "/");
  EXPECT_EQ(alice_.last_log(), fmt::format("Verified direct LAN P2P bundle for {}", bob_.peer_id()));
}

TEST_F(ContactCommands, ABundleIsRefusedWhereItsPeersOwnBeaconSaysItIsNot) {
  const std::uint16_t discovery_port = testing::free_udp_port();
  auto alice_node = start_lan_node(alice_, discovery_port);
  const auto bob_node = start_lan_node(bob_, testing::free_udp_port());
  const std::string bob_endpoint = fmt::format("http://127.0.0.1:{}", bob_node.http_port);

  // Another host that sends no beacon serves Bob's genuine bundle.
  const std::string bob_bundle = json::to_compact(bundle_of(bob_));
  net::HttpRouter router;
  router.get("/lan/bundle", [bob_bundle](net::HttpRequest&) { return net::HttpResponse::json(200, bob_bundle); });
  auto listener = net::HttpListener::bind(runtime_.executor(), "127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  const std::string elsewhere = fmt::format("http://127.0.0.1:{}", listener->port());
  const auto server = net::HttpServerControl::serve(std::move(*listener), std::move(router));
  install(alice_, std::move(alice_node));

  ASSERT_TRUE(announce_until_heard(alice_, discovery_port, identity_of(bob_), bob_node.http_port));
  // The bundle is genuine and the fetch succeeds, so the refusal rests only on Bob's beacon naming
  // another port.
  EXPECT_EQ(alice_.error("add_contact_from_lan", Json{{"endpointUrl", elsewhere}}), elsewhere_than(bob_, bob_endpoint));
  EXPECT_EQ(*alice_.run("list_contacts"), "[]");

  // From where Bob announces himself, however it is written, his bundle is
  // taken, and a later copy from elsewhere cannot move him.
  const std::string spelled = fmt::format(" HTTP://127.0.0.1:{}/ ", bob_node.http_port);
  // Scheme in capitals, blanks and a slash: still the announced endpoint, and stored as typed.
  EXPECT_EQ(alice_.value("add_contact_from_lan", Json{{"endpointUrl", spelled}})["lan_endpoint"], spelled);
  EXPECT_EQ(alice_.error("add_contact_from_lan", Json{{"endpointUrl", elsewhere + "/"}}),
            elsewhere_than(bob_, bob_endpoint));
  const Json contacts = alice_.value("list_contacts");
  ASSERT_EQ(contacts.size(), 1u);
  // The refused copy did not touch the row, because the beacon check comes before the store is
  // called.
  EXPECT_EQ(contacts[0]["lan_endpoint"], spelled);
  server.stop();
}

TEST_F(ContactCommands, AnEndpointAnotherPeerAnnouncesIsNotTakenAsSomeoneElse) {
  const std::uint16_t discovery_port = testing::free_udp_port();
  auto alice_node = start_lan_node(alice_, discovery_port);
  const auto bob_node = start_lan_node(bob_, testing::free_udp_port());
  // Mallory is only a key pair with no node; the test signs and sends her beacons.
  const auto mallory = crypto::IdentityKeyPair::generate();
  const std::string bob_endpoint = fmt::format("http://127.0.0.1:{}", bob_node.http_port);
  install(alice_, std::move(alice_node));

  // Mallory announces the server that answers with Bob's bundle as hers.
  ASSERT_TRUE(announce_until_heard(alice_, discovery_port, mallory, bob_node.http_port));
  // Bob has no listed beacon yet, so the search goes on to the other peers and finds Mallory. The
  // added slash shows that this search ignores spelling too.
  EXPECT_EQ(alice_.error("add_contact_from_lan", Json{{"endpointUrl", bob_endpoint + "/"}}),
            fmt::format(fmt::runtime(commands::kLanEndpointOfAnotherPeer), bob_.peer_id(), mallory.peer_id()));
  EXPECT_EQ(*alice_.run("list_contacts"), "[]");

  // Once Bob announces his own server too, his bundle is taken from it.
  ASSERT_TRUE(announce_until_heard(alice_, discovery_port, identity_of(bob_), bob_node.http_port));
  // Bob's own beacon is looked up first and agrees with the endpoint, so Mallory's claim to the
  // same one no longer counts.
  EXPECT_EQ(alice_.value("add_contact_from_lan", Json{{"endpointUrl", bob_endpoint}})["peer_id"], bob_.peer_id());
}

}  // namespace
}  // namespace quorvane::app
