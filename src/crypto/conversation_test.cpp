// A whole conversation between two identities in memory: X3DH, the ratchet,
// envelopes and bodies together, as the vault drives them.

#include <map>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/uuid.hpp"
#include "crypto/attachment.hpp"
#include "crypto/envelope.hpp"
#include "crypto/message_body.hpp"
#include "crypto/pairwise_testkit.hpp"
#include "crypto/ratchet.hpp"
#include "crypto/x3dh.hpp"

namespace quorvane::crypto {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// One user with one session per peer, sending and receiving envelopes.
class Peer {
 public:
  testing::Party keys;
  std::map<std::string, RatchetSession> sessions;
  // Ids of one-time pre-keys that have opened a session here; `receive` does not offer such a key
  // a second time.
  std::vector<std::uint32_t> consumed_opks;

  std::string id() const { return keys.peer_id(); }

  // Encrypts a body for `to`, opening the session from its bundle when there is none.
  WireEnvelope send(const Peer& to, const PreKeyBundle& bundle, MessageKind kind, std::string text = {},
                    std::optional<AttachmentPayload> attachment = std::nullopt) {
    auto session = sessions.find(to.id());
    if (session == sessions.end()) {
      // Only a missing session leads here. Once one exists, the `bundle` argument has no effect on
      // what is sent.
      auto initiation = x3dh_initiate(keys.identity, bundle).value();
      auto made = RatchetSession::init_sender(uuid::v4(), initiation.shared_secret, bundle.spk_pub,
                                              initiation.associated_data, initiation.header)
                      .value();
      session = sessions.emplace(to.id(), std::move(made)).first;
    }
    // The same id goes into the encrypted body and the outer envelope, so receipts and reactions
    // can refer to a message by its envelope's id.
    const std::string message_id = uuid::v4();
    DecryptedMessageBody body{message_id, std::move(kind), std::move(text), 1'700'000'000'000, std::nullopt,
                              std::move(attachment), std::nullopt};
    // Encrypting works on the session stored in the map, not on a copy, so the next message
    // continues from the state this one leaves behind.
    const auto payload = session->second.encrypt(bytes_of(body.to_json())).value();
    return WireEnvelope::from_payload(message_id, id(), to.id(), body.sent_at_ms, payload).value();
  }

  // For messages without an attachment. The default bundle offers no one-time pre-key, so tests
  // that want one pass `bundle(0)` to the other overload.
  WireEnvelope send(const Peer& to, MessageKind kind, std::string text = {}) {
    return send(to, to.keys.bundle(), std::move(kind), std::move(text));
  }

  // Decrypts with the current session, else answers the sender's X3DH.
  CryptoResult<DecryptedMessageBody> receive(const WireEnvelope& envelope) {
    auto payload = envelope.decode_payload();
    if (!payload) {
      return std::unexpected(payload.error());
    }
    // Starting out as a failure lets an unknown sender and a failed decryption take the same path
    // into the X3DH answer below.
    CryptoResult<SecretVector> plaintext = std::unexpected(CryptoError::DecryptionFailed{});
    if (auto current = sessions.find(envelope.from_peer_id); current != sessions.end()) {
      plaintext = current->second.decrypt(*payload);
    }
    if (!plaintext && payload->x3dh_init) {
      const X3dhInitHeader& header = *payload->x3dh_init;
      // The outer sender is plain envelope data. It must agree with the identity named in the X3DH
      // header before a session is stored under that name.
      if (header.sender_peer_id != envelope.from_peer_id) {
        return std::unexpected(CryptoError::PeerIdMismatch{});
      }
      // Stays null when the header names no one-time key or names one already used; the answer is
      // then computed without it.
      const OneTimePreKeyPair* opk = nullptr;
      if (header.opk_id && std::find(consumed_opks.begin(), consumed_opks.end(), *header.opk_id) ==
                               consumed_opks.end()) {
        opk = keys.one_time_prekey(header.opk_id);
      }
      auto response = x3dh_respond(keys.identity, keys.signed_prekey, opk, header);
      if (!response) {
        return std::unexpected(response.error());
      }
      // The new session is tried on the side. Only a successful decryption stores it and marks the
      // one-time key as used, so a bad envelope can neither replace a working session nor use up a
      // key.
      auto fresh = RatchetSession::init_receiver(uuid::v4(), response->shared_secret, keys.signed_prekey,
                                                 response->associated_data);
      plaintext = fresh.decrypt(*payload);
      if (plaintext) {
        if (header.opk_id) consumed_opks.push_back(*header.opk_id);
        sessions.insert_or_assign(envelope.from_peer_id, std::move(fresh));
      }
    }
    if (!plaintext) {
      return std::unexpected(plaintext.error());
    }
    // The body is parsed straight from the secret buffer through a view, without first copying the
    // plaintext into an ordinary vector.
    auto body = DecryptedMessageBody::from_json(std::span<const std::uint8_t>(plaintext->data(), plaintext->size()));
    if (!body) {
      return std::unexpected(CryptoError::Serialization{body.error().to_string()});
    }
    return std::move(*body);
  }
};

// Folds a result into one comparable string: the text of a text message, the kind's name for
// others, or "error: " and the message.
std::string text_of(const CryptoResult<DecryptedMessageBody>& body) {
  if (!body) return "error: " + body.error().to_string();
  return std::holds_alternative<message_kind::Text>(body->kind) ? body->text : std::string(kind_name(body->kind));
}

bool carries_x3dh(const WireEnvelope& envelope) { return envelope.decode_payload().value().x3dh_init.has_value(); }

TEST(Conversation, TwoIdentitiesTalkBothWaysWithOneTimePreKey) {
  Peer alice;
  Peer bob;
  // `bundle(0)` includes the one-time pre-key with id 11, which the header and Bob's list of used
  // keys must both show.
  const auto first = alice.send(bob, bob.keys.bundle(0), message_kind::Text{}, "hi bob");
  // Sent before Bob has answered, on the session that the first message opened; the bundle passed
  // along is not used.
  const auto second = alice.send(bob, message_kind::Text{}, "are you there?");
  EXPECT_TRUE(carries_x3dh(first));
  EXPECT_EQ(first.decode_payload()->x3dh_init->opk_id, 11u);

  EXPECT_EQ(text_of(bob.receive(first)), "hi bob");
  EXPECT_EQ(bob.consumed_opks, std::vector<std::uint32_t>{11});
  EXPECT_EQ(text_of(bob.receive(second)), "are you there?");

  const auto receipt = bob.send(alice, message_kind::DeliveryReceipt{first.id});
  const auto reply = bob.send(alice, message_kind::Text{}, "yes!");
  // Bob's session was made by answering, so he has no X3DH header to send.
  EXPECT_FALSE(carries_x3dh(reply));
  const auto ack = alice.receive(receipt).value();
  EXPECT_EQ(std::get<message_kind::DeliveryReceipt>(ack.kind).ack_msg_id, first.id);
  EXPECT_EQ(text_of(alice.receive(reply)), "yes!");

  const auto reaction = alice.send(bob, message_kind::Reaction{reply.id, "👍", true});
  EXPECT_FALSE(carries_x3dh(reaction));  // Alice has heard back
  const auto read = alice.send(bob, message_kind::ReadReceipt{reply.id});
  EXPECT_EQ(std::get<message_kind::Reaction>(bob.receive(reaction).value().kind).emoji, "👍");
  EXPECT_EQ(text_of(bob.receive(read)), "read_receipt");
}

TEST(Conversation, FirstMessageWithoutOneTimePreKey) {
  Peer carol;
  Peer bob;
  const auto first = carol.send(bob, message_kind::Text{}, "no opk");
  // A header is present, as a first message needs one, but it names no one-time key.
  EXPECT_FALSE(first.decode_payload()->x3dh_init->opk_id.has_value());
  EXPECT_EQ(text_of(bob.receive(first)), "no opk");
  EXPECT_TRUE(bob.consumed_opks.empty());
  EXPECT_EQ(text_of(carol.receive(bob.send(carol, message_kind::Text{}, "hello carol"))), "hello carol");
}

TEST(Conversation, OutOfOrderLostAndReplayedEnvelopes) {
  Peer alice;
  Peer bob;
  // One message each way first, so that the envelopes below no longer carry an X3DH header and a
  // replay cannot open a fresh session.
  ASSERT_EQ(text_of(bob.receive(alice.send(bob, message_kind::Text{}, "start"))), "start");
  ASSERT_EQ(text_of(alice.receive(bob.send(alice, message_kind::Text{}, "ok"))), "ok");

  std::vector<WireEnvelope> sent;
  for (const char* text : {"m0", "m1", "m2", "lost", "m4"}) sent.push_back(alice.send(bob, message_kind::Text{}, text));
  // Message 2 comes first, so the keys for 0 and 1 must be kept until those arrive. Index 3, the
  // "lost" one, is left out, and receiving 4 steps over it.
  for (const int i : {2, 0, 1, 4}) {
    EXPECT_EQ(text_of(bob.receive(sent[static_cast<std::size_t>(i)])), std::string("m") + std::to_string(i));
  }
  // The session's JSON serves as a snapshot: a refused replay must leave the stored state exactly
  // as it was.
  const std::string before = bob.sessions.at(alice.id()).to_json();
  EXPECT_EQ(text_of(bob.receive(sent[0])),
            "error: message authentication failed (ciphertext or header tampered)");
  EXPECT_EQ(bob.sessions.at(alice.id()).to_json(), before);

  // The lost message's key is still kept across the next change of speaker.
  ASSERT_EQ(text_of(alice.receive(bob.send(alice, message_kind::Text{}, "got them"))), "got them");
  ASSERT_EQ(text_of(bob.receive(alice.send(bob, message_kind::Text{}, "new chain"))), "new chain");
  // This message belongs to the chain before Bob's reply, so its key must outlive the switch to
  // the new one.
  EXPECT_EQ(text_of(bob.receive(sent[3])), "lost");
}

TEST(Conversation, TamperedEnvelopesAreRefused) {
  Peer alice;
  Peer bob;
  ASSERT_EQ(text_of(bob.receive(alice.send(bob, message_kind::Text{}, "start"))), "start");
  const auto good = alice.send(bob, message_kind::Text{}, "secret");
  auto payload = good.decode_payload().value();
  // Flips one bit in the middle of the ciphertext. The payload is then wrapped again, so the
  // envelope itself is well formed and only the authentication can refuse it.
  payload.ciphertext[payload.ciphertext.size() / 2] ^= 0x20;
  const auto tampered =
      WireEnvelope::from_payload(good.id, good.from_peer_id, good.to_peer_id, good.sent_at_ms, payload).value();
  const std::string before = bob.sessions.at(alice.id()).to_json();
  EXPECT_EQ(text_of(bob.receive(tampered)), "error: message authentication failed (ciphertext or header tampered)");
  EXPECT_EQ(bob.sessions.at(alice.id()).to_json(), before);
  // The genuine envelope still opens, which shows that the failed attempt did not use up its
  // message key.
  EXPECT_EQ(text_of(bob.receive(good)), "secret");

  WireEnvelope mangled = good;
  // A leading space breaks the Base64, so decoding stops at symbol 32 (the space) and offset 0,
  // before a session is looked up.
  mangled.payload_b64.insert(0, " ");
  EXPECT_EQ(text_of(bob.receive(mangled)), "error: serialization error: Invalid symbol 32, offset 0.");
}

TEST(Conversation, InlineAndChunkedAttachments) {
  Peer alice;
  Peer bob;
  std::vector<std::uint8_t> photo(1'000);
  std::vector<std::uint8_t> video(150'000);
  // A cycle of 251 does not divide the chunk size, so the chunks start at different values: 0, 25
  // and 50. Joining them in the wrong order would therefore change the digest.
  for (std::size_t i = 0; i < video.size(); ++i) video[i] = static_cast<std::uint8_t>(i % 251);
  for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<std::uint8_t>(i % 13);

  auto inline_photo = AttachmentPayload::from_raw_bytes("att_" + uuid::v4_simple(), "p.png", "image/png", photo).value();
  const auto with_photo = alice.send(bob, bob.keys.bundle(), message_kind::Text{}, "look", inline_photo);
  const auto photo_body = bob.receive(with_photo).value();
  ASSERT_TRUE(photo_body.attachment);
  EXPECT_EQ(photo_body.attachment->decode_and_verify().value(), photo);

  auto chunked =
      AttachmentPayload::split_for_chunked_transfer("att_" + uuid::v4_simple(), "v.mp4", "video/mp4", video).value();
  // 150000 bytes are two full chunks of 65536 and a last one of 18928.
  ASSERT_EQ(chunked.chunks.size(), 3u);
  const auto announcement = alice.send(bob, bob.keys.bundle(), message_kind::Text{}, "video", chunked.payload);
  std::vector<WireEnvelope> chunk_envelopes;
  for (std::size_t i = 0; i < chunked.chunks.size(); ++i) {
    // Each chunk is a message of its own, with its index and the total, so it can be placed
    // without regard to arrival order.
    chunk_envelopes.push_back(alice.send(
        bob, message_kind::FileChunk{chunked.payload.attachment_id, static_cast<std::uint16_t>(i),
                                     static_cast<std::uint16_t>(chunked.chunks.size()), base64::encode(chunked.chunks[i])}));
  }

  // Chunks may come before the message that announces them.
  std::map<std::uint16_t, std::vector<std::uint8_t>> received;
  // The last chunk arrives first, then chunk 0; the announcement and chunk 1 follow later, though
  // the announcement was sent before them all.
  for (const std::size_t i : {2u, 0u}) {
    const auto chunk = std::get<message_kind::FileChunk>(bob.receive(chunk_envelopes[i]).value().kind);
    received[chunk.chunk_index] = base64::decode(chunk.data_b64).value();
  }
  const auto announced = bob.receive(announcement).value().attachment.value();
  EXPECT_EQ(announced.chunk_count, 3);
  EXPECT_TRUE(announced.data_b64.empty());
  const auto last = std::get<message_kind::FileChunk>(bob.receive(chunk_envelopes[1]).value().kind);
  received[last.chunk_index] = base64::decode(last.data_b64).value();

  std::vector<std::uint8_t> joined;
  // The map iterates by ascending chunk index, so the pieces join in order although they arrived
  // as 2, 0, 1.
  for (const auto& [index, bytes] : received) joined.insert(joined.end(), bytes.begin(), bytes.end());
  EXPECT_EQ(joined.size(), announced.size_bytes);
  // The announced digest covers the whole content, so it can be checked only once all the pieces
  // are joined.
  EXPECT_EQ(hex::encode(sha256(joined)), announced.sha256_hex);
}

TEST(Conversation, ReceiverRefusesAHeaderNamingAnotherSender) {
  Peer alice;
  Peer mallory;
  Peer bob;
  auto forged = alice.send(bob, message_kind::Text{}, "from alice");
  // Only the outer name changes; the X3DH header inside still names Alice. Bob has no session with
  // Mallory, so `receive` goes on to compare the two names and stops there, before answering the
  // X3DH.
  forged.from_peer_id = mallory.id();
  EXPECT_EQ(text_of(bob.receive(forged)),
            "error: peer identifier does not match public identity keys");
}

}  // namespace
}  // namespace quorvane::crypto
