// Own changes no road took: kept once per message and kind, sent as the
// message stands when they go, dropped once sent unless changed again.

#include "store/pending_changes.hpp"

#include <gtest/gtest.h>

#include "store/kept_outbox_testkit.hpp"
#include "store/message_changes.hpp"

namespace quorvane::store {
namespace {

using testing::must;
namespace kind = crypto::message_kind;

class PendingChanges : public testing::KeptOutboxTest {
 protected:
  std::vector<PendingDmChange> pending() { return must(list_pending_dm_changes(ann_, 25)); }
  // What Bob reads in the change's envelope as it would go now.
  std::optional<crypto::MessageKind> going_out(const PendingDmChange& change) {
    // Encrypting is not a plain read: a change with nothing left to say is dropped from the store,
    // so calling this can shrink the next pending().
    return read_by(bob_, must(encrypt_pending_dm_change(ann_, change)));
  }
};

TEST_F(PendingChanges, ChangesMadeOneAfterAnotherGoOutOnceAsTheMessageStandsThen) {
  must(edit_dm_message(ann_, bob_id_, first_.id, "second"));
  must(keep_undelivered_dm_change(ann_, bob_id_, first_.id, DmChangeKind::Edit, ""));
  must(toggle_dm_reaction(ann_, bob_id_, first_.id, "👍"));
  // The padded emoji must end up in the same row as the plain one kept further down.
  must(keep_undelivered_dm_change(ann_, bob_id_, first_.id, DmChangeKind::Reaction, " 👍 "));
  must(edit_dm_message(ann_, bob_id_, first_.id, "third"));
  // This is the third keep, but it falls on the first edit's row, so it adds no row and the edit
  // stays ahead of the reaction.
  must(keep_undelivered_dm_change(ann_, bob_id_, first_.id, DmChangeKind::Edit, ""));

  const auto kept = pending();
  ASSERT_EQ(kept.size(), 2u) << "one edit, one reaction";
  EXPECT_EQ(kept[0].kind, DmChangeKind::Edit);
  EXPECT_EQ(kept[1].emoji, "👍");
  EXPECT_EQ(going_out(kept[0]), crypto::MessageKind(kind::EditMessage{first_.id, "third"}));
  EXPECT_EQ(going_out(kept[1]), crypto::MessageKind(kind::Reaction{first_.id, "👍", true}));

  // Changed again after it was listed: settling the older listing keeps it.
  must(toggle_dm_reaction(ann_, bob_id_, first_.id, "👍"));
  // Raises the row's revision past the one in kept[1]. The second toggle has also removed the
  // reaction, which is why false goes out below.
  must(keep_undelivered_dm_change(ann_, bob_id_, first_.id, DmChangeKind::Reaction, "👍"));
  must(settle_pending_dm_change(ann_, kept[0]));
  // Carries the older revision, so it removes nothing, while kept[0] was not kept again and does
  // go.
  must(settle_pending_dm_change(ann_, kept[1]));
  const auto left = pending();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(going_out(left[0]), crypto::MessageKind(kind::Reaction{first_.id, "👍", false}));
  must(settle_pending_dm_change(ann_, left[0]));
  EXPECT_TRUE(pending().empty());
}

TEST_F(PendingChanges, AnEditOfADeletedMessageIsDroppedAndTheDeletionGoes) {
  must(edit_dm_message(ann_, bob_id_, first_.id, "edited"));
  must(keep_undelivered_dm_change(ann_, bob_id_, first_.id, DmChangeKind::Edit, ""));
  must(delete_dm_message(ann_, bob_id_, first_.id));
  must(keep_undelivered_dm_change(ann_, bob_id_, first_.id, DmChangeKind::Delete, ""));

  const auto kept = pending();
  ASSERT_EQ(kept.size(), 2u);
  // This call also drops the edit's row, so the count of one below holds only after it.
  EXPECT_EQ(going_out(kept[0]), std::nullopt);
  EXPECT_EQ(going_out(kept[1]), crypto::MessageKind(kind::DeleteMessage{first_.id}));
  EXPECT_EQ(pending().size(), 1u) << "the edit has nothing left to say";
}

TEST_F(PendingChanges, ChangesToABlockedContactWait) {
  must(keep_undelivered_dm_change(ann_, bob_id_, first_.id, DmChangeKind::Delete, ""));
  // Blocking hides the change from the listing without removing its row, as the unblocking below
  // shows.
  must(sql::execute(ann_.connection(), "UPDATE contacts SET is_blocked = 1 WHERE peer_id = ?1", bob_id_));
  EXPECT_TRUE(pending().empty());
  must(sql::execute(ann_.connection(), "UPDATE contacts SET is_blocked = 0 WHERE peer_id = ?1", bob_id_));
  EXPECT_EQ(pending().size(), 1u);
  // The contact is unblocked again by now, so only left_out can empty this listing.
  const std::string left_out[] = {bob_id_};
  EXPECT_TRUE(must(list_pending_dm_changes(ann_, 25, left_out)).empty()) << "left out of this listing";
}

}  // namespace
}  // namespace quorvane::store
