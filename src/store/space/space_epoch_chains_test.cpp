// Several changes for one epoch at once, and changes made on top of one
// that may still lose. Ann (owner), Bob and Cem (admins), Dee and Eve
// (members) all act and post during the race; every envelope, and every
// copy a device keeps for the members afterwards, travels in its own pair's
// order, the pairs interleaved by a seed. Whatever the order, the members
// end in one state, each holds every post of the others, the workspace is
// held by exactly its members, nobody says it cannot catch up, and nothing
// sealed in the winning state after a member's removal goes to that member.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "store/space/space_epochs.hpp"
#include "store/space/space_held_events.hpp"
#include "store/space/space_membership.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/space_models.hpp"
#include "store/space/space_outbox.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/test_space_vaults.hpp"

namespace quorvane::store::space {
namespace {

using crypto::group::SpaceRole;

enum class Schedule {
  ThreeAdminsAtOnce,          // Ann rotates, Bob removes Dee, Cem rotates
  TwoBackToBackCrossingThird,  // Bob removes Dee then rotates; Cem rotates across both
  OwnerRemovesActingAdmin,     // Ann removes Bob while Bob and Cem rotate
  OwnerDemotesActingAdmin,     // Ann makes Bob a member while Bob removes Dee
};

std::string name_of(Schedule schedule) {
  switch (schedule) {
    case Schedule::ThreeAdminsAtOnce:
      return "ThreeAdminsAtOnce";
    case Schedule::TwoBackToBackCrossingThird:
      return "TwoBackToBackCrossingThird";
    case Schedule::OwnerRemovesActingAdmin:
      return "OwnerRemovesActingAdmin";
    case Schedule::OwnerDemotesActingAdmin:
      return "OwnerDemotesActingAdmin";
  }
  return "?";
}

// An envelope on its way; for a post, the state it was sealed in.
struct InFlight {
  OutgoingSpaceEnvelope outgoing;
  bool post = false;
  std::uint64_t sealed_at_epoch = 0;
  std::string sealed_in_state;
};

class EpochChains : public testing::ThreeVaultsTest,
                    public ::testing::WithParamInterface<std::tuple<Schedule, unsigned>> {
 protected:
  void SetUp() override {
    ThreeVaultsTest::SetUp();
    dee_ = &add_contact_vault("Dee");
    eve_ = &add_contact_vault("Eve");
    for (auto [from, to] : {std::pair{dee_, eve_}, std::pair{eve_, dee_}}) {
      auto bundle = from->build_public_bundle(/*include_opk=*/false);
      ASSERT_TRUE(bundle) << bundle.error();
      ASSERT_TRUE(upsert_contact_from_bundle(*to, *bundle, std::nullopt));
    }
    space_id_ = three_member_space();
    auto promoted = set_space_member_role(ann_, space_id_, id(cem_), SpaceRole::Admin);
    ASSERT_TRUE(promoted) << promoted.error();
    deliver(promoted->envelopes);
    for (ChatVault* member : {dee_, eve_}) {
      auto invited = invite_member_to_space(ann_, space_id_, id(*member), SpaceRole::Member);
      ASSERT_TRUE(invited) << invited.error();
      deliver(invited->envelopes);
    }
    base_epoch_ = summary(ann_).current_epoch;
    for (ChatVault* vault : everyone()) {
      ASSERT_EQ(summary(*vault).current_epoch, base_epoch_) << name(*vault);
    }
  }

  std::vector<ChatVault*> everyone() { return {&ann_, &bob_, &cem_, dee_, eve_}; }
  std::string name(ChatVault& vault) {
    static constexpr std::array<const char*, 5> kNames{"Ann", "Bob", "Cem", "Dee", "Eve"};
    const auto all = everyone();
    return kNames.at(static_cast<std::size_t>(std::ranges::find(all, &vault) - all.begin()));
  }

  SpaceSummary summary(ChatVault& vault) {
    auto space = get_space(vault, space_id_);
    EXPECT_TRUE(space) << space.error();
    return space && *space ? **space : SpaceSummary{};
  }
  bool holds_space(ChatVault& vault) {
    auto space = get_space(vault, space_id_);
    return space && *space;
  }

  void send(ChatVault& from, const std::vector<OutgoingSpaceEnvelope>& envelopes, bool posts) {
    const SpaceSummary state = holds_space(from) ? summary(from) : SpaceSummary{};
    for (const auto& outgoing : envelopes) {
      queues_[{id(from), outgoing.peer_id}].push_back(
          InFlight{outgoing, posts, state.current_epoch, state.confirmation_tag_short});
    }
  }

  // What `vault` keeps for the members goes on its way, as its road would take it.
  void send_kept(ChatVault& vault) {
    if (holds_space(vault)) {
      take_kept_copies(vault, space_id_,
                       [&](const KeptSpaceCopy& entry, const std::vector<OutgoingSpaceEnvelope>& copies) {
                         send(vault, copies, entry.post_id.has_value());
                       });
    }
  }

  void post(ChatVault& vault, const std::string& text) {
    auto posted = encrypt_outgoing_space_message_with_attachment(vault, space_id_, summary(vault).channels[0].channel_id,
                                                                 std::nullopt, text, std::nullopt, "relay");
    ASSERT_TRUE(posted) << id(vault) << ": " << posted.error();
    send(vault, posted->envelopes, /*posts=*/true);
  }

  void change(ChatVault& vault, const StoreResult<SpaceChange>& made) {
    ASSERT_TRUE(made) << id(vault) << ": " << made.error();
    send(vault, made->envelopes, /*posts=*/false);
  }

  // Delivers everything on its way, one envelope of a pair picked by the
  // seed at a time, until nothing moves. Refusals are a road's business.
  void run_to_quiet(unsigned seed) {
    std::mt19937 pick(seed);
    for (int steps = 0; steps < 5000; ++steps) {
      std::vector<std::pair<std::string, std::string>> ready;
      for (const auto& [pair, queue] : queues_) {
        if (!queue.empty()) {
          ready.push_back(pair);
        }
      }
      if (ready.empty()) {
        return;
      }
      const auto pair = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(pick)];
      InFlight next = queues_[pair].front();
      queues_[pair].pop_front();
      delivered_.push_back(next);
      ChatVault& to = vault_of(next.outgoing.peer_id);
      if (auto outcome = process_incoming_envelope(to, next.outgoing.envelope, "relay")) {
        release_due(to, *outcome);
      }
      if (holds_space(to)) {
        const SpaceSummary state = summary(to);
        states_entered_[&to].emplace(state.current_epoch, state.confirmation_tag_short);
      }
      ASSERT_NO_FATAL_FAILURE(send_kept(to));
    }
    FAIL() << "the members never settle";
  }

  // The members of the final state at `epoch`, as the final state kept them.
  std::set<std::string> members_at(ChatVault& member, std::uint64_t epoch, std::uint64_t final_epoch) {
    auto records = epoch == final_epoch ? list_space_member_records(member, space_id_)
                                        : list_space_member_records_at(member, space_id_, epoch);
    EXPECT_TRUE(records) << records.error();
    std::set<std::string> peers;
    for (const auto& record : records.value_or(std::vector<crypto::group::SpaceMemberRecord>{})) {
      peers.insert(record.peer_id);
    }
    return peers;
  }

  void expect_one_state_everywhere() {
    std::vector<ChatVault*> holders;
    for (ChatVault* vault : everyone()) {
      if (holds_space(*vault)) {
        holders.push_back(vault);
      }
    }
    ASSERT_FALSE(holders.empty());
    ChatVault& reference = ann_;
    ASSERT_TRUE(holds_space(reference)) << "the owner is never removed";
    const SpaceSummary final_state = summary(reference);
    const std::set<std::string> members = members_at(reference, final_state.current_epoch, final_state.current_epoch);
    std::set<std::string> holding;
    for (ChatVault* vault : holders) {
      holding.insert(id(*vault));
      const SpaceSummary at = summary(*vault);
      EXPECT_EQ(at.current_epoch, final_state.current_epoch) << name(*vault);
      EXPECT_EQ(at.confirmation_tag_short, final_state.confirmation_tag_short) << name(*vault);
      EXPECT_EQ(members_at(*vault, at.current_epoch, at.current_epoch), members) << name(*vault);
      auto stuck = space_cannot_catch_up(*vault, space_id_);
      ASSERT_TRUE(stuck) << stuck.error();
      EXPECT_FALSE(*stuck) << name(*vault) << " says it cannot catch up";
    }
    EXPECT_EQ(holding, members) << "the workspace is held by exactly its members";

    // Every member holds every post of the others who remain.
    for (ChatVault* reader : holders) {
      for (ChatVault* author : holders) {
        EXPECT_EQ(store::testing::query_text(store::testing::raw_connection(*reader),
                                             "SELECT COUNT(*) FROM space_messages WHERE sender_peer_id = '" +
                                                 id(*author) + "' AND is_deleted = 0"),
                  std::to_string(posts_by_[author]))
            << name(*reader) << " reading " << name(*author);
      }
    }

    // Neither a post nor a key of the final state once a member was removed reaches them.
    std::map<std::uint64_t, std::string> final_tags;
    for (std::uint64_t epoch = base_epoch_; epoch <= final_state.current_epoch; ++epoch) {
      auto state = load_space_epoch(reference, space_id_, epoch);
      ASSERT_TRUE(state) << state.error();
      final_tags[epoch] = short_confirmation_tag(*state);
    }
    for (ChatVault* vault : everyone()) {
      if (members.contains(id(*vault))) {
        continue;
      }
      std::uint64_t removed_at = final_state.current_epoch;
      for (std::uint64_t epoch = base_epoch_; epoch <= final_state.current_epoch; ++epoch) {
        if (!members_at(reference, epoch, final_state.current_epoch).contains(id(*vault))) {
          removed_at = epoch;
          break;
        }
      }
      for (const InFlight& sent : delivered_) {
        if (sent.post && sent.outgoing.peer_id == id(*vault) && sent.sealed_at_epoch >= removed_at) {
          EXPECT_NE(final_tags[sent.sealed_at_epoch], sent.sealed_in_state)
              << "a post sent to " << name(*vault) << ", removed at Epoch #" << removed_at
              << ", in the state of Epoch #" << sent.sealed_at_epoch;
        }
      }
      for (const auto& [epoch, tag] : states_entered_[vault]) {
        if (epoch >= removed_at && final_tags.contains(epoch)) {
          EXPECT_NE(final_tags[epoch], tag) << name(*vault) << ", removed at Epoch #" << removed_at
                                            << ", entered the state of Epoch #" << epoch;
        }
      }
    }
  }

  ChatVault* dee_ = nullptr;
  ChatVault* eve_ = nullptr;
  std::string space_id_;
  std::uint64_t base_epoch_ = 0;
  std::map<std::pair<std::string, std::string>, std::deque<InFlight>> queues_;
  std::vector<InFlight> delivered_;
  std::map<ChatVault*, std::set<std::pair<std::uint64_t, std::string>>> states_entered_;
  std::map<ChatVault*, int> posts_by_;
};

TEST_P(EpochChains, EveryMemberEndsInOneStateWithEveryPost) {
  const auto [schedule, seed] = GetParam();
  switch (schedule) {
    case Schedule::ThreeAdminsAtOnce:
      change(ann_, rotate_space_epoch(ann_, space_id_, "Ann's"));
      change(bob_, remove_member_from_space(bob_, space_id_, id(*dee_)));
      change(cem_, rotate_space_epoch(cem_, space_id_, "Cem's"));
      break;
    case Schedule::TwoBackToBackCrossingThird:
      change(bob_, remove_member_from_space(bob_, space_id_, id(*dee_)));
      change(bob_, rotate_space_epoch(bob_, space_id_, "Bob's"));
      change(cem_, rotate_space_epoch(cem_, space_id_, "Cem's"));
      break;
    case Schedule::OwnerRemovesActingAdmin:
      change(ann_, remove_member_from_space(ann_, space_id_, id(bob_)));
      change(bob_, rotate_space_epoch(bob_, space_id_, "Bob's"));
      change(cem_, rotate_space_epoch(cem_, space_id_, "Cem's"));
      break;
    case Schedule::OwnerDemotesActingAdmin:
      change(ann_, set_space_member_role(ann_, space_id_, id(bob_), SpaceRole::Member));
      change(bob_, remove_member_from_space(bob_, space_id_, id(*dee_)));
      break;
  }
  // Everybody posts before anything reaches them.
  for (ChatVault* vault : everyone()) {
    ASSERT_NO_FATAL_FAILURE(post(*vault, "during the race"));
    ++posts_by_[vault];
  }
  ASSERT_NO_FATAL_FAILURE(run_to_quiet(seed));
  // And once more after it settled, in whatever state each ended.
  for (ChatVault* vault : everyone()) {
    if (holds_space(*vault)) {
      ASSERT_NO_FATAL_FAILURE(post(*vault, "after the race"));
      ++posts_by_[vault];
    }
  }
  ASSERT_NO_FATAL_FAILURE(run_to_quiet(seed + 1000));
  expect_one_state_everywhere();
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, EpochChains,
    ::testing::Combine(::testing::Values(Schedule::ThreeAdminsAtOnce, Schedule::TwoBackToBackCrossingThird,
                                         Schedule::OwnerRemovesActingAdmin, Schedule::OwnerDemotesActingAdmin),
                       ::testing::Range(1U, 9U)),
    [](const ::testing::TestParamInfo<std::tuple<Schedule, unsigned>>& param) {
      return name_of(std::get<0>(param.param)) + "_seed" + std::to_string(std::get<1>(param.param));
    });

}  // namespace
}  // namespace quorvane::store::space
