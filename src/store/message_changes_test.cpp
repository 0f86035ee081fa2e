/*
 * Checks edits, deletions and reaction toggles against a pair of vaults, where vault_ belongs to
 * the local user and bob_vault_ to the peer. Most tests insert rows straight into vault_, call one
 * change function, then read the row back or count rows in the tables. The last test instead sends
 * a real message and feeds each returned envelope to Bob's vault, so it covers the way from the
 * local write to the peer's copy. The clock is moved by hand, which makes the stored times
 * predictable.
 */
#include "store/message_changes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.hpp"
#include "store/attachments.hpp"
#include "store/incoming_changes.hpp"
#include "store/message_history.hpp"
#include "store/message_rows.hpp"
#include "store/outgoing_messages.hpp"
#include "store/test_two_vaults.hpp"

namespace quorvane::store {
namespace {

using testing::count_rows;
using testing::insert_message;
using testing::MessageRow;

// Adds two shortcuts to the paired vaults: one to place an own message in the conversation with
// Bob, one to load a message as the store's readers see it.
class MessageChanges : public testing::PairedVaultTest {
 protected:
  // Writes the row directly instead of sending, so the test chooses the id. The direction has to
  // be set to outgoing, since the change functions take ownership from that column.
  void own(std::string id, std::string text = "draft") {
    insert_message(vault_, MessageRow{.id = std::move(id), .peer_id = bob_id_, .text = std::move(text),
                                      .direction = "outgoing"});
  }

  // Selects by id alone, so it also finds messages of other conversations and tombstones. When the
  // row cannot be decoded the expectation fails and an empty message is returned, letting the test
  // go on.
  StoredMessage read(std::string_view id) {
    auto statement = sql::prepare(vault_.connection(),
                                  fmt::format("SELECT {} FROM messages WHERE id = ?1", kMessageRowColumns), id);
    EXPECT_TRUE(statement && sql::next_row(*statement).value_or(false)) << id;
    auto message = read_message_row(vault_, *statement);
    EXPECT_TRUE(message) << message.error();
    return message.value_or(StoredMessage{});
  }
};

// Runs accepted and refused edits through one table, then checks the order of the blank-text and
// lock checks.
TEST_F(MessageChanges, EditRules) {
  own("own");
  own("own-deleted");
  // Deleting through the real function gives the row the same tombstone state that the edit query
  // filters out.
  ASSERT_TRUE(delete_dm_message(vault_, bob_id_, "own-deleted"));
  insert_message(vault_, MessageRow{.id = "theirs", .peer_id = bob_id_});
  // Outgoing and not deleted, so the conversation's peer id is the one condition that can refuse
  // it.
  insert_message(vault_, MessageRow{.id = "elsewhere", .peer_id = "quor_cccccccccccccccccccccccc",
                                    .direction = "outgoing"});
  const std::string not_yours = "permission denied: You can only edit your own messages";
  struct Case {
    std::string id;
    std::string text;
    std::string error;  // empty: accepted
  };
  // The cases run in order on the same rows. The second edit shows that an edited message stays
  // editable, and the last text mixes ASCII blanks with U+3000, the ideographic space, which
  // trimming must also remove for the text to count as empty.
  const Case cases[] = {
      {"own", "  better  ", ""},
      {"own", "again", ""},  // any number of times
      {"theirs", "x", not_yours},
      {"own-deleted", "x", not_yours},
      {"elsewhere", "x", not_yours},
      {"unknown", "x", not_yours},
      {"own", " \t\xE3\x80\x80", "invalid workspace operation: Edited text cannot be empty"},
  };
  for (const Case& c : cases) {
    // A new time for each case makes the edited_at_ms check meaningful: an edit that kept the time
    // of the one before would be off by at least one millisecond.
    clock_.advance_ms(1);
    auto edited = edit_dm_message(vault_, bob_id_, c.id, c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(edited) << c.id << ": " << edited.error();
      EXPECT_EQ(edited->to_peer_id, bob_id_);
      EXPECT_FALSE(edited->payload_b64.empty());
      const StoredMessage message = read(c.id);
      EXPECT_EQ(message.text, text::trim(c.text));
      EXPECT_EQ(message.edited_at_ms, clock_.now_ms());
    } else {
      ASSERT_FALSE(edited) << c.id;
      EXPECT_EQ(edited.error().to_string(), c.error) << c.id;
    }
  }
  // The blank edit came after "again", so this also shows that the refusal left the text alone.
  EXPECT_EQ(read("own").text, "again");

  vault_.lock();
  // With the vault locked, a blank text still gets the text error, which holds because
  // edit_dm_message trims and tests the text before it asks for the key material.
  auto blank = edit_dm_message(vault_, bob_id_, "own", "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().to_string(), "invalid workspace operation: Edited text cannot be empty");
  auto locked = edit_dm_message(vault_, bob_id_, "own", "x");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is<StoreError::VaultLocked>());
}

// Follows an own message with attachment and reaction through two deletions, then tries the rows
// that must be refused.
TEST_F(MessageChanges, DeleteRules) {
  // The attachment is saved before the message that names it, and no other row names it, so
  // deleting the message should remove it.
  ASSERT_TRUE(save_raw_encrypted_attachment(vault_, "att_1", "a.png", "image/png", std::vector<std::uint8_t>{1, 2}));
  insert_message(vault_, MessageRow{.id = "own", .peer_id = bob_id_, .text = "secret", .direction = "outgoing",
                                    .attachment_id = "att_1"});
  testing::insert_reaction(vault_, "dm", "own", bob_id_, "x", 1);
  insert_message(vault_, MessageRow{.id = "theirs", .peer_id = bob_id_});

  for (int attempt = 0; attempt < 2; ++attempt) {  // a tombstone can be deleted again
    auto deleted = delete_dm_message(vault_, bob_id_, "own");
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(deleted->to_peer_id, bob_id_);
  }
  // Read after the second deletion, so the state below has to survive a repeat.
  const StoredMessage tombstone = read("own");
  EXPECT_TRUE(tombstone.is_deleted);
  EXPECT_EQ(tombstone.text, "");
  EXPECT_FALSE(tombstone.attachment);
  EXPECT_EQ(tombstone.reactions.size(), 1U);  // reactions stay with the row
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM attachments"), 0);
  // The reference in the row is cleared along with the file, so the tombstone does not point at an
  // attachment that is gone.
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM messages WHERE id = 'own' AND attachment_id IS NULL"), 1);

  auto theirs = delete_dm_message(vault_, bob_id_, "theirs");
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().to_string(), "permission denied: You can only delete your own 1-1 messages");
  auto unknown = delete_dm_message(vault_, bob_id_, "unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "invalid workspace operation: Message not found");
  // The id exists and is outgoing, but the query also asks for the peer, so the answer is "not
  // found" and not "permission denied".
  auto other_conversation = delete_dm_message(vault_, "quor_cccccccccccccccccccccccc", "own");
  ASSERT_FALSE(other_conversation);
  EXPECT_EQ(other_conversation.error().to_string(), "invalid workspace operation: Message not found");
}

// Another row may name the same attachment (a retried message, or a peer
// who names a known id): only the last reference takes the attachment along.
TEST_F(MessageChanges, DeletionKeepsAnAttachmentOthersStillName) {
  for (const char* id : {"att_own", "att_theirs"}) {
    ASSERT_TRUE(save_raw_encrypted_attachment(vault_, id, "a.png", "image/png", std::vector<std::uint8_t>{1, 2}));
  }
  // att_own starts with two references, both own messages; att_theirs gets three, two incoming
  // messages and one workspace message.
  insert_message(vault_, MessageRow{.id = "own-1", .peer_id = bob_id_, .direction = "outgoing",
                                    .attachment_id = "att_own"});
  insert_message(vault_, MessageRow{.id = "own-2", .peer_id = bob_id_, .direction = "outgoing",
                                    .attachment_id = "att_own"});
  insert_message(vault_, MessageRow{.id = "theirs-1", .peer_id = bob_id_, .attachment_id = "att_theirs"});
  insert_message(vault_, MessageRow{.id = "theirs-2", .peer_id = bob_id_, .attachment_id = "att_theirs"});
  testing::insert_space_message(vault_, "space-1", "att_theirs", std::nullopt);
  const auto attachment_count = [&](std::string_view id) {
    return count_rows(vault_, fmt::format("SELECT COUNT(*) FROM attachments WHERE attachment_id = '{}'", id));
  };

  // own-2 still names att_own, so the count stays at 1 after the first deletion.
  ASSERT_TRUE(delete_dm_message(vault_, bob_id_, "own-1"));
  EXPECT_EQ(attachment_count("att_own"), 1);
  // The peer's deletions come through a different function but must follow the same rule about
  // remaining references.
  ASSERT_TRUE(apply_incoming_dm_delete(vault_, bob_id_, "theirs-1"));
  EXPECT_EQ(attachment_count("att_theirs"), 1);
  ASSERT_TRUE(apply_incoming_dm_delete(vault_, bob_id_, "theirs-2"));
  EXPECT_EQ(attachment_count("att_theirs"), 1);  // the workspace message still names it

  // This removes the second and last reference to att_own, so now the attachment goes too.
  ASSERT_TRUE(delete_dm_message(vault_, bob_id_, "own-2"));
  EXPECT_EQ(attachment_count("att_own"), 0);
}

TEST_F(MessageChanges, ReactionToggles) {
  own("m");
  struct Step {
    std::string emoji;
    bool active;  // expected state afterwards
  };
  // Each step depends on the rows left by the ones before. Thumbs-up goes on, off and on again,
  // then the heart is added beside it, so the user ends with two reactions.
  const Step steps[] = {
      {"\xF0\x9F\x91\x8D", true},         // 👍 on
      {"  \xF0\x9F\x91\x8D\t", false},    // the same row, given with blanks: off
      {"\xF0\x9F\x91\x8D", true},         // on again
      {"\xE2\x9D\xA4", true},             // ❤ on
  };
  for (const Step& step : steps) {
    clock_.advance_ms(1);
    auto toggled = toggle_dm_reaction(vault_, bob_id_, "m", step.emoji);
    ASSERT_TRUE(toggled) << toggled.error();
    EXPECT_EQ(toggled->active, step.active) << step.emoji;
    EXPECT_EQ(toggled->envelope.to_peer_id, bob_id_);
  }
  testing::insert_reaction(vault_, "dm", "m", bob_id_, "\xE2\x9D\xA4", 0);  // Bob's ❤, set earliest

  // Byte order of the emoji: U+2764 (E2 ..) before U+1F44D (F0 ..).
  const auto reactions = read("m").reactions;
  ASSERT_EQ(reactions.size(), 2U);
  // Bob is listed first because his reaction carries time 0, although its row was inserted last.
  // The final true says that the user of the vault being read is among those who reacted.
  EXPECT_EQ(reactions[0], (ReactionSummary{"\xE2\x9D\xA4", 2, {bob_id_, local_peer_id_}, true}));
  EXPECT_EQ(reactions[1], (ReactionSummary{"\xF0\x9F\x91\x8D", 1, {local_peer_id_}, true}));

  // Blank and empty texts have nothing left after trimming, and "123456789" has nine characters,
  // one above the limit of eight.
  for (const std::string emoji : {"   ", "123456789", ""}) {
    auto refused = toggle_dm_reaction(vault_, bob_id_, "m", emoji);
    ASSERT_FALSE(refused) << emoji;
    EXPECT_EQ(refused.error().to_string(), "invalid workspace operation: Invalid emoji");
  }
  // The thumbs-up was still set after the refused calls, so this toggle turns it off. Of the
  // user's own rows the heart alone remains, which the count of 1 confirms once Bob's row is left
  // out.
  auto twice_off = toggle_dm_reaction(vault_, bob_id_, "m", "\xF0\x9F\x91\x8D");
  ASSERT_TRUE(twice_off);
  EXPECT_FALSE(twice_off->active);
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM message_reactions WHERE peer_id != '" + bob_id_ + "'"), 1);
}

// The change is the user's and is kept even when the peer cannot be told.
TEST_F(MessageChanges, ChangesStayWhenNoEnvelopeCanBeBuilt) {
  const std::string lonely = "quor_dddddddddddddddddddddddd";  // no contact, no session, no bundle
  insert_message(vault_, MessageRow{.id = "e", .peer_id = lonely, .text = "old", .direction = "outgoing"});
  insert_message(vault_, MessageRow{.id = "d", .peer_id = lonely, .direction = "outgoing"});

  auto edited = edit_dm_message(vault_, lonely, "e", "new");
  ASSERT_FALSE(edited);
  EXPECT_TRUE(edited.error().is<StoreError::MissingContactBundle>()) << edited.error();
  auto deleted = delete_dm_message(vault_, lonely, "d");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().is<StoreError::MissingContactBundle>()) << deleted.error();
  // Reacts to the message just edited, so one row has to keep both a new text and a reaction.
  auto reacted = toggle_dm_reaction(vault_, lonely, "e", "x");
  ASSERT_FALSE(reacted);
  EXPECT_TRUE(reacted.error().is<StoreError::MissingContactBundle>()) << reacted.error();

  auto messages = list_messages(vault_, lonely, kConversationPageLimit);
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_EQ(messages->size(), 2U);
  // The rows are picked by id, so the test does not depend on the order in which list_messages
  // returns the two.
  const auto& edited_row = (*messages)[0].id == "e" ? (*messages)[0] : (*messages)[1];
  const auto& deleted_row = (*messages)[0].id == "d" ? (*messages)[0] : (*messages)[1];
  EXPECT_EQ(edited_row.text, "new");
  EXPECT_EQ(edited_row.reactions.size(), 1U);
  EXPECT_TRUE(deleted_row.is_deleted);
}

// What Ann changes, Bob's vault applies from her envelopes.
TEST_F(MessageChanges, ThePeerAppliesEachChange) {
  // A real send is needed here: Bob's copy must carry the same message id for the later envelopes
  // to find it.
  auto sent = encrypt_outgoing_dm_rich(vault_, bob_id_, "hello Bob", std::nullopt, std::nullopt, "relay");
  ASSERT_TRUE(sent) << sent.error();
  auto received = process_incoming_envelope(bob_vault_, sent->envelope.value(), "relay");
  ASSERT_TRUE(received) << received.error();
  const std::string id = sent->message.id;

  // Loads Bob's side of the conversation, where Ann's id is the peer. It expects exactly one
  // message, so a change that arrived as a new message would be caught; on failure it returns an
  // empty message instead of reading past the end.
  auto bob_view = [&] {
    auto messages = list_messages(bob_vault_, local_peer_id_, kConversationPageLimit);
    EXPECT_TRUE(messages) << messages.error();
    EXPECT_EQ(messages.value_or(std::vector<StoredMessage>{}).size(), 1U);
    return messages && !messages->empty() ? messages->front() : StoredMessage{};
  };

  auto edited = edit_dm_message(vault_, bob_id_, id, " hello again ");
  ASSERT_TRUE(edited) << edited.error();
  bob_receives_change(*edited, "edit");
  EXPECT_EQ(bob_view().text, "hello again");

  // The blanks around the emoji must not reach Bob: his summary below holds the bare emoji.
  auto reacted = toggle_dm_reaction(vault_, bob_id_, id, " \xF0\x9F\x8E\x89 ");
  ASSERT_TRUE(reacted) << reacted.error();
  bob_receives_change(reacted->envelope, "reaction");
  const auto reactions = bob_view().reactions;
  ASSERT_EQ(reactions.size(), 1U);
  // The last field is false because Bob's vault is read here, and the reaction is Ann's.
  EXPECT_EQ(reactions[0], (ReactionSummary{"\xF0\x9F\x8E\x89", 1, {local_peer_id_}, false}));

  // Sends active as false, and Bob's vault must then remove the row it stored for the first
  // envelope.
  auto unreacted = toggle_dm_reaction(vault_, bob_id_, id, "\xF0\x9F\x8E\x89");
  ASSERT_TRUE(unreacted) << unreacted.error();
  EXPECT_FALSE(unreacted->active);
  bob_receives_change(unreacted->envelope, "reaction");
  EXPECT_TRUE(bob_view().reactions.empty());

  auto deleted = delete_dm_message(vault_, bob_id_, id);
  ASSERT_TRUE(deleted) << deleted.error();
  bob_receives_change(*deleted, "delete");
  EXPECT_TRUE(bob_view().is_deleted);
}

}  // namespace
}  // namespace quorvane::store
