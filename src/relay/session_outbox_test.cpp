/*
 * Checks the outbox's bounds and its wake-up from a single thread. One test fills an outbox up to
 * each bound in turn and then passes it; the other takes a frame to make room and follows the
 * waiter.
 */
#include "relay/session_outbox.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::relay {
namespace {

using Frame = net::RelayWsServerFrame;

Frame envelope_of(std::size_t payload_chars) {
  crypto::WireEnvelope envelope;
  envelope.id = "e";
  envelope.from_peer_id = "quor_a";
  envelope.to_peer_id = "quor_b";
  envelope.payload_b64 = std::string(payload_chars, 'A');
  return {Frame::Envelope{.envelope = std::move(envelope)}};
}

TEST(SessionOutbox, ABoundPassedClosesTheOutboxAndFreesWhatItHeld) {
  struct Case {
    OutboxLimits limits;
    std::size_t payload;
    std::size_t accepted;
  };
  // With payload 10,000 each frame weighs 10,173: two make 20,346, and a third would reach 30,519,
  // past 30,000. In the first case the fourth frame breaks the count bound while the bytes stay
  // far below theirs.
  const Case cases[] = {
      {{.max_bytes = 1'000'000, .max_frames = 3}, 10, 3},       // the frame bound
      {{.max_bytes = 30'000, .max_frames = 100}, 10'000, 2},    // the byte bound
  };
  for (const Case& c : cases) {
    SessionOutbox outbox(c.limits);
    for (std::size_t i = 0; i < c.accepted; ++i) {
      ASSERT_EQ(outbox.put(envelope_of(c.payload)), SessionOutbox::Put::Queued);
    }
    EXPECT_LE(outbox.queued_bytes(), c.limits.max_bytes);
    EXPECT_EQ(outbox.put(envelope_of(c.payload)), SessionOutbox::Put::Overflow);
    EXPECT_TRUE(outbox.is_closed());
    EXPECT_TRUE(outbox.overflowed());
    EXPECT_TRUE(outbox.ready());
    EXPECT_EQ(outbox.queued_bytes(), 0U);
    EXPECT_FALSE(outbox.try_receive().has_value());
    // Overflow is reported once, by the put that caused it; later puts see Closed.
    EXPECT_EQ(outbox.put(Frame{Frame::Pong{}}), SessionOutbox::Put::Closed);
  }
}

TEST(SessionOutbox, TakingFramesMakesRoomAgainAndWakesTheWriter) {
  SessionOutbox outbox({.max_bytes = 1'000'000, .max_frames = 2});
  int woken = 0;
  ASSERT_TRUE(outbox.on_ready([&woken] { ++woken; }));
  ASSERT_EQ(outbox.put(Frame{Frame::Pong{}}), SessionOutbox::Put::Queued);
  EXPECT_EQ(woken, 1);
  // The first put used up the waiter, so this one has none to call.
  ASSERT_EQ(outbox.put(Frame{Frame::Pong{}}), SessionOutbox::Put::Queued);
  ASSERT_TRUE(outbox.try_receive().has_value());
  EXPECT_EQ(outbox.put(Frame{Frame::Pong{}}), SessionOutbox::Put::Queued);
  EXPECT_EQ(outbox.queued_frames(), 2U);
  EXPECT_FALSE(outbox.on_ready([] {}));  // ready already
  outbox.close();
  EXPECT_FALSE(outbox.overflowed());
}

}  // namespace
}  // namespace quorvane::relay
