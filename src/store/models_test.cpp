/*
 * Pins the JSON forms of the vault's records, the readers of stored texts, and the proof built
 * from an encrypted payload. The expected strings are written out in full, so renaming, reordering
 * or adding a record field shows up here as a failure. The sample proof, its JSON text and the
 * plain message are shared by several tests and have to be changed together.
 */
#include "store/models.hpp"

#include <gtest/gtest.h>

#include "store/ciphertext_proof.hpp"

namespace quorvane::store {
namespace {

CiphertextProof sample_proof() {
  return CiphertextProof{.protocol = "Double Ratchet (X25519 + ChaCha20-Poly1305)",
                         .used_x3dh = false,
                         .ratchet_n = 3,
                         .ratchet_pn = 1,
                         .dh_pub_short = "0a0b0c0d0e0f",
                         .ciphertext_bytes = 40,
                         .ciphertext_sha256 = "0123456789abcdef",
                         .wire_preview_b64 = "AAAA"};
}

// The same values as sample_proof(), in field declaration order; the writing and the reading tests
// both depend on the two agreeing.
constexpr std::string_view kSampleProofJson =
    R"j({"protocol":"Double Ratchet (X25519 + ChaCha20-Poly1305)","used_x3dh":false,"ratchet_n":3,)j"
    R"("ratchet_pn":1,"dh_pub_short":"0a0b0c0d0e0f","ciphertext_bytes":40,)"
    R"("ciphertext_sha256":"0123456789abcdef","wire_preview_b64":"AAAA"})";

// Leaves the optional fields, the flags and the reactions at their defaults, so tests can see how
// absent values are written.
StoredMessage plain_message() {
  StoredMessage m;
  m.id = "m1";
  m.peer_id = "quor_p";
  m.direction = MessageDirection::Incoming;
  m.text = "hi";
  m.sent_at_ms = 5;
  m.delivery_state = DeliveryState::Delivered;
  m.transport = "relay";
  m.proof = sample_proof();
  return m;
}

// Covers all six names plus near misses. A different case, a trailing blank and the empty text all
// land on EncryptedLocal, the same result as the real name "encrypted_local".
TEST(DeliveryState, ParsesExactNamesOnly) {
  const std::pair<std::string_view, DeliveryState> cases[] = {
      {"sent_via_relay", DeliveryState::SentViaRelay}, {"sent_via_lan", DeliveryState::SentViaLan},
      {"delivered", DeliveryState::Delivered},         {"read", DeliveryState::Read},
      {"failed", DeliveryState::Failed},               {"encrypted_local", DeliveryState::EncryptedLocal},
      {"Failed", DeliveryState::EncryptedLocal},       {"READ", DeliveryState::EncryptedLocal},
      {"delivered ", DeliveryState::EncryptedLocal},   {"", DeliveryState::EncryptedLocal},
  };
  for (const auto& [text, state] : cases) {
    EXPECT_EQ(parse_delivery_state(text), state) << text;
  }
  EXPECT_EQ(to_text(DeliveryState::SentViaLan), "sent_via_lan");
}

// Each reader gets one wrongly cased name to show that matching is exact and that the fallback is
// a value, not an error.
TEST(StoredTexts, ReadLeniently) {
  EXPECT_EQ(parse_verification_status("verified"), VerificationStatus::Verified);
  EXPECT_EQ(parse_verification_status("key_changed"), VerificationStatus::KeyChanged);
  EXPECT_EQ(parse_verification_status("Verified"), VerificationStatus::Unverified);
  EXPECT_EQ(parse_message_direction("outgoing"), MessageDirection::Outgoing);
  EXPECT_EQ(parse_message_direction("OUTGOING"), MessageDirection::Incoming);
  EXPECT_EQ(parse_transport_mode("lan_only"), TransportMode::LanOnly);
  EXPECT_EQ(parse_transport_mode("server_only"), TransportMode::ServerOnly);
  EXPECT_EQ(parse_transport_mode("LAN_ONLY"), TransportMode::Hybrid);
}

// The first half compares the whole text of a message with nothing optional set: absent values
// appear as null and an empty reaction list as []. The second half fills the attachment and
// reactions and checks just the parts that change.
TEST(StoredMessageJson, WritesEveryKeyInOrder) {
  const std::string expected = std::string(R"({"id":"m1","peer_id":"quor_p","direction":"incoming","text":"hi",)") +
                               R"("sent_at_ms":5,"delivery_state":"delivered","transport":"relay","proof":)" +
                               std::string(kSampleProofJson) +
                               R"(,"reply_to_msg_id":null,"reply_preview":null,"attachment":null,)"
                               R"("edited_at_ms":null,"expires_at_ms":null,"is_deleted":false,"is_starred":false,)"
                               R"("reactions":[]})";
  EXPECT_EQ(json::to_compact(plain_message()), expected);

  StoredMessage full = plain_message();
  // Positional initialisation follows the declaration order of AttachmentMeta: the nullopt is
  // preview_data_url, then 1 of 2 chunks received.
  full.attachment = AttachmentMeta{"att_1", "a.png", "image/png", 3, "ff", std::nullopt, 1, 2};
  full.reactions = {ReactionSummary{"👍", 2, {"quor_a", "quor_b"}, true}};
  const std::string text = json::to_compact(full);
  EXPECT_NE(text.find(R"("reply_preview":null,"attachment":{"attachment_id":"att_1","filename":"a.png",)"
                      R"("mime_type":"image/png","size_bytes":3,"sha256_hex":"ff","preview_data_url":null,)"
                      R"("received_chunks":1,"total_chunks":2},"edited_at_ms":null)"),
            std::string::npos)
      << text;
  // Reactions are the last key, so the text must end with them and the closing brace of the
  // message.
  EXPECT_TRUE(text.ends_with(
      R"("reactions":[{"emoji":"👍","count":2,"peer_ids":["quor_a","quor_b"],"reacted_by_me":true}]})"))
      << text;
}

// The tree's order differs from the compact text, which starts with "id"; here "attachment" comes
// first.
TEST(StoredMessageJson, ValueTreeSortsKeys) {
  const nlohmann::json tree = messages_to_value_tree({plain_message()});
  ASSERT_TRUE(tree.is_array());
  std::vector<std::string> keys;
  for (const auto& [key, value] : tree[0].items()) {
    keys.push_back(key);
  }
  // Byte order decides close names: "reply_preview" precedes "reply_to_msg_id" because p sorts
  // before t.
  const std::vector<std::string> expected = {
      "attachment",   "delivery_state", "direction", "edited_at_ms",    "expires_at_ms",   "id",
      "is_deleted",   "is_starred",     "peer_id",   "proof",           "reactions",       "reply_preview",
      "reply_to_msg_id", "sent_at_ms",  "text",      "transport"};
  EXPECT_EQ(keys, expected);
  // Nested objects are sorted too: "protocol" is declared first, yet "ciphertext_bytes" leads.
  EXPECT_EQ(tree[0]["proof"].begin().key(), "ciphertext_bytes");
}

// Strict about missing fields and trailing text, but tolerant of unknown keys and of the array
// form.
TEST(CiphertextProofJson, ReadsTheStoredColumnStrictly) {
  auto proof = read_ciphertext_proof(kSampleProofJson);
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_EQ(*proof, sample_proof());

  // An array is accepted as well, its elements taken as the fields in declaration order.
  auto from_array = read_ciphertext_proof(
      R"j(["Double Ratchet (X25519 + ChaCha20-Poly1305)",false,3,1,"0a0b0c0d0e0f",40,"0123456789abcdef","AAAA"])j");
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, sample_proof());

  std::string extra(kSampleProofJson);
  // Position 1 is just after the opening brace, so the unknown key comes before the known ones and
  // its nested list must be skipped whole.
  extra.insert(1, R"("later":[1,2],)");
  EXPECT_TRUE(read_ciphertext_proof(extra));

  std::string missing(kSampleProofJson);
  // Erases the last member together with its leading comma, which leaves the closing brace in
  // place and the JSON valid. The failure is then due to the missing field and not to syntax.
  missing.erase(missing.find(R"(,"wire_preview_b64")"), std::string_view(R"(,"wire_preview_b64":"AAAA")").size());
  auto failed = read_ciphertext_proof(missing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<StoreError::Serialization>());
  // Compares the beginning alone, so the reader may add further detail after the field name.
  EXPECT_TRUE(failed.error().to_string().starts_with("serialization error: missing field `wire_preview_b64`"))
      << failed.error();

  // Anything but white space after the closing brace is refused; a blank and a line break pass.
  EXPECT_FALSE(read_ciphertext_proof(std::string(kSampleProofJson) + " x"));
  EXPECT_TRUE(read_ciphertext_proof(std::string(kSampleProofJson) + " \n"));
}

// Unlike parse_transport_mode, which turns unknown text into Hybrid, the JSON reader rejects it
// with an error.
TEST(TransportModeArgument, AcceptsTheThreeNamesOnly) {
  using Mode = std::optional<TransportMode>;
  EXPECT_EQ(json::from_text<Mode>(R"("server_only")").value(), TransportMode::ServerOnly);
  // A variant may also be written as an object with the name as its one key and null as the value.
  EXPECT_EQ(json::from_text<Mode>(R"({"lan_only":null})").value(), TransportMode::LanOnly);
  EXPECT_EQ(json::from_text<Mode>("null").value(), std::nullopt);
  auto wrong_case = json::from_text<Mode>(R"("Hybrid")");
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().message, "unknown variant `Hybrid`, expected one of `hybrid`, `server_only`, `lan_only`");
}

// Compares the complete text, so it fixes the place of transport_mode and the defaults of the
// fields left unset, such as an empty relay_url written as "" and not null.
TEST(ProfileJson, TransportModeFollowsPassphraseProtected) {
  LocalProfileSummary summary;
  summary.peer_id = "quor_1";
  summary.display_name = "Ann";
  summary.embedded_relay_port = 49160;
  summary.remaining_opks = 24;
  summary.invite_uri = "quorvane://invite/x";
  EXPECT_EQ(json::to_compact(summary),
            R"({"peer_id":"quor_1","display_name":"Ann","ik_sign_pub_hex":"","ik_dh_pub_hex":"",)"
            R"("passphrase_protected":false,"transport_mode":"hybrid","relay_url":"","has_relay_token":false,)"
            R"("server_discoverable":true,"send_read_receipts":true,"lan_enabled":true,)"
            R"("embedded_relay_port":49160,"remaining_opks":24,"invite_uri":"quorvane://invite/x"})");
  EXPECT_EQ(json::to_compact(VaultStatus{}),
            R"({"initialized":false,"unlocked":false,"passphrase_protected":false,"peer_id":null,)"
            R"("display_name":null})");
}

TEST(ContactJson, WritesNullsForMissingValues) {
  ContactRecord contact;
  contact.peer_id = "quor_c";
  contact.display_name = "Cy";
  // Gives every group the same text, so the expected JSON can be matched from the first group
  // without knowing how many follow.
  contact.safety_number.groups.fill("00000");
  contact.safety_number.numeric = "0";
  contact.safety_number.qr_payload = "quorvane-verify:v1:";
  const std::string text = json::to_compact(contact);
  EXPECT_NE(text.find(R"("verification_status":"unverified","safety_number":{"groups":["00000",)"), std::string::npos);
  EXPECT_NE(text.find(R"("qr_payload":"quorvane-verify:v1:"},"has_active_session":false,"relay_url":null,)"
                      R"("lan_endpoint":null,"unread_count":0,"last_message_preview":null,)"
                      R"("last_message_at_ms":null,"last_message_kind":null,"created_at_ms":0,"disappearing_ttl_secs":0,)"
                      R"("is_muted":false,"is_pinned":false,"is_blocked":false,"is_self_notes":false})"),
            std::string::npos)
      << text;
}

// Pretty printing puts each array element on its own line, so the 16 salt bytes take 16 lines.
TEST(BackupEnvelope, IsPrettyWithOneSaltByteALine) {
  EncryptedBackupEnvelope envelope;
  envelope.magic = "QUORVANE_BACKUP_V1";
  envelope.created_at_ms = 7;
  envelope.kdf.salt.fill(9);
  envelope.db_size_bytes = 100;
  envelope.db_sha256_hex = "ab";
  envelope.ciphertext_b64 = "AA==";
  std::string salt_lines;
  for (int i = 0; i < 16; ++i) {
    // The last element has no comma, hence the split at index 15.
    salt_lines += i < 15 ? "      9,\n" : "      9\n";
  }
  // The kdf numbers are not set above, so this also pins the defaults of VaultKdfParams. The text
  // ends at the closing brace with no line break.
  EXPECT_EQ(write_backup_envelope(envelope), "{\n  \"magic\": \"QUORVANE_BACKUP_V1\",\n  \"created_at_ms\": 7,\n"
                                             "  \"kdf\": {\n    \"salt\": [\n" +
                                                 salt_lines +
                                                 "    ],\n    \"mem_kib\": 65536,\n    \"iterations\": 3,\n"
                                                 "    \"parallelism\": 1\n  },\n  \"db_size_bytes\": 100,\n"
                                                 "  \"db_sha256_hex\": \"ab\",\n  \"ciphertext_b64\": \"AA==\"\n}");
}

// Builds a payload with fixed counters; the caller chooses the ciphertext and whether an X3DH
// header is present, the two inputs the builder tests vary.
crypto::EncryptedPayload payload_with(std::vector<std::uint8_t> ciphertext, bool with_x3dh) {
  crypto::EncryptedPayload payload;
  payload.header.n = 7;
  payload.header.pn = 2;
  for (std::size_t i = 0; i < payload.header.dh_pub.size(); ++i) {
    // Rising byte values make it visible which part of the key a shortened form shows.
    payload.header.dh_pub[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  payload.ciphertext = std::move(ciphertext);
  if (with_x3dh) {
    payload.x3dh_init = crypto::X3dhInitHeader{};
  }
  return payload;
}

// Checks the builder with and without an X3DH header, which changes both the protocol text and
// used_x3dh.
TEST(CiphertextProofBuilder, DescribesThePayload) {
  const auto proof = build_ciphertext_proof(payload_with({}, false), "QUJD");
  EXPECT_EQ(proof.protocol, "Double Ratchet (X25519 + ChaCha20-Poly1305)");
  EXPECT_EQ(proof.protocol.size(), 43u);
  EXPECT_FALSE(proof.used_x3dh);
  EXPECT_EQ(proof.ratchet_n, 7u);
  EXPECT_EQ(proof.ratchet_pn, 2u);
  // The first six key bytes, 0xa0 to 0xa5, as twelve hex digits.
  EXPECT_EQ(proof.dh_pub_short, "a0a1a2a3a4a5");
  EXPECT_EQ(proof.ciphertext_bytes, 0u);
  // Sixteen hex digits, the first eight bytes of the digest.
  EXPECT_EQ(proof.ciphertext_sha256, "e3b0c44298fc1c14");  // SHA-256 of nothing
  EXPECT_EQ(proof.wire_preview_b64, "QUJD");

  const auto first = build_ciphertext_proof(payload_with({1, 2, 3}, true), "x");
  EXPECT_EQ(first.protocol, "X3DH + Double Ratchet (ChaCha20-Poly1305)");
  EXPECT_EQ(first.protocol.size(), 41u);
  EXPECT_TRUE(first.used_x3dh);
  EXPECT_EQ(first.ciphertext_bytes, 3u);
}

// The limit is inclusive: 72 bytes stay whole, while 73 are cut back to 72 and marked with an
// ellipsis.
TEST(CiphertextProofBuilder, CutsLongWireTextsAt72Bytes) {
  const std::string exact(72, 'A');
  EXPECT_EQ(build_ciphertext_proof(payload_with({}, false), exact).wire_preview_b64, exact);
  const std::string longer = exact + "B";
  const std::string preview = build_ciphertext_proof(payload_with({}, false), longer).wire_preview_b64;
  EXPECT_EQ(preview, exact + "\u2026");
  // The ellipsis takes three bytes in UTF-8, so 72 + 3 = 75; the cut text is longer than the limit
  // itself.
  EXPECT_EQ(preview.size(), 75u);
}

}  // namespace
}  // namespace quorvane::store
