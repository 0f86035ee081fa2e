// Five programs on one in-app relay: Ann owns a workspace with Bob (an
// admin), Cem, Dan and Eve. Cem's program is stopped for a weekend while
// the others post 500 posts and the keys change six times (a rotation, a
// role change, Eve and Dan each removed and invited again). Everything that
// waits for Cem stays at the relay, so when Cem is back the workspace
// catches up whole: every post, every key, one state with the others.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands/space_command_testkit.hpp"
#include "app/commands/space_relay_road_testkit.hpp"
#include "app/transports.hpp"

namespace quorvane::app {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Json;
using testing::SpaceProfile;

constexpr int kPosts = 500;
constexpr int kKeyChanges = 6;

class AwayMemberRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::gather_on_road_relay(everyone(), relay_url_));
    const testing::TeamSpace team = testing::create_team_space(ann_, bob_, {&cem_, &dan_, &eve_}, relay_url_);
    space_ = team.space;
    channel_ = team.channel;
    ASSERT_TRUE(eventually([&] { return at_one_epoch(everyone()); }, 60s));
  }

  std::vector<SpaceProfile*> everyone() { return {&ann_, &bob_, &cem_, &dan_, &eve_}; }

  // Every one of `members` holds the workspace at Ann's epoch with her
  // member list, and none says it cannot catch up.
  bool at_one_epoch(const std::vector<SpaceProfile*>& members) {
    const Json owner = ann_.space(space_);
    const std::set<std::string> owner_members = member_ids(owner);
    for (SpaceProfile* who : members) {
      const Json summary = who->space(space_);
      if (summary.is_null() || summary["current_epoch"] != owner["current_epoch"] ||
          summary["cannot_catch_up"] == true || member_ids(summary) != owner_members) {
        return false;
      }
    }
    return true;
  }

  static std::set<std::string> member_ids(const Json& summary) {
    std::set<std::string> ids;
    for (const auto& member : summary["members"]) ids.insert(member["peer_id"].get<std::string>());
    return ids;
  }

  // `count` posts, taken in turn by `authors`.
  void post_round(const std::vector<SpaceProfile*>& authors, int count) {
    for (int n = 0; n < count; ++n) {
      SpaceProfile& who = *authors[static_cast<std::size_t>(n) % authors.size()];
      const std::string text = fmt::format("{} post {}", who.peer_id(), posts_.size());
      who.ok("send_space_message", {{"spaceId", space_}, {"channelId", channel_}, {"text", text}});
      posts_.insert(text);
    }
  }

  // One key change by `admin`; the members still here take it in before
  // anyone posts again, as a team that is online would.
  void change(SpaceProfile& admin, std::string_view command, Json args, const std::vector<SpaceProfile*>& present) {
    args["spaceId"] = space_;
    admin.ok(command, args);
    ++key_changes_;
    ASSERT_TRUE(eventually([&] { return at_one_epoch(present); }, 60s)) << command;
  }

  testing::TempDir dir_;
  SpaceProfile ann_{dir_.path(), "ann", "Ann"};
  SpaceProfile bob_{dir_.path(), "bob", "Bob"};
  SpaceProfile cem_{dir_.path(), "cem", "Cem"};
  SpaceProfile dan_{dir_.path(), "dan", "Dan"};
  SpaceProfile eve_{dir_.path(), "eve", "Eve"};
  std::string relay_url_;
  std::string space_;
  std::string channel_;
  std::set<std::string> posts_;
  int key_changes_ = 0;
};

TEST_F(AwayMemberRoad, AMemberAwayThroughFiveHundredPostsAndSixKeyChangesCatchesUpWhole) {
  const std::uint64_t epoch_before = ann_.space(space_)["current_epoch"];
  cem_.state().stop_client_transports();

  const std::vector<SpaceProfile*> all_here{&ann_, &bob_, &dan_, &eve_};
  const std::vector<SpaceProfile*> without_eve{&ann_, &bob_, &dan_};
  const std::vector<SpaceProfile*> without_dan{&ann_, &bob_, &eve_};
  const int round = kPosts / (kKeyChanges + 1);

  post_round(all_here, round);
  ASSERT_NO_FATAL_FAILURE(change(ann_, "rotate_space_epoch", {{"reason", "weekly"}}, all_here));
  post_round(all_here, round);
  ASSERT_NO_FATAL_FAILURE(
      change(ann_, "set_space_member_role", {{"peerId", dan_.peer_id()}, {"role", "moderator"}}, all_here));
  post_round(all_here, round);
  ASSERT_NO_FATAL_FAILURE(change(bob_, "remove_space_member", {{"peerId", eve_.peer_id()}}, without_eve));
  post_round(without_eve, round);
  ASSERT_NO_FATAL_FAILURE(change(bob_, "invite_space_member", {{"peerId", eve_.peer_id()}}, all_here));
  post_round(all_here, round);
  ASSERT_NO_FATAL_FAILURE(change(ann_, "remove_space_member", {{"peerId", dan_.peer_id()}}, without_dan));
  post_round(without_dan, round);
  ASSERT_NO_FATAL_FAILURE(change(ann_, "invite_space_member", {{"peerId", dan_.peer_id()}}, all_here));
  post_round(all_here, kPosts - static_cast<int>(posts_.size()));
  ASSERT_EQ(posts_.size(), static_cast<std::size_t>(kPosts));
  ASSERT_EQ(key_changes_, kKeyChanges);
  EXPECT_EQ(cem_.space(space_)["current_epoch"], epoch_before) << "Cem's program was away";

  // Cem comes back: the whole weekend is waiting at the relay.
  testing::run_on(cem_.app().executor(), sync_transports(cem_.state(), cem_.page_events()));
  ASSERT_TRUE(eventually([&] { return at_one_epoch(everyone()); }, 180s))
      << "Cem at " << cem_.space(space_)["current_epoch"] << ", Ann at " << ann_.space(space_)["current_epoch"];
  std::set<std::string> read;
  ASSERT_TRUE(eventually(
      [&] {
        read = testing::channel_texts(cem_, space_, channel_);
        return read == posts_;
      },
      180s))
      << read.size() << " of " << posts_.size();
  EXPECT_EQ(cem_.space(space_)["confirmation_tag_short"], ann_.space(space_)["confirmation_tag_short"]);
}

}  // namespace
}  // namespace quorvane::app
