/*
 * Runs the three contact setters against a real vault that holds one contact, Bob. The tests look
 * at the returned record and, where it matters, at the stored row or the block test as well, so a
 * setter that reports a change without writing it would be caught. Refusals are checked for an
 * unknown peer, for blocking oneself and for a locked vault.
 */
#include "store/contact_flags.hpp"

#include <gtest/gtest.h>

#include <string>

#include "store/contact_blocking.hpp"
#include "store/contacts.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

using testing::TestPeer;

class ContactFlags : public testing::UnlockedVaultTest {
 protected:
  // Bob's contact is added through the ordinary bundle path, so it starts with the name "Bob" from
  // his bundle, which the locked test expects to find unchanged.
  void SetUp() override {
    UnlockedVaultTest::SetUp();
    ASSERT_TRUE(upsert_contact_from_bundle(vault_, bob_.bundle("Bob"), std::nullopt));
  }

  // Reads the name from the row itself and not through get_contact, so it still works after the
  // vault has been locked.
  std::string stored_name() {
    auto& db = testing::raw_connection(vault_);
    return testing::query_text(db, "SELECT display_name FROM contacts WHERE peer_id = '" + bob_.peer_id() + "'");
  }

  TestPeer bob_;
};

TEST_F(ContactFlags, RenameTrimsAndCountsCharacters) {
  const std::string sixty_four(64, 'x');
  // These 64 characters take 128 bytes, so a limit counted in bytes would refuse a name that must
  // be accepted.
  std::string sixty_four_wide;
  for (int i = 0; i < 64; ++i) {
    sixty_four_wide += "\xC3\xA9";  // é: two bytes, one character
  }
  struct Case {
    std::string input;
    std::optional<std::string> stored;  // none: refused
  };
  // The limit is tested from both sides: 64 characters pass and 65 are refused. A name of three
  // blanks is refused like an empty one because it is trimmed first.
  const Case cases[] = {
      {"  Robert \t", "Robert"},
      {"\xE3\x80\x80Zoë\xE3\x80\x80", "Zoë"},  // ideographic spaces around
      {sixty_four, sixty_four},
      {sixty_four_wide, sixty_four_wide},
      {sixty_four + "y", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto renamed = rename_contact(vault_, bob_.peer_id(), c.input);
    if (c.stored) {
      ASSERT_TRUE(renamed) << c.input << ": " << renamed.error();
      EXPECT_EQ(renamed->display_name, *c.stored);
      EXPECT_EQ(stored_name(), *c.stored);
    } else {
      ASSERT_FALSE(renamed) << c.input;
      // The setter supplies just the part after the colon; the prefix comes from the error's own
      // text form.
      EXPECT_EQ(renamed.error().to_string(), "invalid workspace operation: Contact name must be 1..64 characters");
    }
  }
}

TEST_F(ContactFlags, UnknownPeerIsContactNotFound) {
  const std::string stranger = "quor_000000000000000000000000";
  // All three calls have run before the loop looks at the first result.
  for (const auto& result : {rename_contact(vault_, stranger, "X"), set_contact_pinned(vault_, stranger, true),
                             set_contact_blocked(vault_, stranger, true)}) {
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<StoreError::ContactNotFound>()) << result.error();
    EXPECT_EQ(result.error().get_if<StoreError::ContactNotFound>()->peer_id, stranger);
  }
}

TEST_F(ContactFlags, PinAndBlockRoundTrip) {
  auto pinned = set_contact_pinned(vault_, bob_.peer_id(), true);
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_TRUE(pinned->is_pinned);
  EXPECT_FALSE(pinned->is_blocked);

  EXPECT_FALSE(is_contact_blocked(vault_, bob_.peer_id()));
  auto blocked = set_contact_blocked(vault_, bob_.peer_id(), true);
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_TRUE(blocked->is_blocked);
  // Blocking writes its own column alone, so the pin set earlier must survive it.
  EXPECT_TRUE(blocked->is_pinned);
  EXPECT_TRUE(is_contact_blocked(vault_, bob_.peer_id()));

  auto unblocked = set_contact_blocked(vault_, bob_.peer_id(), false);
  ASSERT_TRUE(unblocked) << unblocked.error();
  EXPECT_FALSE(unblocked->is_blocked);
  EXPECT_FALSE(is_contact_blocked(vault_, bob_.peer_id()));
  EXPECT_TRUE(set_contact_pinned(vault_, bob_.peer_id(), false).value().is_pinned == false);
}

TEST_F(ContactFlags, NoteToSelfCannotBeBlockedButCanBeUnblocked) {
  // The refusal would come without a contact row too, but the unblocking at the end needs one, or
  // it would give ContactNotFound.
  ASSERT_TRUE(ensure_self_notes_contact(vault_));
  auto blocked = set_contact_blocked(vault_, local_peer_id_, true);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(), "invalid workspace operation: Cannot block local Note to Self");
  // The refusal must also leave the row as it was, not just return an error.
  EXPECT_FALSE(is_contact_blocked(vault_, local_peer_id_));

  auto unblocked = set_contact_blocked(vault_, local_peer_id_, false);
  ASSERT_TRUE(unblocked) << unblocked.error();
  EXPECT_FALSE(unblocked->is_blocked);
}

// The change is read back for the page; a locked vault cannot do that and
// so must not write the change it then reports as failed.
TEST_F(ContactFlags, LockedVaultWritesNothing) {
  vault_.lock();
  for (const auto& result : {rename_contact(vault_, bob_.peer_id(), "Robert"),
                             set_contact_pinned(vault_, bob_.peer_id(), true),
                             set_contact_blocked(vault_, bob_.peer_id(), true)}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<StoreError::VaultLocked>()) << result.error();
  }
  // These reads need no key, so they can look at the rows while the vault is still locked.
  EXPECT_EQ(stored_name(), "Bob");
  EXPECT_FALSE(is_contact_blocked(vault_, bob_.peer_id()));
  auto& db = testing::raw_connection(vault_);
  EXPECT_EQ(testing::query_text(db, "SELECT is_pinned FROM contacts"), "0");
}

}  // namespace
}  // namespace quorvane::store
