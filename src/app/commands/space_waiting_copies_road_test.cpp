// Two programs on one in-app relay whose share per sender is scaled down,
// so that a busy workspace has the relay refuse copies, which the sender
// keeps and sends later. Whatever the relay refuses and whenever the kept
// copies go, every post reaches the other member; and while the relay
// keeps refusing copies for a member who is away, the sender stays quiet.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/commands/space_command_testkit.hpp"
#include "app/commands/space_relay_road_testkit.hpp"
#include "app/envelope_audit.hpp"
#include "app/full_relay_queues.hpp"
#include "app/transports.hpp"

namespace quorvane::app {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Json;
using testing::SpaceProfile;

// One sender's share of a recipient's queue at the relay: posts past it are
// refused and wait in the sender's program.
constexpr std::int64_t kShare = 40;
// Posts each member sends at once, as a fast typist or a bot does.
constexpr std::size_t kInFlight = 16;

// With `scaled` waits, a hundred times shorter than the programs' own.
ApplicationSettings road_settings(bool scaled) {
  ApplicationSettings settings = SpaceProfile::loopback_settings(std::nullopt);
  if (!scaled) {
    return settings;
  }
  settings.transports.relay_room_retry_first = 20ms;
  settings.transports.relay_room_retry_last = 1'200ms;
  settings.transports.space_resend = SpaceResendTiming{.first_retry = 20ms, .last_retry = 1'200ms};
  return settings;
}

relay::RelayServerOptions small_share() {
  relay::RelayServerOptions server;
  server.state.queue.max_per_sender_to_recipient = kShare;
  return server;
}

template <bool kScaledWaits>
class WaitingCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::gather_on_road_relay({&ann_, &bob_}, relay_url_, small_share()));
    const testing::TeamSpace team = testing::create_team_space(ann_, bob_, {}, relay_url_);
    space_ = team.space;
    channel_ = team.channel;
    ASSERT_TRUE(eventually([&] { return !bob_.space(space_).is_null(); }, 60s));
    ASSERT_TRUE(eventually([&] { return bob_.space(space_)["current_epoch"] == ann_.space(space_)["current_epoch"]; },
                           60s));
  }

  std::string text_of(SpaceProfile& who, std::size_t n) const { return fmt::format("{} post {}", who.peer_id(), n); }

  // `count` posts by `who`, numbered from `first`, with up to `in_flight`
  // of them asked for at once; true when every one was answered as sent.
  bool post(SpaceProfile& who, std::size_t first, std::size_t count, std::size_t in_flight) {
    std::deque<std::future<bool>> waiting;
    bool all_sent = true;
    const auto oldest_answered = [&] {
      all_sent = waiting.front().get() && all_sent;
      waiting.pop_front();
    };
    for (std::size_t n = first; n < first + count; ++n) {
      if (waiting.size() == in_flight) {
        oldest_answered();
      }
      auto promise = std::make_shared<std::promise<bool>>();
      waiting.push_back(promise->get_future());
      const Json args = {{"spaceId", space_}, {"channelId", channel_}, {"text", text_of(who, n)}};
      Responder responder([promise](CommandAnswer answer) { promise->set_value(answer.has_value()); });
      if (!who.app().dispatch("send_space_message", args.dump(), responder)) {
        return false;
      }
    }
    while (!waiting.empty()) {
      oldest_answered();
    }
    return all_sent;
  }

  // How many of `author`'s posts `n` in [0, count) `reader` holds.
  std::size_t held(SpaceProfile& reader, SpaceProfile& author, std::size_t count) {
    const std::set<std::string> texts = testing::channel_texts(reader, space_, channel_);
    std::size_t found = 0;
    for (std::size_t n = 0; n < count; ++n) {
      found += texts.contains(text_of(author, n)) ? 1 : 0;
    }
    return found;
  }

  testing::TempDir dir_;
  SpaceProfile ann_{dir_.path(), "ann", "Ann", road_settings(kScaledWaits)};
  SpaceProfile bob_{dir_.path(), "bob", "Bob", road_settings(kScaledWaits)};
  std::string relay_url_;
  std::string space_;
  std::string channel_;
};

// The programs' own waits: what they do by themselves, unhurried.
using WaitingCopiesRoad = WaitingCopies<false>;
// Waits a hundred times shorter, so minutes of refusals take seconds.
using RefusedCopiesRoad = WaitingCopies<true>;

TEST_F(WaitingCopiesRoad, TwoMembersPostingAtOncePastTheirSharesEachHoldEveryPostOfTheOther) {
  constexpr std::size_t kPosts = 16 * kShare;
  std::future<bool> ann_posting = std::async(std::launch::async, [&] { return post(ann_, 0, kPosts, kInFlight); });
  const bool bob_sent = post(bob_, 0, kPosts, kInFlight);
  EXPECT_TRUE(ann_posting.get());
  EXPECT_TRUE(bob_sent);

  EXPECT_TRUE(eventually([&] { return held(bob_, ann_, kPosts) == kPosts; }, 120s))
      << "Bob holds " << held(bob_, ann_, kPosts) << " of Ann's " << kPosts;
  EXPECT_TRUE(eventually([&] { return held(ann_, bob_, kPosts) == kPosts; }, 120s))
      << "Ann holds " << held(ann_, bob_, kPosts) << " of Bob's " << kPosts;
}

TEST_F(WaitingCopiesRoad, AMemberAwayThroughManyPostsWhoComesBackWhileMoreArePostedHoldsAll) {
  // More than a sender chain may skip at once beyond the share.
  constexpr std::size_t kWhileAway = 10 * kShare;
  constexpr std::size_t kWhileCatchingUp = 2 * kShare;
  bob_.state().stop_client_transports();
  ASSERT_TRUE(post(ann_, 0, kWhileAway, 1));

  testing::run_on(bob_.app().executor(), sync_transports(bob_.state(), bob_.page_events()));
  ASSERT_TRUE(post(ann_, kWhileAway, kWhileCatchingUp, 1));

  constexpr std::size_t kAll = kWhileAway + kWhileCatchingUp;
  EXPECT_TRUE(eventually([&] { return held(bob_, ann_, kAll) == kAll; }, 120s))
      << "Bob holds " << held(bob_, ann_, kAll) << " of " << kAll;
}

// The relay refuses everything for Bob, so each frame Ann sends him is one
// refused copy. She tries him again only when her room wait has passed (its
// length doubling from round to round) or on a sign of room (a receipt of
// his still on its way): one frame a round.
TEST_F(RefusedCopiesRoad, WhileTheRelayRefusesCopiesForAnAbsentMemberTheSenderSendsOneFrameEachTimeItTriesHimAgain) {
  bob_.state().stop_client_transports();
  constexpr std::size_t kRefused = 100;
  ASSERT_TRUE(post(ann_, 0, static_cast<std::size_t>(kShare) + kRefused, kInFlight));
  // Once the relay refused Bob a copy, his share there is full, and every
  // copy Ann sends him from then on is refused.
  const FullRelayQueues& queues = *ann_.state().full_relay_queues;
  ASSERT_TRUE(eventually([&] { return queues.waits(bob_.peer_id()); }, 60s));
  const std::size_t full_round = queues.rounds();
  // Counted from the first round after that, when the copies handed over
  // before it have all been answered.
  ASSERT_TRUE(eventually([&] { return queues.rounds() > full_round; }, 60s));
  const std::size_t first_round = queues.rounds();
  const std::int64_t first_round_ms = ann_.state().clock().now_ms();

  constexpr std::size_t kRounds = 6;
  ASSERT_TRUE(eventually([&] { return queues.rounds() >= first_round + kRounds; }, 60s));

  std::size_t frames = 0;
  for (const auto& entry : list_audit_newest_first(*ann_.state().envelope_audit)) {
    frames += entry.direction == "outgoing" && entry.to_peer_id == bob_.peer_id() && entry.timestamp_ms > first_round_ms;
  }
  // Counted after the frames, so a round begun meanwhile counts too.
  const std::size_t rounds = queues.rounds() - first_round;
  // One a round, and one of the round seen first; trying him again at the
  // wait's first length over and over would be a frame each 20 ms.
  EXPECT_LE(frames, rounds + 1) << "frames to the absent member in " << rounds << " rounds";
}

}  // namespace
}  // namespace quorvane::app
