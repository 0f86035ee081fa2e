/*
 * Exercises BlindRelayState through its public calls: access tokens, challenges, pre-key bundles,
 * the directory, the envelope queue and live sessions. Each test opens its own state and, where
 * time matters, hands it a ManualClock, so expiry and ordering do not depend on real time. Live
 * traffic is observed through a SessionOutbox registered for a peer: the state puts frames into it
 * and the test drains them. Stored effects are read back through health, list_pending_envelopes,
 * fetch_bundle and search_directory.
 */
#include "relay/relay_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "common/clock.hpp"
#include "common/json/codec.hpp"
#include "relay/test_fixtures.hpp"

namespace quorvane::relay {
namespace {

using testing::envelope;
using testing::TempDir;
using testing::TestPeer;
using Frame = net::RelayWsServerFrame;

// Uses no token, the system clock and no database path unless the test names them. The state goes
// on reading the clock through the pointer, so a ManualClock has to outlive it; the tests declare
// the clock first.
BlindRelayState open_state(std::optional<std::string_view> token = std::nullopt, Clock* clock = &system_clock(),
                           const std::optional<std::filesystem::path>& path = std::nullopt) {
  auto state = BlindRelayState::open(path, token, {.clock = clock});
  EXPECT_TRUE(state.has_value());
  return std::move(*state);
}

// Everything the session queue holds now.
std::vector<Frame> drain(SessionOutbox& receiver) {
  std::vector<Frame> frames;
  while (auto frame = receiver.try_receive()) {
    frames.push_back(std::move(*frame));
  }
  return frames;
}

// Reduces frames to (peer, online) pairs in arrival order and skips other kinds, so a test can
// compare presence traffic as a whole.
std::vector<std::pair<std::string, bool>> presences(const std::vector<Frame>& frames) {
  std::vector<std::pair<std::string, bool>> out;
  for (const Frame& frame : frames) {
    if (const auto* presence = std::get_if<Frame::Presence>(&frame.value)) {
      out.emplace_back(presence->peer_id, presence->online);
    }
  }
  return out;
}

TEST(RelayAccessToken, ComparesExactlyAndTreatsBlankAsNone) {
  struct Case {
    std::optional<std::string_view> configured;
    std::optional<std::string_view> presented;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, "anything", true},
      {"   ", std::nullopt, true},  // blank token: an open relay
      {"s3cret", "s3cret", true},
      {"  s3cret\t", "s3cret", true},  // configured token is trimmed
      {"s3cret", std::nullopt, false},
      {"s3cret", "", false},
      {"s3cret", "s3cre", false},
      {"s3cret", "s3crets", false},
      {"s3cret", "s3creT", false},
      {"s3cret", " s3cret", false},  // presented token is not trimmed
      {"s3cret", "s3cret ", false},
  };
  for (const Case& c : cases) {
    const BlindRelayState state = open_state(c.configured);
    EXPECT_EQ(state.verify_access_token(c.presented), c.accepted)
        << "configured=" << c.configured.value_or("<none>") << " presented=" << c.presented.value_or("<none>");
  }
  EXPECT_FALSE(open_state("  ").health().token_required);
  EXPECT_TRUE(open_state("x").health().token_required);
}

TEST(RelayChallenges, AreUsedUpByTheFirstAttempt) {
  ManualClock clock(1'000'000);
  BlindRelayState state = open_state(std::nullopt, &clock);
  const auto issued = state.issue_challenge("quor_a");
  // 36 characters with a 4 at index 14 is the text form of a version 4 UUID: 8 + 1 + 4 + 1
  // characters come before the version digit.
  EXPECT_EQ(issued.challenge_id.size(), 36U);
  EXPECT_EQ(issued.challenge_id[14], '4');
  // Unpadded base64 of 32 bytes: 256 bits at 6 bits a character round up to 43.
  EXPECT_EQ(issued.nonce_b64.size(), 43U);
  // A challenge lives 60,000 ms from its issue: 1,000,000 + 60,000.
  EXPECT_EQ(issued.expires_at_ms, 1'060'000);

  EXPECT_EQ(state.consume_challenge(issued.challenge_id, "quor_a"), issued.nonce_b64);
  EXPECT_EQ(state.consume_challenge(issued.challenge_id, "quor_a"), std::nullopt);

  const auto other = state.issue_challenge("quor_a");
  // An attempt under the wrong peer id uses the challenge up as well, so the rightful peer on the
  // next line gets none.
  EXPECT_EQ(state.consume_challenge(other.challenge_id, "quor_b"), std::nullopt);
  EXPECT_EQ(state.consume_challenge(other.challenge_id, "quor_a"), std::nullopt);
  EXPECT_EQ(state.consume_challenge("unknown", "quor_a"), std::nullopt);
}

TEST(RelayChallenges, ExpireAfterTheirLastMillisecond) {
  ManualClock clock(0);
  BlindRelayState state = open_state(std::nullopt, &clock);
  const auto on_time = state.issue_challenge("quor_a");
  const auto late = state.issue_challenge("quor_a");
  // Issued at 0, both expire at 60,000. That millisecond still counts as valid for consume; the
  // next one does not.
  clock.set_ms(60'000);
  EXPECT_EQ(state.consume_challenge(on_time.challenge_id, "quor_a"), on_time.nonce_b64);
  clock.set_ms(60'001);
  EXPECT_EQ(state.consume_challenge(late.challenge_id, "quor_a"), std::nullopt);

  // An issue in the expiry millisecond purges the challenge before it is used.
  clock.set_ms(100'000);
  // Expires at 160,000. Consuming at that moment would still succeed, as shown above, so the none
  // below comes from the purge that the issue for quor_b runs.
  const auto purged = state.issue_challenge("quor_a");
  clock.set_ms(160'000);
  (void)state.issue_challenge("quor_b");
  EXPECT_EQ(state.consume_challenge(purged.challenge_id, "quor_a"), std::nullopt);
}

// A flood at the bound pushes out only the oldest challenges: an honest one
// issued later than most of the flood still works.
TEST(RelayChallenges, AFloodDropsTheOldestNotEveryChallenge) {
  ManualClock clock(0);
  auto opened = BlindRelayState::open(std::nullopt, std::nullopt, {.clock = &clock, .max_pending_challenges = 100});
  ASSERT_TRUE(opened.has_value());
  BlindRelayState& state = *opened;
  std::vector<net::ChallengeResponse> flood;
  // 60 + 1 + 60 = 121 challenges against a bound of 100, so at least the 21 oldest, flood[0] to
  // flood[20], have to go. The honest one is the 61st and flood[25] the 26th, both young enough to
  // stay.
  for (int i = 0; i < 60; ++i) {
    flood.push_back(state.issue_challenge("quor_flood"));
  }
  const auto honest = state.issue_challenge("quor_a");
  for (int i = 0; i < 60; ++i) {
    flood.push_back(state.issue_challenge("quor_flood"));
  }
  EXPECT_EQ(state.consume_challenge(flood.front().challenge_id, "quor_flood"), std::nullopt);  // made room
  EXPECT_EQ(state.consume_challenge(flood[25].challenge_id, "quor_flood"), flood[25].nonce_b64);
  EXPECT_EQ(state.consume_challenge(honest.challenge_id, "quor_a"), honest.nonce_b64);
  EXPECT_EQ(state.consume_challenge(flood.back().challenge_id, "quor_flood"), flood.back().nonce_b64);

  // Expired ones go first, by age.
  clock.set_ms(59'999);
  const auto late = state.issue_challenge("quor_b");
  clock.set_ms(60'000);
  (void)state.issue_challenge("quor_c");
  // flood[30] outlived the bound and was not yet consumed. Fewer than 100 challenges are pending
  // by now, so it went by age, not to make room.
  EXPECT_EQ(state.consume_challenge(flood[30].challenge_id, "quor_flood"), std::nullopt);
  EXPECT_EQ(state.consume_challenge(late.challenge_id, "quor_b"), late.nonce_b64);
}

TEST(RelayHealth, CountsBundlesSessionsAndQueuedEnvelopes) {
  BlindRelayState state = open_state("token");
  const auto fresh = state.health();
  // Compares the whole JSON text, so field names, their order and the version string are all
  // pinned; a change to one of them has to be made here too.
  EXPECT_EQ(json::to_compact(fresh),
            R"({"service":"quorvane-relay","version":"1.4.0","zero_knowledge":true,"transport":"websocket",)"
            R"("token_required":true,"registered_peers":0,"online_connections":0,"queued_envelopes":0})");

  TestPeer alice;
  ASSERT_TRUE(state.store_bundle(alice.bundle(), {}, false));
  ASSERT_TRUE(state.enqueue_and_deliver(envelope("e1", "quor_b")));
  ASSERT_TRUE(state.enqueue_and_deliver(envelope("e2", "quor_c")));
  auto sender = std::make_shared<SessionOutbox>();
  (void)state.register_ws_peer("quor_b", sender);
  const auto health = state.health();
  EXPECT_EQ(health.registered_peers, 1U);
  EXPECT_EQ(health.online_connections, 1U);
  EXPECT_EQ(health.queued_envelopes, 2U);
}

TEST(RelayBundles, EachFetchHandsOutTheLowestRemainingKeyOnce) {
  BlindRelayState state = open_state();
  TestPeer alice;
  // Ids 5 and 6, while the bundle carries a key with id 1. Had that one been stored, it would be
  // the lowest and come out first.
  const auto keys = TestPeer::one_time_keys(5, 2);
  const auto own_opk = TestPeer::one_time_keys(1, 1).front();
  ASSERT_TRUE(state.store_bundle(alice.bundle("Alice", own_opk), keys, true));

  auto first = state.fetch_bundle(alice.peer_id());
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE((*first)->opk);
  EXPECT_EQ(*(*first)->opk, keys[0]);  // the bundle's own key was not stored
  crypto::PreKeyBundle without_key = **first;
  without_key.opk.reset();
  EXPECT_EQ(without_key, alice.bundle("Alice"));

  auto second = state.fetch_bundle(alice.peer_id());
  ASSERT_TRUE(second && *second && (*second)->opk);
  EXPECT_EQ(*(*second)->opk, keys[1]);
  auto third = state.fetch_bundle(alice.peer_id());
  ASSERT_TRUE(third && *third);
  // With both keys spent the bundle is still served, just without a one-time key.
  EXPECT_FALSE((*third)->opk);

  EXPECT_EQ(state.fetch_bundle("quor_unknown").value(), std::nullopt);
}

TEST(RelayBundles, DamagedRowsAreNeverHandedOut) {
  // Declared before the state, so the state is destroyed first and the directory is removed after
  // it.
  TempDir dir;
  const auto path = dir.file("relay.db");
  BlindRelayState state = open_state(std::nullopt, &system_clock(), path);
  TestPeer alice;
  TestPeer bob;
  ASSERT_TRUE(state.store_bundle(alice.bundle(), TestPeer::one_time_keys(2, 1), true));
  ASSERT_TRUE(state.store_bundle(bob.bundle("Bob"), TestPeer::one_time_keys(1, 1), true));
  {
    // A second connection to the same file plants the damage behind the state's back, which is why
    // this test needs a database path.
    auto outside = sqlite::Database::open(path).value();
    auto short_key = outside.prepare("INSERT INTO peer_opks (peer_id, opk_id, public_key) VALUES (?1, 1, zeroblob(31))").value();
    ASSERT_TRUE(short_key.bind(1, alice.peer_id()));
    ASSERT_TRUE(short_key.step());
    auto damage = outside.prepare("UPDATE peer_bundles SET bundle_json = 'not json' WHERE peer_id = ?1").value();
    ASSERT_TRUE(damage.bind(1, bob.peer_id()));
    ASSERT_TRUE(damage.step());
  }
  // A key of the wrong length is used up without being attached.
  auto first = state.fetch_bundle(alice.peer_id()).value();
  // The planted key has id 1, below alice's good key 2, so the first fetch picks it and the next
  // one moves on to id 2.
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->opk);
  auto second = state.fetch_bundle(alice.peer_id()).value();
  ASSERT_TRUE(second && second->opk);
  EXPECT_EQ(second->opk->id, 2U);
  // An unreadable bundle counts as missing and keeps its keys.
  EXPECT_EQ(state.fetch_bundle(bob.peer_id()).value(), std::nullopt);
  EXPECT_EQ(state.fetch_bundle(bob.peer_id()).value(), std::nullopt);
}

TEST(RelayDirectory, MatchesNamesAndIdsCaseInsensitivelyAndFlagsOnlinePeers) {
  ManualClock clock(1'000);
  BlindRelayState state = open_state(std::nullopt, &clock);
  TestPeer upper;
  TestPeer lower;
  TestPeer hidden;
  TestPeer emil;
  // The clock moves between stores so that each peer has a different time and the newest-first
  // order is fixed: Alice, alice, Alicia, ÉMIL from oldest to newest.
  ASSERT_TRUE(state.store_bundle(upper.bundle("Alice"), {}, true));
  clock.advance_ms(1);
  ASSERT_TRUE(state.store_bundle(lower.bundle("alice"), {}, true));
  clock.advance_ms(1);
  ASSERT_TRUE(state.store_bundle(hidden.bundle("Alicia"), {}, false));
  clock.advance_ms(1);
  ASSERT_TRUE(state.store_bundle(emil.bundle("ÉMIL"), {}, true));
  auto sender = std::make_shared<SessionOutbox>();
  (void)state.register_ws_peer(upper.peer_id(), sender);

  auto names = [&](std::string_view query) {
    std::vector<std::string> out;
    const auto entries = state.search_directory(query).value();
    for (const auto& entry : entries) {
      out.push_back(entry.display_name + (entry.online ? "+" : ""));
    }
    return out;
  };
  // Alicia contains the query too, but was stored with false and stays out.
  EXPECT_EQ(names("ALI"), (std::vector<std::string>{"alice", "Alice+"}));  // newest first
  EXPECT_EQ(names("  "), (std::vector<std::string>{"ÉMIL", "alice", "Alice+"}));
  // Even the exact id does not reveal a peer kept out of the directory.
  EXPECT_EQ(names(hidden.peer_id()), std::vector<std::string>{});
  EXPECT_EQ(names("QUOR_"), (std::vector<std::string>{"ÉMIL", "alice", "Alice+"}));
  EXPECT_EQ(names(lower.peer_id()), std::vector<std::string>{"alice"});
  // The underscore matches any one character, as in SQL LIKE, so it stands for the l here.
  EXPECT_EQ(names("a_ice"), (std::vector<std::string>{"alice", "Alice+"}));
  // The query is lower-cased in full; the stored name only in ASCII.
  EXPECT_EQ(names("émil"), std::vector<std::string>{});
  // ASCII lower-casing turns ÉMIL into Émil, whose É still differs from the é of the query above;
  // this query leaves that letter out and matches.
  EXPECT_EQ(names("MIL"), std::vector<std::string>{"ÉMIL"});
}

TEST(RelayQueue, DeliversLiveWhenTheRecipientIsOnlineAndKeepsTheRow) {
  BlindRelayState state = open_state();
  auto offline = state.enqueue_and_deliver(envelope("e1", "quor_b")).value();
  EXPECT_FALSE(offline.delivered_live);
  EXPECT_TRUE(offline.queued_offline);

  auto sender = std::make_shared<SessionOutbox>();
  SessionOutbox& receiver = *sender;
  (void)state.register_ws_peer("quor_b", sender);
  auto live = state.enqueue_and_deliver(envelope("e2", "quor_b")).value();
  EXPECT_TRUE(live.delivered_live);
  EXPECT_TRUE(live.queued_offline);
  auto frames = drain(receiver);
  // Only e2 arrives: registering a session does not push e1, which was queued before it, into the
  // outbox.
  ASSERT_EQ(frames.size(), 1U);
  ASSERT_TRUE(std::holds_alternative<Frame::Envelope>(frames[0].value));
  EXPECT_EQ(std::get<Frame::Envelope>(frames[0].value).envelope, envelope("e2", "quor_b"));
  EXPECT_EQ(state.list_pending_envelopes("quor_b").value().size(), 2U);

  // The same id for someone else is not stored, though it still goes out live to an online recipient.
  auto taken = state.enqueue_and_deliver(envelope("e2", "quor_c")).value();
  // Envelope ids are unique across recipients: e2 already belongs to quor_b, so no second row is
  // made for quor_c.
  EXPECT_FALSE(taken.queued_offline);
  EXPECT_TRUE(state.list_pending_envelopes("quor_c").value().empty());

  // A session that stopped reading no longer counts as live.
  receiver.close();
  // put now answers Closed, so the send falls back to the stored row alone.
  auto closed = state.enqueue_and_deliver(envelope("e3", "quor_b")).value();
  EXPECT_FALSE(closed.delivered_live);
  EXPECT_TRUE(closed.queued_offline);
  EXPECT_TRUE(state.ack_envelope("quor_b", "e1").value());
  // An acknowledgement counts only for the envelope's own recipient, and e2 is addressed to
  // quor_b.
  EXPECT_FALSE(state.ack_envelope("quor_c", "e2").value());
}

TEST(RelaySessions, AnOlderSessionEndingLeavesTheNewerOneRegistered) {
  BlindRelayState state = open_state();
  auto a_sender = std::make_shared<SessionOutbox>();
  SessionOutbox& a_frames = *a_sender;
  auto b1_sender = std::make_shared<SessionOutbox>();
  SessionOutbox& b1_frames = *b1_sender;
  auto b2_sender = std::make_shared<SessionOutbox>();
  SessionOutbox& b2_frames = *b2_sender;

  const auto a = state.register_ws_peer("quor_a", a_sender);
  EXPECT_TRUE(a.other_peers.empty());
  const auto b1 = state.register_ws_peer("quor_b", b1_sender);
  EXPECT_EQ(b1.other_peers, std::vector<std::string>{"quor_a"});
  const auto b2 = state.register_ws_peer("quor_b", b2_sender);
  EXPECT_EQ(b2.other_peers, std::vector<std::string>{"quor_a"});
  EXPECT_EQ(presences(drain(a_frames)),
            (std::vector<std::pair<std::string, bool>>{{"quor_b", true}, {"quor_b", true}}));

  // The session id tells the two apart. b1 is no longer the registered one, so its late end
  // changes nothing: no offline notice goes out and quor_b stays online. Matching on the peer id
  // alone would cut off b2 here.
  state.unregister_ws_peer("quor_b", b1.session);
  EXPECT_TRUE(drain(a_frames).empty());
  EXPECT_EQ(state.health().online_connections, 2U);
  EXPECT_TRUE(state.enqueue_and_deliver(envelope("e1", "quor_b")).value().delivered_live);
  EXPECT_EQ(drain(b2_frames).size(), 1U);
  EXPECT_TRUE(drain(b1_frames).empty());

  state.unregister_ws_peer("quor_b", b2.session);
  EXPECT_EQ(presences(drain(a_frames)), (std::vector<std::pair<std::string, bool>>{{"quor_b", false}}));
  EXPECT_EQ(state.health().online_connections, 1U);
}

TEST(RelaySessions, TypingReachesOnlyOnlinePeers) {
  BlindRelayState state = open_state();
  auto sender = std::make_shared<SessionOutbox>();
  SessionOutbox& frames = *sender;
  (void)state.register_ws_peer("quor_b", sender);
  // The sender needs no session of its own: quor_a is not registered. A notice for an offline peer
  // simply reaches nobody.
  state.forward_typing("quor_a", "quor_b", true);
  state.forward_typing("quor_a", "quor_offline", true);
  auto received = drain(frames);
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(net::write_server_frame(received[0]), R"({"type":"typing","from_peer_id":"quor_a","is_typing":true})");
}

}  // namespace
}  // namespace quorvane::relay
