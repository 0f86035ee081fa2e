/*
 * Exercises the contact operations against an unlocked vault and its database, with generated
 * peers as the other side. Tests usually go in through the public functions, then check twice: the
 * returned `ContactRecord` shows what the page would see, while raw SQL shows what was stored,
 * even when the vault is locked. Raw SQL also puts rows into states the functions would not write
 * themselves, such as damaged keys or negative counts. The fixture's vault and clock are shared by
 * its helpers and the test bodies, so time moves only where a test advances it, and creation times
 * can be compared exactly.
 */
#include "store/contacts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.hpp"
#include "crypto/safety_number.hpp"
#include "store/attachments.hpp"
#include "store/call_log.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

using testing::count_rows;
using testing::insert_message;
using testing::is_crypto_error;
using testing::MessageRow;
using testing::TestPeer;

// Helpers come in two kinds: `add` and `get` go through the functions under test and need the
// unlocked vault, while the column and session helpers speak SQL directly, so a fault in the
// former cannot hide itself.
class Contacts : public testing::UnlockedVaultTest {
 protected:
  // Adding the same peer twice takes the refresh path, which several tests rely on. A failure is
  // recorded but does not stop the test: the caller gets an empty record, and its own expectations
  // then fail as well.
  ContactRecord add(const TestPeer& peer, std::string name = "Bob", std::optional<std::string> relay = std::nullopt,
                    std::optional<std::string_view> lan = std::nullopt) {
    auto contact = upsert_contact_from_bundle(vault_, peer.bundle(std::move(name), std::move(relay)), lan);
    EXPECT_TRUE(contact) << contact.error();
    return contact.value_or(ContactRecord{});
  }

  // The result has two layers, an error or an optional record, and the failure message tells which
  // one was empty. Use it only where the contact must exist; a test of absence has to call
  // `get_contact` itself.
  ContactRecord get(std::string_view peer_id) {
    auto contact = get_contact(vault_, peer_id);
    EXPECT_TRUE(contact && *contact) << (contact ? "no contact" : contact.error().to_string());
    return contact && *contact ? **contact : ContactRecord{};
  }

  std::string column(std::string_view name, std::string_view peer_id) {
    auto& db = testing::raw_connection(vault_);
    return testing::query_text(db, fmt::format("SELECT {} FROM contacts WHERE peer_id = '{}'", name, peer_id));
  }

  // Takes the whole SET list, so one call can alter several columns. The assertion returns only
  // from this helper; the test body carries on after a failure.
  void set_column(std::string_view assignment, std::string_view peer_id) {
    ASSERT_TRUE(sql::execute(vault_.connection(), fmt::format("UPDATE contacts SET {} WHERE peer_id = ?1", assignment),
                             peer_id));
  }

  // One byte is no usable session, but it is enough here: the tests expect `has_active_session` to
  // be true with it, so the flag has to follow the row's presence and not a successful decryption.
  void add_session(std::string_view peer_id) {
    ASSERT_TRUE(sql::execute(vault_.connection(),
                             "INSERT INTO sessions (peer_id, session_ciphertext, updated_at_ms) VALUES (?1, x'00', 0)",
                             peer_id));
  }

  // Counts rows without going through the contact, so it still answers after the contact itself
  // has been deleted.
  std::int64_t sessions_of(std::string_view peer_id) {
    return count_rows(vault_, fmt::format("SELECT COUNT(*) FROM sessions WHERE peer_id = '{}'", peer_id));
  }

  // Dereferences the result unchecked, so the vault must be unlocked at the time of the call.
  crypto::PublicIdentity local_identity() { return (*vault_.require_unlocked())->identity.public_identity(); }
};

TEST_F(Contacts, NewContactFromBundle) {
  const TestPeer bob;
  const ContactRecord c = add(bob, "Bob", "https://relay.test", "192.0.2.7:5000");
  EXPECT_EQ(c.peer_id, bob.peer_id());
  EXPECT_EQ(c.display_name, "Bob");
  EXPECT_EQ(c.ik_sign_pub_hex, hex::encode(bob.identity.ik_sign_pub()));
  EXPECT_EQ(c.ik_dh_pub_hex, hex::encode(bob.identity.ik_dh_pub()));
  EXPECT_EQ(c.verification_status, VerificationStatus::Unverified);
  // Computed afresh from both public identities, which ties the record's number to the local keys
  // as well as to the peer's.
  EXPECT_EQ(c.safety_number, crypto::SafetyNumber::compute(local_identity(), bob.identity.public_identity()));
  EXPECT_FALSE(c.has_active_session);
  EXPECT_EQ(c.relay_url, "https://relay.test");
  EXPECT_EQ(c.lan_endpoint, "192.0.2.7:5000");
  EXPECT_EQ(c.unread_count, 0u);
  EXPECT_EQ(c.last_message_preview, std::nullopt);
  EXPECT_EQ(c.last_message_at_ms, std::nullopt);
  EXPECT_EQ(c.last_message_kind, std::nullopt);
  // The clock has not been advanced yet, so the creation time must equal the start time exactly.
  EXPECT_EQ(c.created_at_ms, kStartMs);
  EXPECT_EQ(c.disappearing_ttl_secs, 0u);
  EXPECT_FALSE(c.is_muted || c.is_pinned || c.is_blocked || c.is_self_notes);
  // Compares with a second bundle built from the same arguments, so `TestPeer::bundle` has to give
  // identical output for identical input.
  EXPECT_EQ(column("bundle_json", bob.peer_id()), json::to_compact(bob.bundle("Bob", "https://relay.test")));
}

// Three bundles fail for different reasons, and the row count at the end covers them all: a write
// made before any of the checks would show there.
TEST_F(Contacts, RefusedBundlesWriteNothing) {
  auto own = vault_.build_public_bundle(false);
  ASSERT_TRUE(own);
  auto refused = upsert_contact_from_bundle(vault_, *own, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "crypto error: invalid or unsupported invite bundle: cannot add own identity as contact");

  const TestPeer bob;
  auto forged_signature = bob.bundle();
  // Flips a single bit after signing, so the signature no longer matches the key while the
  // identity keys and the identifier stay right.
  forged_signature.spk_pub[0] ^= 1;
  auto forged = upsert_contact_from_bundle(vault_, forged_signature, std::nullopt);
  ASSERT_FALSE(forged);
  EXPECT_TRUE(is_crypto_error<crypto::CryptoError::InvalidSignature>(forged.error()));

  auto foreign_id = bob.bundle();
  // Keeps Bob's keys and signature but claims another peer's identifier, which shows that the
  // identifier is checked against the identity keys.
  foreign_id.peer_id = TestPeer{}.peer_id();
  auto mismatch = upsert_contact_from_bundle(vault_, foreign_id, std::nullopt);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(is_crypto_error<crypto::CryptoError::PeerIdMismatch>(mismatch.error()));

  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM contacts"), 0);
}

TEST_F(Contacts, RefreshWithTheSameKeysKeepsTrustAndSession) {
  const TestPeer bob;
  add(bob, "Bob", "https://old.test", "192.0.2.1:1");
  ASSERT_TRUE(set_contact_verified(vault_, bob.peer_id(), true));
  // These values are not carried by a bundle and are set away from their defaults, so a refresh
  // that replaced the whole row instead of updating it would visibly reset them.
  set_column("unread_count = 4, is_pinned = 1, disappearing_ttl_secs = 60", bob.peer_id());
  add_session(bob.peer_id());
  // Moves time on so that a creation time rewritten by the refresh would differ from the start
  // time.
  clock_.advance_ms(5000);

  const ContactRecord c = add(bob, "Robert");
  EXPECT_EQ(c.display_name, "Robert");
  EXPECT_EQ(c.verification_status, VerificationStatus::Verified);
  EXPECT_TRUE(c.has_active_session);
  EXPECT_EQ(c.relay_url, "https://old.test");
  EXPECT_EQ(c.lan_endpoint, "192.0.2.1:1");
  EXPECT_EQ(c.unread_count, 4u);
  EXPECT_TRUE(c.is_pinned);
  EXPECT_EQ(c.disappearing_ttl_secs, 60u);
  EXPECT_EQ(c.created_at_ms, kStartMs);
  // The stored bundle is replaced as a whole, so it now has no relay URL although the contact
  // still reports the old one. The contact's address therefore cannot be read from the stored
  // bundle alone.
  EXPECT_EQ(column("bundle_json", bob.peer_id()), json::to_compact(bob.bundle("Robert")));

  const ContactRecord moved = add(bob, "Robert", "https://new.test", "192.0.2.2:2");
  EXPECT_EQ(moved.relay_url, "https://new.test");
  EXPECT_EQ(moved.lan_endpoint, "192.0.2.2:2");
}

// A bundle must carry the identifier that belongs to its keys, so a peer cannot simply present new
// keys under the old one. The cases alter the stored row instead, which makes the peer's real
// bundle the one that differs.
TEST_F(Contacts, OtherStoredKeysMeanKeyChanged) {
  struct Case {
    std::string name;
    std::string stored_keys;  // SQL assignment
    std::string status_before;
  };
  // Either key differing is enough, whatever the status was before. The 31-byte case shows that a
  // stored key of the wrong length counts as a different key and does not make the refresh fail.
  const Case cases[] = {
      {"other signing key", "ik_sign_pub = zeroblob(32)", "verified"},
      {"other key-agreement key", "ik_dh_pub = zeroblob(32)", "unverified"},
      {"stored key of 31 bytes", "ik_sign_pub = zeroblob(31)", "verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestPeer peer;
    add(peer);
    set_column(fmt::format("{}, verification_status = '{}', unread_count = 2", c.stored_keys, c.status_before),
               peer.peer_id());
    add_session(peer.peer_id());
    const ContactRecord changed = add(peer, "New");
    EXPECT_EQ(changed.verification_status, VerificationStatus::KeyChanged);
    EXPECT_FALSE(changed.has_active_session);
    EXPECT_EQ(sessions_of(peer.peer_id()), 0);
    EXPECT_EQ(changed.unread_count, 2u);
    // The bundle's keys have replaced the stored ones, so the next refresh compares equal. The
    // warning has to survive that, or a second refresh would silently clear it.
    EXPECT_EQ(changed.ik_sign_pub_hex, hex::encode(peer.identity.ik_sign_pub()));
    // The same keys once more keep the warning until the user verifies.
    add_session(peer.peer_id());
    EXPECT_EQ(add(peer, "New").verification_status, VerificationStatus::KeyChanged);
    // The session added after the change stays, because sessions are dropped only when the keys
    // differ, not whenever the status is "key_changed".
    EXPECT_EQ(sessions_of(peer.peer_id()), 1);
  }
}

// A bundle fetched for a contact met through an X3DH header is kept only
// when it carries the keys stored for that contact, and changes nothing
// else of it; another, or a stranger's, changes nothing at all.
TEST_F(Contacts, AFetchedBundleIsKeptOnlyForTheContactWhoseKeysItCarries) {
  const TestPeer carol;
  const TestPeer dave;
  const TestPeer erin;
  ASSERT_TRUE(
      ensure_contact_from_x3dh(vault_, carol.peer_id(), carol.identity.ik_sign_pub(), carol.identity.ik_dh_pub()));
  ASSERT_TRUE(set_contact_verified(vault_, carol.peer_id(), true));
  // Dave's row holds other keys than his bundle carries.
  ASSERT_TRUE(ensure_contact_from_x3dh(vault_, dave.peer_id(), erin.identity.ik_sign_pub(), dave.identity.ik_dh_pub()));
  // In SQL, joining text with NULL gives NULL, and a contact made from a header has no bundle.
  // Without COALESCE the whole value would be NULL and a changed name or status would go
  // unnoticed.
  const std::string_view held = "display_name || verification_status || COALESCE(bundle_json, '-')";
  const std::string before = column(held, dave.peer_id());

  // The bundle carries a name of its own, so the checks below can tell keeping the bundle apart
  // from a refresh, which would have renamed the contact.
  ASSERT_TRUE(keep_bundle_of_known_contact(vault_, carol.bundle("Carol's chosen name")));
  EXPECT_NE(column("bundle_json", carol.peer_id()), "<null>");
  EXPECT_EQ(get(carol.peer_id()).display_name, carol.peer_id().substr(0, 13));
  EXPECT_EQ(get(carol.peer_id()).verification_status, VerificationStatus::Verified);

  // The identifier finds Dave's row, and only the signing key differs from the bundle's; the
  // key-agreement key matches. One mismatch must be enough to refuse.
  auto other_keys = keep_bundle_of_known_contact(vault_, dave.bundle());
  ASSERT_FALSE(other_keys);
  EXPECT_TRUE(is_crypto_error<crypto::CryptoError::PeerIdMismatch>(other_keys.error()));
  EXPECT_EQ(column(held, dave.peer_id()), before);

  // Erin's signing key sits in Dave's row, but no row has her identifier. The lookup goes by
  // identifier, so the answer is `ContactNotFound` and not a match on the key.
  auto stranger = keep_bundle_of_known_contact(vault_, erin.bundle());
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(std::holds_alternative<StoreError::ContactNotFound>(stranger.error().variant()));
  EXPECT_EQ(column("peer_id", erin.peer_id()), "<none>");
}

TEST_F(Contacts, ContactFromX3dhHeader) {
  const TestPeer carol;
  const std::string id = carol.peer_id();
  vault_.lock();  // needs no key material
  ASSERT_TRUE(ensure_contact_from_x3dh(vault_, id, carol.identity.ik_sign_pub(), carol.identity.ik_dh_pub()));
  // Recording the sender worked while locked, but reading the contact back computes a safety
  // number and so needs the keys again.
  ASSERT_TRUE(vault_.unlock(std::nullopt));
  ContactRecord c = get(id);
  EXPECT_EQ(c.display_name, id.substr(0, 13));
  EXPECT_EQ(c.verification_status, VerificationStatus::Unverified);
  EXPECT_EQ(column("bundle_json", id), "<null>");
  EXPECT_EQ(c.relay_url, std::nullopt);
  EXPECT_EQ(c.lan_endpoint, std::nullopt);
  EXPECT_EQ(c.created_at_ms, kStartMs);

  // The same keys change nothing; other keys warn but keep the session for the caller to replace.
  ASSERT_TRUE(set_contact_verified(vault_, id, true));
  add_session(id);
  ASSERT_TRUE(ensure_contact_from_x3dh(vault_, id, carol.identity.ik_sign_pub(), carol.identity.ik_dh_pub()));
  EXPECT_EQ(get(id).verification_status, VerificationStatus::Verified);
  const TestPeer other;
  // Only the signing key changes. The stored key is replaced along with the status, so the record
  // shows the new one afterwards.
  ASSERT_TRUE(ensure_contact_from_x3dh(vault_, id, other.identity.ik_sign_pub(), carol.identity.ik_dh_pub()));
  c = get(id);
  EXPECT_EQ(c.verification_status, VerificationStatus::KeyChanged);
  EXPECT_EQ(c.ik_sign_pub_hex, hex::encode(other.identity.ik_sign_pub()));
  // Unlike a refresh from a bundle, this path leaves the session row in place, so the caller must
  // not take "key_changed" to mean that the session is gone.
  EXPECT_TRUE(c.has_active_session);

  const auto local = local_identity();
  auto own = ensure_contact_from_x3dh(vault_, local.peer_id, local.ik_sign_pub, local.ik_dh_pub);
  ASSERT_FALSE(own);
  EXPECT_TRUE(is_crypto_error<crypto::CryptoError::InvalidInviteBundle>(own.error()));
  EXPECT_EQ(column("peer_id", local.peer_id), "<none>");
}

TEST_F(Contacts, StoredValuesReadLeniently) {
  const TestPeer bob;
  add(bob);
  // One damaged value per kind: an unknown status reads as unverified, negative numbers become 0
  // and do not wrap around in the unsigned fields, and a key of 2 bytes instead of 32 does not
  // fail the read.
  set_column("verification_status = '', disappearing_ttl_secs = -5, unread_count = -1, ik_dh_pub = x'0102'",
             bob.peer_id());
  const ContactRecord c = get(bob.peer_id());
  EXPECT_EQ(c.verification_status, VerificationStatus::Unverified);
  EXPECT_EQ(c.disappearing_ttl_secs, 0u);
  EXPECT_EQ(c.unread_count, 0u);
  EXPECT_EQ(c.ik_dh_pub_hex, std::string(64, '0'));
  // The safety number is computed from the same substitute key that the record shows, so the two
  // fields stay consistent.
  EXPECT_EQ(c.safety_number,
            crypto::SafetyNumber::compute(local_identity(),
                                          crypto::PublicIdentity{bob.peer_id(), bob.identity.ik_sign_pub(), {}}));
  // A missing contact is a successful read without a value here, whereas the functions that change
  // a contact report `ContactNotFound`.
  auto missing = get_contact(vault_, "quor_nobody");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
}

TEST_F(Contacts, NewestMessageGivesThePreview) {
  const TestPeer bob;
  add(bob);
  insert_message(vault_, {.id = "a", .peer_id = bob.peer_id(), .text = "first", .sent_at_ms = 100});
  insert_message(
      vault_,
      {.id = "b", .peer_id = bob.peer_id(), .text = std::string(300, 'x'), .sent_at_ms = 300, .direction = "outgoing"});
  // The newest message of all, at 900, belongs to another peer. Bob's preview must stay at 300, so
  // the search has to be limited to the conversation.
  insert_message(vault_, {.id = "c", .peer_id = "quor_someoneelse", .text = "elsewhere", .sent_at_ms = 900});
  ContactRecord c = get(bob.peer_id());
  EXPECT_EQ(c.last_message_preview, std::string(300, 'x'));  // not shortened here
  EXPECT_EQ(c.last_message_at_ms, 300);

  // A deleted message still sets the conversation's time: 400 replaces 300, and the preview does
  // not fall back to the older text.
  insert_message(vault_, {.id = "d", .peer_id = bob.peer_id(), .text = "", .sent_at_ms = 400, .is_deleted = true});
  c = get(bob.peer_id());
  EXPECT_EQ(c.last_message_preview, "");
  EXPECT_EQ(c.last_message_at_ms, 400);

  // A disappearing message is gone from the preview the moment it expires,
  // whether or not a purge has run.
  const std::int64_t now = clock_.now_ms();
  // Expiry is inclusive: a message expiring at `now` is already hidden, so the deleted one at 400
  // is the newest again. Moving the expiry to `now + 1` brings this one, sent at 450, back into
  // the preview.
  insert_message(vault_, {.id = "f", .peer_id = bob.peer_id(), .text = "gone", .sent_at_ms = 450,
                          .expires_at_ms = now});
  EXPECT_EQ(get(bob.peer_id()).last_message_at_ms, 400);
  ASSERT_TRUE(sql::execute(vault_.connection(), "UPDATE messages SET expires_at_ms = ?1 WHERE id = 'f'", now + 1));
  EXPECT_EQ(get(bob.peer_id()).last_message_preview, "gone");
  ASSERT_TRUE(sql::execute(vault_.connection(), "DELETE FROM messages WHERE id = 'f'"));

  insert_message(vault_, {.id = "e", .peer_id = bob.peer_id(), .sent_at_ms = 500});
  // The body is damaged after the insert, once the row is otherwise complete. At 500 it is the
  // newest message, and its failed decryption fails the whole read; the contact is not returned
  // with an empty preview.
  ASSERT_TRUE(sql::execute(vault_.connection(), "UPDATE messages SET body_ciphertext = x'00' WHERE id = 'e'"));
  auto unreadable = get_contact(vault_, bob.peer_id());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(is_crypto_error<crypto::CryptoError::DecryptionFailed>(unreadable.error()));
}

// Both messages concern a completed audio call, but only the one written by
// `record_local_call_log` may be reported as a call. The kind therefore cannot be decided from the
// text alone.
TEST_F(Contacts, OnlyThisDevicesOwnCallLogIsACall) {
  const TestPeer bob;
  add(bob);
  const std::string record = R"(::quorcall::{"duration":0,"media":"audio","outcome":"completed"})";
  // A peer's text shaped like a record arrives over a transport with a message proof of its own.
  insert_message(vault_, {.id = "fake", .peer_id = bob.peer_id(), .text = record, .sent_at_ms = 100});
  ContactRecord c = get(bob.peer_id());
  EXPECT_EQ(c.last_message_preview, record);
  EXPECT_EQ(c.last_message_kind, MessageKind::Text);

  clock_.advance_ms(1000);
  ASSERT_TRUE(record_local_call_log(vault_, bob.peer_id(), "outgoing", "audio", "completed", 0));
  c = get(bob.peer_id());
  EXPECT_EQ(c.last_message_kind, MessageKind::Call);
  // Checks the serialized form too, since the page receives the kind as the word "call" and not as
  // the enum's number.
  EXPECT_NE(json::to_compact(c).find(R"("last_message_kind":"call")"), std::string::npos);
}

// With T as the start, the creation times are early T, pinned T+1000, chatty T+2000 and late
// T+3000, and chatty's message is at T+63000. Pinned leads despite its age, chatty overtakes late
// through its message, and late and early fall back to their creation times.
TEST_F(Contacts, ListOrder) {
  const TestPeer early, pinned, chatty, late;
  add(early, "early");
  clock_.advance_ms(1000);
  add(pinned, "pinned");
  set_column("is_pinned = 1", pinned.peer_id());
  clock_.advance_ms(1000);
  add(chatty, "chatty");
  clock_.advance_ms(1000);
  add(late, "late");
  // A message from a minute after everyone was added.
  insert_message(vault_, {.id = "m", .peer_id = chatty.peer_id(), .sent_at_ms = clock_.now_ms() + 60'000});

  auto listed = list_contacts(vault_);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (const auto& c : *listed) {
    names.push_back(c.display_name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"pinned", "chatty", "late", "early"}));
}

TEST_F(Contacts, VerifyAndMute) {
  const TestPeer bob;
  add(bob);
  set_column("verification_status = 'key_changed'", bob.peer_id());
  auto verified = set_contact_verified(vault_, bob.peer_id(), true);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->verification_status, VerificationStatus::Verified);
  // Puts the warning back, because verifying has just cleared it; otherwise the next call would
  // only show verified turning into unverified.
  set_column("verification_status = 'key_changed'", bob.peer_id());
  auto cleared = set_contact_verified(vault_, bob.peer_id(), false);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->verification_status, VerificationStatus::Unverified);
  auto muted = set_contact_muted(vault_, bob.peer_id(), true);
  ASSERT_TRUE(muted);
  EXPECT_TRUE(muted->is_muted);
  EXPECT_FALSE(set_contact_muted(vault_, bob.peer_id(), false)->is_muted);

  // The vault is unlocked here, so the missing row is the reason reported. The exact text is
  // checked because it names the contact.
  EXPECT_EQ(set_contact_verified(vault_, "quor_nobody", true).error().to_string(), "contact quor_nobody not found");
  EXPECT_TRUE(set_contact_muted(vault_, "quor_nobody", true).error().is<StoreError::ContactNotFound>());
}

TEST_F(Contacts, LockedVaultWritesNoContactChange) {
  const TestPeer bob;
  add(bob);
  vault_.lock();
  EXPECT_TRUE(set_contact_verified(vault_, bob.peer_id(), true).error().is<StoreError::VaultLocked>());
  EXPECT_TRUE(set_contact_muted(vault_, bob.peer_id(), true).error().is<StoreError::VaultLocked>());
  // Reads the columns directly, since `get_contact` would fail too while locked. An update made
  // before the lock check would show here.
  EXPECT_EQ(column("verification_status", bob.peer_id()), "unverified");
  EXPECT_EQ(column("is_muted", bob.peer_id()), "0");

  // The bundle is valid and comes from a new peer, so the lock is the only reason left to refuse
  // it.
  EXPECT_TRUE(
      upsert_contact_from_bundle(vault_, TestPeer{}.bundle(), std::nullopt).error().is<StoreError::VaultLocked>());
  EXPECT_TRUE(get_contact(vault_, bob.peer_id()).error().is<StoreError::VaultLocked>());
  EXPECT_TRUE(ensure_self_notes_contact(vault_).error().is<StoreError::VaultLocked>());
  EXPECT_TRUE(list_contacts(vault_).error().is<StoreError::VaultLocked>());
  // Bob's row is still the only one: neither the refused bundle nor the user's own conversation
  // was inserted.
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM contacts"), 1);
  // With no rows left, listing succeeds even while locked, because key material is needed only to
  // build a contact's record.
  ASSERT_TRUE(sql::execute(vault_.connection(), "DELETE FROM contacts"));
  auto empty = list_contacts(vault_);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

// Bob's messages refer to two attachments, and Dave's refers to one of them. Deleting Bob must
// remove the attachment nobody else uses and keep the shared one, which requires the messages to
// go before the leftovers are looked for.
TEST_F(Contacts, DeleteRemovesTheConversation) {
  const TestPeer bob, dave;
  add(bob);
  add(dave);
  add_session(bob.peer_id());
  ASSERT_TRUE(save_raw_encrypted_attachment(vault_, "att_bob", "a", "text/plain", std::vector<std::uint8_t>{1}));
  ASSERT_TRUE(save_raw_encrypted_attachment(vault_, "att_shared", "b", "text/plain", std::vector<std::uint8_t>{2}));
  MessageRow with_own{.id = "m1", .peer_id = bob.peer_id()};
  with_own.attachment_id = "att_bob";
  MessageRow with_shared{.id = "m2", .peer_id = bob.peer_id()};
  with_shared.attachment_id = "att_shared";
  MessageRow daves{.id = "m3", .peer_id = dave.peer_id()};
  daves.attachment_id = "att_shared";
  for (const auto& row : {with_own, with_shared, daves}) {
    insert_message(vault_, row);
  }

  ASSERT_TRUE(delete_contact(vault_, bob.peer_id()));
  EXPECT_EQ(column("peer_id", bob.peer_id()), "<none>");
  // The survivor is Dave's message, which is what keeps the shared attachment referenced.
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(sessions_of(bob.peer_id()), 0);
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM attachments WHERE attachment_id = 'att_bob'"), 0);
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM attachments WHERE attachment_id = 'att_shared'"), 1);

  // No contact row: reported, though the stray conversation is gone all the same.
  insert_message(vault_, {.id = "m4", .peer_id = "quor_stranger"});
  // An error here does not mean that nothing was written. A caller that wraps the call in a
  // transaction and rolls back on `ContactNotFound` would bring the stray messages back.
  auto missing = delete_contact(vault_, "quor_stranger");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<StoreError::ContactNotFound>());
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM messages WHERE peer_id = 'quor_stranger'"), 0);
}

TEST_F(Contacts, NoteToSelfIsCreatedOnce) {
  auto created = ensure_self_notes_contact(vault_);
  ASSERT_TRUE(created) << created.error();
  const auto local = local_identity();
  EXPECT_EQ(created->peer_id, local.peer_id);
  EXPECT_EQ(created->display_name, "Note to Self");
  EXPECT_EQ(created->verification_status, VerificationStatus::Verified);
  EXPECT_EQ(created->ik_sign_pub_hex, hex::encode(local.ik_sign_pub));
  EXPECT_EQ(created->ik_dh_pub_hex, hex::encode(local.ik_dh_pub));
  EXPECT_TRUE(created->is_self_notes);
  EXPECT_EQ(created->relay_url, std::nullopt);
  auto bundle = vault_.build_public_bundle(false);
  ASSERT_TRUE(bundle);
  // The stored bundle must equal one built again later, so `build_public_bundle(false)` has to
  // give the same output both times.
  EXPECT_EQ(column("bundle_json", local.peer_id), json::to_compact(*bundle));

  // Changes the name and the status so that a second call that rewrote the row, rather than
  // returning it, would undo them. The advanced clock does the same for the creation time.
  set_column("display_name = 'Mine', verification_status = 'unverified'", local.peer_id);
  clock_.advance_ms(10);
  auto again = ensure_self_notes_contact(vault_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->display_name, "Mine");
  EXPECT_EQ(again->verification_status, VerificationStatus::Unverified);
  EXPECT_EQ(again->created_at_ms, kStartMs);
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM contacts"), 1);
}

}  // namespace
}  // namespace quorvane::store
