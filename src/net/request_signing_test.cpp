/*
 * Checks that the builders sign exactly the expected text, byte for byte. The test writes every
 * signed text out by hand, signs it directly with libsodium and compares the result with the
 * builder's signature. This works because Ed25519 is deterministic: the same key and text give the
 * same 64 bytes. The remaining checks cover the fields that travel beside the signature.
 */
#include "net/request_signing.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "common/base64.hpp"

namespace quorvane::net {
namespace {

// Seed 1 yields signing bytes 1 to 32 and DH bytes 101 to 132, so the identity and its signatures
// stay the same between runs.
crypto::IdentityKeyPair fixed_identity(std::uint8_t seed) {
  std::array<std::uint8_t, 32> sign_seed{};
  std::array<std::uint8_t, 32> dh_secret{};
  for (std::size_t i = 0; i < 32; ++i) {
    sign_seed[i] = static_cast<std::uint8_t>(seed + i);
    dh_secret[i] = static_cast<std::uint8_t>(seed + 100 + i);
  }
  return crypto::IdentityKeyPair{crypto::Key32(sign_seed), crypto::Key32(dh_secret)};
}

// The expected signature computed straight with libsodium, independent of the
// identity's own signing path.
std::string reference_signature(const crypto::IdentityKeyPair& identity, const std::string& text) {
  // sodium_init returns 1 when the library is already initialised and a negative value on failure,
  // so both 0 and 1 count as success.
  EXPECT_EQ(sodium_init() >= 0, true);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  // The identity's signing secret is the 32 byte seed. libsodium expands it into the 64 byte
  // secret key that the signing call expects.
  crypto_sign_seed_keypair(pk.data(), sk.data(), identity.ik_sign_secret.data());
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  // The null pointer skips the length output, since a detached signature has a fixed size.
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       sk.data());
  sodium_memzero(sk.data(), sk.size());
  return base64::encode_url(sig);
}

TEST(RequestSigning, SignsTheExactTextOfEachRequest) {
  const auto identity = fixed_identity(1);
  const std::string peer = identity.peer_id();
  const std::string sign_pub = base64::encode_url(identity.ik_sign_pub());
  const std::string dh_pub = base64::encode_url(identity.ik_dh_pub());
  // 32 bytes are 256 bits: 42 symbols carry 252 of them and a 43rd carries the last four. A size
  // of 44 would mean that padding had crept in.
  ASSERT_EQ(sign_pub.size(), 43u);
  ASSERT_EQ(dh_pub.size(), 43u);

  // A negative time stamp must appear in the text with its minus sign.
  const auto poll = sign_poll_request(identity, -1700000000000);
  // With no ids the signed text still keeps the colon after the time stamp.
  const auto ack_none = sign_ack_request(identity, 5, {});
  const auto ack_two = sign_ack_request(identity, 5, {"e1", "e2"});
  const auto typing_on = sign_http_typing_request(identity, "quor_b", true, 9);
  const auto typing_off = sign_http_typing_request(identity, "quor_b", false, 9);
  const auto beacon = build_signed_lan_beacon(identity, "Ada: Laptop", 49200, 11);
  const auto envelope =
      sign_envelope_request(identity, crypto::WireEnvelope{"env-1", peer, "quor_b", 12, "eyJ4IjoxfQ=="});

  // Pairs a builder's signature with the text it must cover. The payload's own "==" stays in the
  // envelope text, because the payload is signed as given.
  const std::pair<std::string, std::string> cases[] = {
      {sign_ws_auth(identity, "bm9uY2U"), "Quorvane-WS-Auth-v1:bm9uY2U:" + peer},
      {sign_bundle_registration(identity, "bm9uY2U", 77), "Quorvane-Relay-Register-v1:bm9uY2U:" + peer + ":77"},
      {poll.signature_b64, "Quorvane-Poll-v1:" + peer + ":-1700000000000"},
      {ack_none.signature_b64, "Quorvane-Ack-v1:" + peer + ":5:"},
      {ack_two.signature_b64, "Quorvane-Ack-v1:" + peer + ":5:e1,e2"},
      {typing_on.signature_b64, "Quorvane-Typing-v1:" + peer + ":quor_b:true:9"},
      {typing_off.signature_b64, "Quorvane-Typing-v1:" + peer + ":quor_b:false:9"},
      {beacon.signature_b64, "Quorvane-LAN-Beacon-v1:" + peer + ":Ada: Laptop:49200:11"},
      {envelope.signature_b64, "Quorvane-Envelope-v1:env-1:" + peer + ":quor_b:12:eyJ4IjoxfQ=="},
  };
  for (const auto& [signature, text] : cases) {
    EXPECT_EQ(signature.size(), 86u) << text;
    // The text is attached to the failure message because two differing signatures alone would not
    // show which request went wrong.
    EXPECT_EQ(signature, reference_signature(identity, text)) << text;
  }

  // Compares the whole JSON text, so the field order and names of the poll body are fixed as well
  // as the values.
  EXPECT_EQ(json::to_compact(poll), R"({"peer_id":")" + peer + R"(","ik_sign_pub_b64":")" + sign_pub +
                                        R"(","ik_dh_pub_b64":")" + dh_pub +
                                        R"(","timestamp_ms":-1700000000000,"signature_b64":")" + poll.signature_b64 +
                                        R"("})");
  EXPECT_EQ(ack_two.envelope_ids, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(typing_on.to_peer_id, "quor_b");
  EXPECT_TRUE(typing_on.is_typing);
  EXPECT_FALSE(typing_off.is_typing);
  // Goes through pointers so that one loop can cover five body types, although the envelope
  // request names its key fields differently.
  for (const auto* keys : {&poll.ik_sign_pub_b64, &ack_two.ik_sign_pub_b64, &typing_on.ik_sign_pub_b64,
                           &beacon.ik_sign_pub_b64, &envelope.sender_ik_sign_pub_b64}) {
    EXPECT_EQ(*keys, sign_pub);
  }
  for (const auto* keys : {&poll.ik_dh_pub_b64, &ack_two.ik_dh_pub_b64, &typing_on.ik_dh_pub_b64,
                           &beacon.ik_dh_pub_b64, &envelope.sender_ik_dh_pub_b64}) {
    EXPECT_EQ(*keys, dh_pub);
  }
  EXPECT_EQ(beacon.version, 1);
  EXPECT_EQ(beacon.peer_id, peer);
  EXPECT_EQ(beacon.display_name, "Ada: Laptop");
  EXPECT_EQ(beacon.http_port, 49200);
  // The envelope is moved through the builder, so this confirms that its five fields arrive
  // unchanged.
  EXPECT_EQ(envelope.envelope, (crypto::WireEnvelope{"env-1", peer, "quor_b", 12, "eyJ4IjoxfQ=="}));
}

}  // namespace
}  // namespace quorvane::net
