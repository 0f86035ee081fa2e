// Five programs on one in-app relay: Ann owns a workspace with Bob (an
// admin), Cem and Eve; Jon is a contact of everyone. Ann and Bob each change
// the workspace for the same epoch before either has taken in the other's
// change, and each posts right after. Only then do their envelopes reach
// the relay, Bob's first. Every member must end in one state, read every
// post, and nothing may go to a member the winning state removed; a member
// stopped during the race meets the others once it runs again.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/space_command_testkit.hpp"
#include "app/commands/space_relay_road_testkit.hpp"
#include "app/envelope_audit.hpp"
#include "app/peers_testkit.hpp"
#include "store/sql_steps.hpp"
#include "store/space/space_membership.hpp"
#include "store/space/space_messages.hpp"

namespace quorvane::app {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Json;
using testing::SpaceProfile;

using Change = std::function<store::StoreResult<store::space::SpaceChange>(store::ChatVault&)>;

class ConcurrentChangesRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::gather_on_road_relay(everyone(), relay_url_));
    const testing::TeamSpace team = testing::create_team_space(ann_, bob_, {&cem_, &eve_}, relay_url_);
    space_ = team.space;
    channel_ = team.channel;
    base_epoch_ = ann_.space(space_)["current_epoch"];
    ASSERT_TRUE(eventually([&] { return converged({&ann_, &bob_, &cem_, &eve_}, base_epoch_); }, 60s));
  }

  std::vector<SpaceProfile*> everyone() { return {&ann_, &bob_, &cem_, &eve_, &jon_}; }

  // Both admins change the workspace from the same epoch, each before the
  // other's change exists, and post under the keys of their own change;
  // then it all goes, Bob's first.
  void race(const Change& ann_change, const Change& bob_change) {
    Outgoing out;
    ASSERT_NO_FATAL_FAILURE(make_moves({{&ann_, ann_change}, {&bob_, bob_change}}, out));
    ASSERT_EQ(ann_.space(space_)["current_epoch"], base_epoch_ + 1);
    ASSERT_EQ(bob_.space(space_)["current_epoch"], base_epoch_ + 1);
    ASSERT_NO_FATAL_FAILURE(send_all(out, {&bob_, &ann_}));
  }

  struct Move {
    SpaceProfile* who;
    Change change;
  };

  using Outgoing = std::map<SpaceProfile*, std::vector<store::space::OutgoingSpaceEnvelope>>;

  // Each change is made in turn, each on its author's own state and before
  // anything of the others exists; each author then posts under the keys
  // of its last change. Only then does it all go, author by author in
  // `send_order`.
  void race_all(const std::vector<Move>& moves, const std::vector<SpaceProfile*>& send_order) {
    Outgoing out;
    ASSERT_NO_FATAL_FAILURE(make_moves(moves, out));
    ASSERT_NO_FATAL_FAILURE(send_all(out, send_order));
  }

  void make_moves(const std::vector<Move>& moves, Outgoing& out) {
    for (const Move& move : moves) {
      auto vault = move.who->state().vault->lock();
      auto changed = move.change(**vault);
      ASSERT_TRUE(changed) << changed.error();
      for (auto& envelope : changed->envelopes) {
        out[move.who].push_back(std::move(envelope));
      }
    }
    for (auto& [who, envelopes] : out) {
      auto vault = who->state().vault->lock();
      const std::string text = fmt::format("{} during the race", who->peer_id());
      auto posted = store::space::encrypt_outgoing_space_message_with_attachment(**vault, space_, channel_,
                                                                                 std::nullopt, text, std::nullopt,
                                                                                 "relay");
      ASSERT_TRUE(posted) << posted.error();
      posts_.insert(text);
      for (auto& envelope : posted->envelopes) {
        envelopes.push_back(std::move(envelope));
      }
    }
  }

  void send_all(Outgoing& out, const std::vector<SpaceProfile*>& send_order) {
    bob_sent_to_eve_ = sent_to(bob_, eve_);
    for (SpaceProfile* who : send_order) {
      for (auto& outgoing : out[who]) {
        ASSERT_NO_FATAL_FAILURE(testing::send_through_road_relay(relay_url_, *who, std::move(outgoing.envelope)));
      }
    }
  }

  void post(SpaceProfile& who, const std::string& text) {
    who.ok("send_space_message", {{"spaceId", space_}, {"channelId", channel_}, {"text", text}});
    posts_.insert(text);
  }

  // Every one of `members` holds the workspace at `epoch` with the same
  // keys, members and roles.
  bool converged(const std::vector<SpaceProfile*>& members, std::uint64_t epoch) {
    Json first = nullptr;
    for (SpaceProfile* who : members) {
      const Json summary = who->space(space_);
      if (summary.is_null() || summary["current_epoch"] != epoch || summary["cannot_catch_up"] == true) {
        return false;
      }
      std::vector<std::pair<std::string, std::string>> roles;
      for (const auto& member : summary["members"]) {
        roles.emplace_back(member["peer_id"].get<std::string>(), member["role"].get<std::string>());
      }
      std::sort(roles.begin(), roles.end());
      const Json view = {summary["confirmation_tag_short"], roles};
      if (first.is_null()) {
        first = view;
      } else if (view != first) {
        return false;
      }
    }
    return true;
  }

  // After the race every member posts once more; every post made since it
  // started is read by every member.
  void expect_every_post_read_by(const std::vector<SpaceProfile*>& members) {
    for (SpaceProfile* who : members) {
      post(*who, fmt::format("{} after the race", who->peer_id()));
    }
    for (SpaceProfile* who : members) {
      EXPECT_TRUE(eventually(
          [&] {
            const auto texts = testing::channel_texts(*who, space_, channel_);
            return std::includes(texts.begin(), texts.end(), posts_.begin(), posts_.end());
          },
          60s))
          << who->peer_id();
    }
  }

  // The ids of the envelopes `from`'s program sent to `to`.
  static std::set<std::string> sent_to(SpaceProfile& from, const SpaceProfile& to) {
    std::set<std::string> ids;
    for (const auto& entry : list_audit_newest_first(*from.state().envelope_audit)) {
      if (entry.direction == "outgoing" && entry.to_peer_id == to.peer_id()) {
        ids.insert(entry.id);
      }
    }
    return ids;
  }

  static std::int64_t copies_kept_for(SpaceProfile& who, const SpaceProfile& peer) {
    auto vault = who.state().vault->lock();
    auto count = store::sql::query_optional(
        (*vault)->connection(), "SELECT COUNT(*) FROM space_outbox WHERE peer_id = ?1",
        [](store::RowReader& row) { return row.int64(0); }, peer.peer_id());
    return count && *count ? **count : -1;
  }

  testing::TempDir dir_;
  SpaceProfile ann_{dir_.path(), "ann", "Ann"};
  SpaceProfile bob_{dir_.path(), "bob", "Bob"};
  SpaceProfile cem_{dir_.path(), "cem", "Cem"};
  SpaceProfile eve_{dir_.path(), "eve", "Eve"};
  SpaceProfile jon_{dir_.path(), "jon", "Jon"};
  std::string relay_url_;
  std::string space_;
  std::string channel_;
  std::uint64_t base_epoch_ = 0;
  std::set<std::string> posts_;
  std::set<std::string> bob_sent_to_eve_;
};

TEST_F(ConcurrentChangesRoad, TwoRotationsAtOnceMeetInOneEpoch) {
  race([&](store::ChatVault& vault) { return store::space::rotate_space_epoch(vault, space_, "Ann's"); },
       [&](store::ChatVault& vault) { return store::space::rotate_space_epoch(vault, space_, "Bob's"); });
  // The winner opens the next epoch and the loser rotates again on top of it.
  ASSERT_TRUE(eventually([&] { return converged({&ann_, &bob_, &cem_, &eve_}, base_epoch_ + 2); }, 60s));
  expect_every_post_read_by({&ann_, &bob_, &cem_, &eve_});
}

TEST_F(ConcurrentChangesRoad, AnInvitationWhileTheOtherAdminRotatesKeepsTheInvitee) {
  race([&](store::ChatVault& vault) {
         return store::space::invite_member_to_space(vault, space_, jon_.peer_id(), crypto::group::SpaceRole::Member);
       },
       [&](store::ChatVault& vault) { return store::space::rotate_space_epoch(vault, space_, "Bob's"); });
  // The invitation goes first; Bob's rotation comes again and reaches Jon too.
  ASSERT_TRUE(eventually([&] { return converged({&ann_, &bob_, &cem_, &eve_, &jon_}, base_epoch_ + 2); }, 60s));
  EXPECT_EQ(ann_.space(space_)["members"].size(), 5U);
  expect_every_post_read_by({&ann_, &bob_, &cem_, &eve_, &jon_});
}

TEST_F(ConcurrentChangesRoad, AnInvitationThatLosesToARemovalStillSeatsTheInvitee) {
  race([&](store::ChatVault& vault) {
         return store::space::invite_member_to_space(vault, space_, jon_.peer_id(), crypto::group::SpaceRole::Member);
       },
       [&](store::ChatVault& vault) { return store::space::remove_member_from_space(vault, space_, eve_.peer_id()); });
  // The removal goes first; Ann invites Jon again on top of it, and Jon
  // leaves the seat of the lost invitation for the new one.
  ASSERT_TRUE(eventually([&] { return converged({&ann_, &bob_, &cem_, &jon_}, base_epoch_ + 2); }, 60s));
  ASSERT_TRUE(eventually([&] { return eve_.space(space_).is_null(); }, 60s));
  // Bob's post of the epoch before Jon's seat is the others' to read.
  const std::string before_jon = fmt::format("{} during the race", bob_.peer_id());
  posts_.erase(before_jon);
  for (SpaceProfile* who : {&ann_, &cem_}) {
    EXPECT_TRUE(eventually([&] { return testing::channel_texts(*who, space_, channel_).contains(before_jon); }, 60s)) << who->peer_id();
  }
  expect_every_post_read_by({&ann_, &bob_, &cem_, &jon_});
}

TEST_F(ConcurrentChangesRoad, ARemovalWhileTheOtherAdminChangesARoleStaysARemoval) {
  race([&](store::ChatVault& vault) { return store::space::remove_member_from_space(vault, space_, eve_.peer_id()); },
       [&](store::ChatVault& vault) {
         return store::space::set_space_member_role(vault, space_, cem_.peer_id(),
                                                    crypto::group::SpaceRole::Moderator);
       });
  // The removal goes first and Bob's role change comes again on top of it.
  ASSERT_TRUE(eventually([&] { return converged({&ann_, &bob_, &cem_}, base_epoch_ + 2); }, 60s));
  const nlohmann::json ann_space = ann_.space(space_);
  for (const auto& member : ann_space["members"]) {
    EXPECT_NE(member["peer_id"], eve_.peer_id());
    if (member["peer_id"] == cem_.peer_id()) {
      EXPECT_EQ(member["role"], "moderator");
    }
  }
  ASSERT_TRUE(eventually([&] { return eve_.space(space_).is_null(); }, 60s));
  expect_every_post_read_by({&ann_, &bob_, &cem_});
  // Nothing Bob made once he knew of the removal went to Eve, and nobody keeps anything for her.
  for (const std::string& id : sent_to(bob_, eve_)) {
    EXPECT_TRUE(bob_sent_to_eve_.contains(id)) << id;
  }
  for (SpaceProfile* who : {&ann_, &bob_, &cem_}) {
    EXPECT_EQ(copies_kept_for(*who, eve_), 0) << who->peer_id();
  }
}

// Cem is an admin too. Three changes cross, or two made back to back cross
// a third; everything goes in one author order or the reverse one.
class ChainedChangesRoad : public ConcurrentChangesRoad, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ConcurrentChangesRoad::SetUp());
    ann_.ok("set_space_member_role", {{"spaceId", space_}, {"peerId", cem_.peer_id()}, {"role", "admin"}});
    base_epoch_ += 1;
    ASSERT_TRUE(eventually([&] { return converged({&ann_, &bob_, &cem_, &eve_}, base_epoch_); }, 60s));
  }

  std::vector<SpaceProfile*> send_order() {
    std::vector<SpaceProfile*> order{&ann_, &bob_, &cem_};
    if (GetParam()) {
      std::ranges::reverse(order);
    }
    return order;
  }

  Change rotation(std::string reason) {
    return [this, reason](store::ChatVault& vault) { return store::space::rotate_space_epoch(vault, space_, reason); };
  }
  Change removal_of(const SpaceProfile& whom) {
    return [this, &whom](store::ChatVault& vault) {
      return store::space::remove_member_from_space(vault, space_, whom.peer_id());
    };
  }

  // Eve is gone from every remaining member's state, nobody keeps anything
  // for her, and nothing Bob made once he had removed her went to her.
  void expect_eve_left_behind(const std::vector<SpaceProfile*>& members) {
    ASSERT_TRUE(eventually([&] { return eve_.space(space_).is_null(); }, 60s));
    const auto space = ann_.space(space_);
    for (const auto& member : space["members"]) {
      EXPECT_NE(member["peer_id"], eve_.peer_id());
    }
    for (SpaceProfile* who : members) {
      EXPECT_EQ(copies_kept_for(*who, eve_), 0) << who->peer_id();
    }
  }
};

// Ann rotates, Bob removes Eve, Cem rotates: the removal goes first, and the
// two rotations made again on top of it race once more.
TEST_P(ChainedChangesRoad, ThreeAdminsChangesAtOnceEndInOneState) {
  ASSERT_NO_FATAL_FAILURE(race_all(
      {{&ann_, rotation("Ann's")}, {&bob_, removal_of(eve_)}, {&cem_, rotation("Cem's")}}, send_order()));
  ASSERT_TRUE(eventually([&] { return converged({&ann_, &bob_, &cem_}, base_epoch_ + 3); }, 90s));
  ASSERT_NO_FATAL_FAILURE(expect_eve_left_behind({&ann_, &bob_, &cem_}));
  expect_every_post_read_by({&ann_, &bob_, &cem_});
}

// Bob removes Eve and rotates on top of his own removal; Cem's rotation
// crosses both. Bob's rotation stands on the winning removal, and Cem's
// comes again and races it.
TEST_P(ChainedChangesRoad, TwoChangesBackToBackCrossingAThirdEndInOneState) {
  ASSERT_NO_FATAL_FAILURE(race_all(
      {{&bob_, removal_of(eve_)}, {&bob_, rotation("Bob's")}, {&cem_, rotation("Cem's")}}, send_order()));
  ASSERT_TRUE(eventually([&] { return converged({&ann_, &bob_, &cem_}, base_epoch_ + 3); }, 90s));
  ASSERT_NO_FATAL_FAILURE(expect_eve_left_behind({&ann_, &bob_, &cem_}));
  expect_every_post_read_by({&ann_, &bob_, &cem_});
}

// Ann makes Bob a member while Bob removes Eve: the removal is judged by
// the role Bob had when he made it, goes first everywhere (Eve's device
// included), and Ann's change comes again on top.
TEST_P(ChainedChangesRoad, TheOwnerDemotingAnAdminWhoRemovesSomeoneEndsInOneState) {
  ASSERT_NO_FATAL_FAILURE(race_all({{&ann_,
                                     [&](store::ChatVault& vault) {
                                       return store::space::set_space_member_role(
                                           vault, space_, bob_.peer_id(), crypto::group::SpaceRole::Member);
                                     }},
                                    {&bob_, removal_of(eve_)}},
                                   send_order()));
  ASSERT_TRUE(eventually([&] { return converged({&ann_, &bob_, &cem_}, base_epoch_ + 2); }, 90s));
  ASSERT_NO_FATAL_FAILURE(expect_eve_left_behind({&ann_, &bob_, &cem_}));
  const auto space = ann_.space(space_);
  for (const auto& member : space["members"]) {
    if (member["peer_id"] == bob_.peer_id()) {
      EXPECT_EQ(member["role"], "member");
    }
  }
  expect_every_post_read_by({&ann_, &bob_, &cem_});
}

// Eve's program is stopped while Ann invites Jon and Bob and Cem rotate,
// all at once: the invitation goes first and the two rotations race again
// on top of it. Eve takes it all from the relay once she runs again.
TEST_P(ChainedChangesRoad, AMemberStoppedDuringTheRaceEndsInTheSameStateOnceBack) {
  eve_.state().stop_client_transports();
  ASSERT_NO_FATAL_FAILURE(race_all({{&ann_,
                                     [&](store::ChatVault& vault) {
                                       return store::space::invite_member_to_space(
                                           vault, space_, jon_.peer_id(), crypto::group::SpaceRole::Member);
                                     }},
                                    {&bob_, rotation("Bob's")},
                                    {&cem_, rotation("Cem's")}},
                                   send_order()));
  ASSERT_TRUE(eventually([&] { return converged({&ann_, &bob_, &cem_, &jon_}, base_epoch_ + 3); }, 90s));
  EXPECT_EQ(eve_.space(space_)["current_epoch"], base_epoch_) << "Eve took nothing while stopped";
  ASSERT_NO_FATAL_FAILURE(testing::connect_to_road_relay(eve_, relay_url_));
  ASSERT_TRUE(eventually([&] { return converged({&ann_, &bob_, &cem_, &eve_, &jon_}, base_epoch_ + 3); }, 90s));
  expect_every_post_read_by({&ann_, &bob_, &cem_, &eve_, &jon_});
}

INSTANTIATE_TEST_SUITE_P(BothOrders, ChainedChangesRoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& order) {
                           return order.param ? std::string("CemFirst") : std::string("AnnFirst");
                         });

}  // namespace
}  // namespace quorvane::app
