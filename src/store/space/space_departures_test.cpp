// Ann removes Cem (or Cem leaves) while Cem still holds the keys of the
// epochs he was in. What he posted just before still counts where it comes
// shortly after the device applied his departure, on that device's own
// clock, and only so many posts; anything later is refused, also after a
// restart, and none of his other events is taken.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/attachments.hpp"
#include "store/space/space_departures.hpp"
#include "store/space/space_message_changes.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/test_space_vaults.hpp"

namespace quorvane::store::space {
namespace {

using testing::addressed_to;

class Departures : public testing::ThreeVaultsTest {
 protected:
  void SetUp() override {
    ThreeVaultsTest::SetUp();
    space_id_ = three_member_space();
    auto space = get_space(ann_, space_id_);
    ASSERT_TRUE(space && *space);
    channel_id_ = (**space).channels[0].channel_id;
  }

  OutgoingSpaceMessage post(ChatVault& author, const std::string& text) {
    auto posted = encrypt_outgoing_space_message_with_attachment(author, space_id_, channel_id_, std::nullopt, text,
                                                                 std::nullopt, "relay");
    EXPECT_TRUE(posted) << posted.error();
    return posted ? std::move(*posted) : OutgoingSpaceMessage{};
  }

  // Hands `to` what is addressed to it; whether every envelope was taken,
  // else the first refusal.
  std::string take(ChatVault& to, const std::vector<OutgoingSpaceEnvelope>& envelopes) {
    for (const auto& outgoing : addressed_to(envelopes, id(to))) {
      auto outcome = process_incoming_envelope(to, outgoing.envelope, "relay");
      if (!outcome) {
        return outcome.error().to_string();
      }
      release_due(to, *outcome);
    }
    return "taken";
  }

  // Ann removes Cem; only `appliers` take the removal (Cem keeps his keys).
  void remove_cem(const std::vector<ChatVault*>& appliers) {
    auto removal = remove_member_from_space(ann_, space_id_, id(cem_));
    ASSERT_TRUE(removal) << removal.error();
    for (ChatVault* vault : appliers) {
      ASSERT_EQ(take(*vault, removal->envelopes), "taken") << id(*vault);
    }
  }

  std::string posts_of_cem(ChatVault& vault) {
    return store::testing::query_text(store::testing::raw_connection(vault),
                                      "SELECT COUNT(*) FROM space_messages WHERE sender_peer_id = '" + id(cem_) + "'");
  }

  static std::string posts_and_reactions(ChatVault& vault) {
    auto& db = store::testing::raw_connection(vault);
    return store::testing::query_text(
               db, "SELECT group_concat(id || hex(body_ciphertext) || is_deleted || ifnull(edited_at_ms, '-'), '|') "
                   "FROM space_messages") +
           "\n" + store::testing::query_text(db, "SELECT group_concat(message_id || emoji, '|') FROM message_reactions");
  }

  void restart(ChatVault& vault) {
    vault = store::testing::reopen_vault(std::move(vault), options_);
    ASSERT_TRUE(vault.unlock(std::nullopt));
  }

  static constexpr const char* kRefused = "permission denied: Sender is not a member";
  std::string space_id_;
  std::string channel_id_;
};

// Ann applies the removal at once, Bob an hour later: the post Cem made
// just before reaches Bob, whose window is open, and no longer Ann.
TEST_F(Departures, APostMadeJustBeforeTheRemovalCountsWhileTheWindowOfTheDeviceThatAppliedItIsOpen) {
  const OutgoingSpaceMessage before = post(cem_, "just before");
  auto removal = remove_member_from_space(ann_, space_id_, id(cem_));
  ASSERT_TRUE(removal) << removal.error();
  clock_.advance_ms(60 * 60 * 1000);
  ASSERT_EQ(take(bob_, removal->envelopes), "taken");
  clock_.advance_ms(kLatePostWindowMs - 1000);
  EXPECT_EQ(take(bob_, before.envelopes), "taken");
  EXPECT_EQ(take(ann_, before.envelopes), kRefused);
  EXPECT_EQ(posts_of_cem(bob_), "1");
  EXPECT_EQ(posts_of_cem(ann_), "0");
}

// Cem never takes his removal and goes on posting with his old keys. The
// window is kept in the vault: a restart in the middle of it opens no new
// one, and after it nothing of his is taken, however often the members
// start again.
TEST_F(Departures, ARemovedMembersPostAfterTheWindowIsRefusedAlsoAcrossRestarts) {
  ASSERT_NO_FATAL_FAILURE(remove_cem({&ann_, &bob_}));
  clock_.advance_ms(kLatePostWindowMs - 60 * 1000);
  ASSERT_NO_FATAL_FAILURE(restart(ann_));
  ASSERT_NO_FATAL_FAILURE(restart(bob_));
  clock_.advance_ms(2 * 60 * 1000);
  const OutgoingSpaceMessage after = post(cem_, "after the removal");
  for (ChatVault* member : {&ann_, &bob_}) {
    EXPECT_EQ(take(*member, after.envelopes), kRefused) << id(*member);
  }
  ASSERT_NO_FATAL_FAILURE(restart(ann_));
  ASSERT_NO_FATAL_FAILURE(restart(bob_));
  clock_.advance_ms(7LL * 24 * 60 * 60 * 1000);
  const OutgoingSpaceMessage week_later = post(cem_, "a week later");
  for (ChatVault* member : {&ann_, &bob_}) {
    EXPECT_EQ(take(*member, week_later.envelopes), kRefused) << id(*member);
    EXPECT_EQ(posts_of_cem(*member), "0") << id(*member);
    EXPECT_EQ(store::testing::query_text(store::testing::raw_connection(*member),
                                         "SELECT SUM(unread_count) FROM space_channels"),
              "0")
        << id(*member);
  }
}

// Within the window only so many of a departed member's posts are taken.
TEST_F(Departures, OnlySoManyLatePostsOfADepartedMemberAreTaken) {
  ASSERT_NO_FATAL_FAILURE(remove_cem({&bob_}));
  for (std::int64_t n = 0; n < kLatePostLimit; ++n) {
    ASSERT_EQ(take(bob_, post(cem_, "late " + std::to_string(n)).envelopes), "taken") << n;
  }
  EXPECT_EQ(take(bob_, post(cem_, "one too many").envelopes), kRefused);
  EXPECT_EQ(posts_of_cem(bob_), std::to_string(kLatePostLimit));
}

// Cem posts twice and leaves; his leave arrives first. The post that comes
// at once counts; the one held back until the window closed does not,
// which is all a post sealed with his old keys after leaving can be.
TEST_F(Departures, AMemberWhoLeftHasWhatItPostedJustBeforeTakenAndNothingOnceTheWindowClosed) {
  const OutgoingSpaceMessage first = post(cem_, "before leaving");
  const OutgoingSpaceMessage held_back = post(cem_, "held back");
  auto left = leave_or_delete_space(cem_, space_id_);
  ASSERT_TRUE(left) << left.error();
  for (ChatVault* member : {&ann_, &bob_}) {
    ASSERT_EQ(take(*member, *left), "taken") << id(*member);
    EXPECT_EQ(take(*member, first.envelopes), "taken") << id(*member);
  }
  clock_.advance_ms(kLatePostWindowMs + 1);
  for (ChatVault* member : {&ann_, &bob_}) {
    EXPECT_EQ(take(*member, held_back.envelopes), kRefused) << id(*member);
    EXPECT_EQ(posts_of_cem(*member), "1") << id(*member);
  }
}

// Within the window, what Cem sends after his removal beside posts is
// refused on every path; only the file of a post he made before comes whole.
TEST_F(Departures, NoOtherEventOfADepartedMemberIsTakenButTheFileOfALatePost) {
  const OutgoingSpaceMessage own = post(cem_, "his own");
  ASSERT_EQ(take(bob_, own.envelopes), "taken");
  const SecretVector bytes(crypto::AttachmentPayload::kChunkBytes + 100, 0x3c);
  auto with_file = encrypt_outgoing_space_with_raw_attachment(
      cem_, space_id_, channel_id_, std::nullopt, "a file just before",
      RawAttachmentInput{
          .attachment_id = "att_late", .filename = "late.bin", .mime_type = "application/octet-stream", .bytes = bytes},
      "relay");
  ASSERT_TRUE(with_file) << with_file.error();
  auto file_chunks = wrap_space_events_for_peer(cem_, id(bob_), with_file->file_chunks);
  ASSERT_TRUE(file_chunks) << file_chunks.error();
  auto unannounced = encrypt_outgoing_space_with_raw_attachment(
      cem_, space_id_, channel_id_, std::nullopt, "never announced here",
      RawAttachmentInput{.attachment_id = "att_unannounced",
                         .filename = "x.bin",
                         .mime_type = "application/octet-stream",
                         .bytes = bytes},
      "relay");
  ASSERT_TRUE(unannounced) << unannounced.error();
  auto stray_chunks = wrap_space_events_for_peer(cem_, id(bob_), unannounced->file_chunks);
  ASSERT_TRUE(stray_chunks) << stray_chunks.error();

  ASSERT_NO_FATAL_FAILURE(remove_cem({&ann_, &bob_}));
  auto reaction = toggle_space_reaction(cem_, space_id_, channel_id_, own.message.id, "👍");
  auto edit = edit_space_message(cem_, space_id_, channel_id_, own.message.id, "edited after");
  auto huddle = encrypt_space_huddle_signal(cem_, space_id_, channel_id_, std::nullopt, HuddleSignalKind::Join, false,
                                            std::nullopt, std::nullopt);
  auto deletion = delete_space_message(cem_, space_id_, channel_id_, own.message.id);
  ASSERT_TRUE(reaction && edit && huddle && deletion);
  const struct {
    const char* what;
    std::vector<OutgoingSpaceEnvelope> envelopes;
  } refused[] = {{"reaction", reaction->envelopes},
                 {"edit", *edit},
                 {"huddle signal", *huddle},
                 {"deletion", *deletion},
                 {"chunk of a file he never announced here", *stray_chunks}};
  const std::string rows = posts_and_reactions(bob_);
  for (const auto& event : refused) {
    EXPECT_EQ(take(bob_, event.envelopes), "permission denied: Not a workspace member") << event.what;
  }
  EXPECT_EQ(posts_and_reactions(bob_), rows) << "nothing changed";

  EXPECT_EQ(take(bob_, with_file->envelopes), "taken");
  EXPECT_EQ(take(bob_, *file_chunks), "taken");
  auto file = get_attachment_bytes(bob_, "att_late");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->content, bytes);
}

}  // namespace
}  // namespace quorvane::store::space
