/*
 * Runs the request checkers mostly through tables. A test signs one valid value with the builders
 * from request_signing.hpp, then gives each row a fresh copy to alter and the outcome it must lead
 * to. Results are reduced to an optional error, so passing and failing rows are compared in the
 * same way. Rows that break two things at once pin the order in which failures are reported. Both
 * identities come from fixed bytes, so keys and signatures repeat from run to run. The last test
 * calls the signature step directly, without a request around it.
 */
#include "net/request_checks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/random.hpp"
#include "net/request_signing.hpp"

namespace quorvane::net {
namespace {

using crypto::CryptoError;
using Outcome = std::optional<CryptoError>;  // nullopt: the check passes

// Derives both secrets from one small number so that a failing case can be reproduced. Seed 1
// gives signing bytes 1 to 32 and DH bytes 101 to 132; seed 7 gives 7 to 38 and 107 to 138. The
// offset of 100 keeps the two secrets of one identity different, and the casts wrap sums above
// 255.
crypto::IdentityKeyPair fixed_identity(std::uint8_t seed) {
  std::array<std::uint8_t, 32> sign_seed{};
  std::array<std::uint8_t, 32> dh_secret{};
  for (std::size_t i = 0; i < 32; ++i) {
    sign_seed[i] = static_cast<std::uint8_t>(seed + i);
    dh_secret[i] = static_cast<std::uint8_t>(seed + 100 + i);
  }
  return crypto::IdentityKeyPair{crypto::Key32(sign_seed), crypto::Key32(dh_secret)};
}

class FixedRandom final : public RandomSource {
 public:
  // The counter carries on between calls, so a second fill does not repeat the first: filling 32
  // bytes gives 40 to 71, and the next call starts at 72. After 255 it wraps to 0.
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) {
      byte = next_++;
    }
  }

 private:
  std::uint8_t next_ = 40;
};

// The text is well-formed URL-safe Base64, so a checker gets past decoding and fails on the length
// alone. That is what separates the 31 and 33 byte rows from the undecodable ones.
std::string b64_of_length(std::size_t n) { return base64::encode_url(std::vector<std::uint8_t>(n, 0x5a)); }

// A Base64 text that decodes to nothing valid in the URL-safe form.
std::string with_standard_symbol(std::string text) {
  // The URL-safe alphabet has '-' and '_' where the standard one has '+' and '/', so this one
  // symbol makes the text undecodable while its length stays the same. The text must not be empty.
  text[0] = '+';
  return text;
}
std::string with_slash(std::string text) {
  // Covers the other symbol that differs between the two alphabets. The text needs at least two
  // symbols.
  text[1] = '/';
  return text;
}
// Changes one signature byte while keeping the text decodable.
std::string tampered_signature(const std::string& signature_b64) {
  auto bytes = base64::decode_url(signature_b64).value();
  // Flipping one bit leaves 64 bytes that still encode cleanly, so the rejection has to come from
  // the verification and not from decoding or the length check.
  bytes[10] ^= 0x01;
  return base64::encode_url(bytes);
}
// 86 symbols carry 516 bits; the 4 beyond the 64 bytes must be zero.
std::string with_trailing_bits(std::string signature_b64) {
  // In a valid signature the last symbol has its low four bits clear, which leaves A, Q, g or w. B
  // has the value 1 and C the value 2, so either one sets a spare bit without touching the 64
  // bytes. The choice between them guarantees a change even for a text that already ends in B.
  signature_b64.back() = signature_b64.back() == 'B' ? 'C' : 'B';
  return signature_b64;
}

// Drops the success value and keeps the error, so checkers that return a key and checkers that
// return nothing can share the same expected outcomes.
template <class T>
Outcome outcome_of(const crypto::CryptoResult<T>& result) {
  return result ? Outcome{} : Outcome{result.error()};
}

const Outcome kOk;
const Outcome kBadSignature{CryptoError::InvalidSignature{}};
const Outcome kMismatch{CryptoError::PeerIdMismatch{}};
// The actual length is part of the expected error, so using 31 for one key and 33 for the other
// shows which of them was reported.
Outcome key_length(std::size_t actual) { return CryptoError::InvalidKeyLength{32, actual}; }

// The members are initialised in the order they are declared, so both identities must stay above
// the strings derived from them.
class RequestChecks : public ::testing::Test {
 protected:
  const crypto::IdentityKeyPair alice = fixed_identity(1);
  const crypto::IdentityKeyPair bob = fixed_identity(7);
  const std::string alice_id = alice.peer_id();
  const std::string alice_sign_pub = base64::encode_url(alice.ik_sign_pub());
  const std::string alice_dh_pub = base64::encode_url(alice.ik_dh_pub());
  const std::string bob_sign_pub = base64::encode_url(bob.ik_sign_pub());
  const std::string bob_dh_pub = base64::encode_url(bob.ik_dh_pub());
};

TEST_F(RequestChecks, WebSocketAuthentication) {
  struct Auth {
    std::string peer_id, sign_pub, dh_pub, nonce, signature;
  };
  const std::string nonce = "bm9uY2UtYnl0ZXM";
  // The nonce is signed as Base64 text and is passed to the checker in the same form. Replacing
  // the text in a row therefore breaks the signature.
  const Auth valid{alice_id, alice_sign_pub, alice_dh_pub, nonce, sign_ws_auth(alice, nonce)};
  struct Case {
    std::string name;
    std::function<void(Auth&)> change;
    Outcome expected;
  };
  // Rows that alter the keys or the claimed id fail before the signature is looked at. Swapped
  // keys still decode to 32 bytes each, so they pass the length check and show up as an identifier
  // mismatch.
  const Case cases[] = {
      {"valid", [](Auth&) {}, kOk},
      {"sign key padded", [](Auth& a) { a.sign_pub += "="; }, kBadSignature},
      {"sign key with +", [](Auth& a) { a.sign_pub = with_standard_symbol(a.sign_pub); }, kBadSignature},
      {"sign key with /", [](Auth& a) { a.sign_pub = with_slash(a.sign_pub); }, kBadSignature},
      {"sign key 31 bytes", [](Auth& a) { a.sign_pub = b64_of_length(31); }, key_length(31)},
      {"sign key 33 bytes", [](Auth& a) { a.sign_pub = b64_of_length(33); }, key_length(33)},
      {"dh key 31 bytes", [](Auth& a) { a.dh_pub = b64_of_length(31); }, key_length(31)},
      {"dh key padded", [](Auth& a) { a.dh_pub += "="; }, kBadSignature},
      {"both keys wrong: sign key reported",
       [](Auth& a) {
         // The two lengths differ on purpose: a result of 33 proves that the signing key is
         // examined before the DH key, which would have given 31.
         a.sign_pub = b64_of_length(33);
         a.dh_pub = b64_of_length(31);
       },
       key_length(33)},
      {"keys of another identity, bad signature too",
       [&](Auth& a) {
         a.sign_pub = bob_sign_pub;
         a.dh_pub = bob_dh_pub;
         // This text could not pass as a signature, so getting a mismatch shows that the
         // identifier is compared first.
         a.signature = "x";
       },
       kMismatch},
      {"claimed id in upper case", [](Auth& a) { a.peer_id[5] = 'A'; }, kMismatch},
      {"keys swapped", [](Auth& a) { std::swap(a.sign_pub, a.dh_pub); }, kMismatch},
      {"other nonce", [](Auth& a) { a.nonce = "b3RoZXI"; }, kBadSignature},
      {"signature padded", [](Auth& a) { a.signature += "=="; }, kBadSignature},
      {"signature with +", [](Auth& a) { a.signature = with_standard_symbol(a.signature); }, kBadSignature},
      {"signature trailing bits", [](Auth& a) { a.signature = with_trailing_bits(a.signature); }, kBadSignature},
      {"signature 63 bytes", [](Auth& a) { a.signature = b64_of_length(63); }, kBadSignature},
      {"signature 65 bytes", [](Auth& a) { a.signature = b64_of_length(65); }, kBadSignature},
      {"signature tampered", [](Auth& a) { a.signature = tampered_signature(a.signature); }, kBadSignature},
      {"signature of bob", [&](Auth& a) { a.signature = sign_ws_auth(bob, a.nonce); }, kBadSignature},
  };
  for (const auto& c : cases) {
    // A fresh copy per row keeps one change from leaking into the next.
    Auth a = valid;
    c.change(a);
    const auto result = verify_ws_auth(a.peer_id, a.sign_pub, a.dh_pub, a.nonce, a.signature);
    EXPECT_EQ(outcome_of(result), c.expected) << c.name;
    // The result holds a key only on success, so it must be tested before it is dereferenced. The
    // key handed back has to be the signing key, not the DH key.
    if (result) {
      EXPECT_EQ(*result, alice.ik_sign_pub());
    }
  }
}

TEST_F(RequestChecks, EnvelopeSubmission) {
  // Signs again for the requested size, so a row about the limit carries a signature that matches
  // its payload and the size is the only thing under test.
  const auto signed_with_payload = [&](std::size_t payload_size) {
    return sign_envelope_request(alice,
                                 crypto::WireEnvelope{"env-1", alice_id, "quor_b", 3, std::string(payload_size, 'A')});
  };
  const SendEnvelopeRequest valid = signed_with_payload(16);
  struct Case {
    std::string name;
    std::function<void(SendEnvelopeRequest&)> change;
    Outcome expected;
  };
  // The message is part of the expected error, so a Serialization error with another text is not
  // meant to satisfy the row.
  const Outcome too_large{CryptoError::Serialization{"envelope exceeds size limit"}};
  // Changes to the recipient, id, time or payload surface as a bad signature, because the signed
  // text covers them. A changed sender is caught earlier, when it is compared with the identifier
  // the keys derive, and so gives a mismatch.
  const Case cases[] = {
      {"valid", [](SendEnvelopeRequest&) {}, kOk},
      {"payload at the limit", [&](SendEnvelopeRequest& r) { r = signed_with_payload(262'144); }, kOk},
      {"payload over the limit, keys and signature bad too",
       [&](SendEnvelopeRequest& r) {
         // One symbol past the limit of 262,144. The unreadable key and empty signature set next
         // would each fail later, so seeing the size error proves that the size is checked before
         // them.
         r = signed_with_payload(262'145);
         r.sender_ik_sign_pub_b64 = "!";
         r.signature_b64 = "";
       },
       too_large},
      {"sign key 31 bytes", [](SendEnvelopeRequest& r) { r.sender_ik_sign_pub_b64 = b64_of_length(31); },
       key_length(31)},
      {"dh key 33 bytes", [](SendEnvelopeRequest& r) { r.sender_ik_dh_pub_b64 = b64_of_length(33); }, key_length(33)},
      {"dh key undecodable", [](SendEnvelopeRequest& r) { r.sender_ik_dh_pub_b64 += "="; }, kBadSignature},
      {"keys of another sender",
       [&](SendEnvelopeRequest& r) {
         // Both keys are replaced together, so they decode and form a consistent identity. It is
         // bob's, however, while the envelope still names alice.
         r.sender_ik_sign_pub_b64 = bob_sign_pub;
         r.sender_ik_dh_pub_b64 = bob_dh_pub;
       },
       kMismatch},
      {"from_peer_id of another sender", [](SendEnvelopeRequest& r) { r.envelope.from_peer_id = "quor_b"; },
       kMismatch},
      {"to_peer_id changed after signing", [](SendEnvelopeRequest& r) { r.envelope.to_peer_id = "quor_c"; },
       kBadSignature},
      {"id changed", [](SendEnvelopeRequest& r) { r.envelope.id = "env-2"; }, kBadSignature},
      {"time changed", [](SendEnvelopeRequest& r) { r.envelope.sent_at_ms = -3; }, kBadSignature},
      {"payload changed", [](SendEnvelopeRequest& r) { r.envelope.payload_b64.back() = 'B'; }, kBadSignature},
      {"signature tampered", [](SendEnvelopeRequest& r) { r.signature_b64 = tampered_signature(r.signature_b64); },
       kBadSignature},
      {"signature padded", [](SendEnvelopeRequest& r) { r.signature_b64 += "=="; }, kBadSignature},
  };
  for (const auto& c : cases) {
    SendEnvelopeRequest r = valid;
    c.change(r);
    EXPECT_EQ(outcome_of(verify_envelope_request(r)), c.expected) << c.name;
  }
  // Pins the full wording, including the prefix that to_string puts before the message.
  EXPECT_EQ(too_large->to_string(), "serialization error: envelope exceeds size limit");
}

TEST_F(RequestChecks, BundleRegistration) {
  FixedRandom random;
  // The id 77 must match the one passed to sign_bundle_registration below, because the checker
  // rebuilds the signed text from the bundle's own pre-key id.
  const auto signed_prekey = alice.generate_signed_prekey(77, random);
  const auto valid_bundle = crypto::PreKeyBundle::build(alice, "Ada", signed_prekey, std::nullopt, std::nullopt);
  const std::string nonce = "Y2hhbGxlbmdl";
  struct Registration {
    crypto::PreKeyBundle bundle;
    std::string nonce, signature;
  };
  const Registration valid{valid_bundle, nonce, sign_bundle_registration(alice, nonce, 77)};
  struct Case {
    std::string name;
    std::function<void(Registration&)> change;
    Outcome expected;
  };
  const Case cases[] = {
      {"valid", [](Registration&) {}, kOk},
      {"display name, opk and relay url are not signed",
       [](Registration& r) {
         // The row passes with these three fields changed, so neither the bundle's own check nor
         // the registration signature may depend on them. Signing one of them later would turn
         // this row into a failure.
         r.bundle.display_name = "Mallory";
         r.bundle.opk = crypto::PublicOneTimePreKey{5, {}};
         r.bundle.relay_url = "https://relay.example";
       },
       kOk},
      {"bundle names another peer, signature bad too",
       [&](Registration& r) {
         // The bundle is checked before the registration signature, so the mismatch wins over the
         // empty signature.
         r.bundle.peer_id = bob.peer_id();
         r.signature = "";
       },
       kMismatch},
      {"bundle's signed pre-key signature tampered",
       [](Registration& r) { r.bundle.spk_signature_b64 = tampered_signature(r.bundle.spk_signature_b64); },
       kBadSignature},
      {"signed over another nonce", [&](Registration& r) { r.signature = sign_bundle_registration(alice, "x", 77); },
       kBadSignature},
      {"signed over another pre-key id",
       [&](Registration& r) { r.signature = sign_bundle_registration(alice, r.nonce, 78); }, kBadSignature},
      {"signed by another identity", [&](Registration& r) { r.signature = sign_bundle_registration(bob, r.nonce, 77); },
       kBadSignature},
      {"signature padded", [](Registration& r) { r.signature += "=="; }, kBadSignature},
  };
  for (const auto& c : cases) {
    Registration r = valid;
    c.change(r);
    EXPECT_EQ(outcome_of(verify_bundle_registration(r.bundle, r.nonce, r.signature)), c.expected) << c.name;
  }
}

TEST_F(RequestChecks, LanBeacon) {
  // The display name contains a colon, the same character that separates the fields of the signed
  // text, and the time is negative. Both must verify as they stand.
  const LanBeacon valid = build_signed_lan_beacon(alice, "Ada: Laptop", 49200, -5);
  struct Case {
    std::string name;
    std::function<void(LanBeacon&)> change;
    Outcome expected;
  };
  // The version field is not part of the signed text, so changing it to 2 leaves the signature
  // valid. That row can fail only through the version check itself.
  const Case cases[] = {
      {"valid", [](LanBeacon&) {}, kOk},
      {"version 2 with a valid signature", [](LanBeacon& b) { b.version = 2; }, kBadSignature},
      {"version 0 and bad keys", [](LanBeacon& b) {
         b.version = 0;
         // A 31 byte key would give a length error, so the bad signature result shows that the
         // version is looked at before the keys.
         b.ik_sign_pub_b64 = b64_of_length(31);
       },
       kBadSignature},
      {"sign key 31 bytes", [](LanBeacon& b) { b.ik_sign_pub_b64 = b64_of_length(31); }, key_length(31)},
      {"dh key 33 bytes", [](LanBeacon& b) { b.ik_dh_pub_b64 = b64_of_length(33); }, key_length(33)},
      {"peer id of another node", [&](LanBeacon& b) { b.peer_id = bob.peer_id(); }, kMismatch},
      {"display name altered", [](LanBeacon& b) { b.display_name = "Ada: Laptop2"; }, kBadSignature},
      {"port altered", [](LanBeacon& b) { b.http_port = 49201; }, kBadSignature},
      {"time altered", [](LanBeacon& b) { b.timestamp_ms = 5; }, kBadSignature},
      {"signature with /", [](LanBeacon& b) { b.signature_b64 = with_slash(b.signature_b64); }, kBadSignature},
  };
  for (const auto& c : cases) {
    LanBeacon b = valid;
    c.change(b);
    EXPECT_EQ(outcome_of(verify_lan_beacon(b)), c.expected) << c.name;
  }

  // What travels is the JSON; the signature survives the trip.
  auto received = json::from_text<LanBeacon>(json::to_compact(valid));
  // Stops the test here on a parse failure, because the next line dereferences the result.
  ASSERT_TRUE(received) << received.error().to_string();
  EXPECT_EQ(outcome_of(verify_lan_beacon(*received)), kOk);
  // A signed beacon has to fit into a single datagram.
  EXPECT_LE(json::to_compact(valid).size(), LanBeacon::kMaxDatagramBytes);
}

TEST_F(RequestChecks, Base64SignatureStep) {
  // Written out by hand to match what sign_poll_request signs for time stamp 1. If the poll text
  // changes, this line must change with it.
  const std::string text = "Quorvane-Poll-v1:" + alice_id + ":1";
  // The span only views the string, so text has to outlive the checks below.
  const auto message = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const std::string signature = sign_poll_request(alice, 1).signature_b64;
  EXPECT_EQ(outcome_of(verify_b64_signature(alice.ik_sign_pub(), message, signature)), kOk);
  EXPECT_EQ(outcome_of(verify_b64_signature(bob.ik_sign_pub(), message, signature)), kBadSignature);
  // Dropping the last byte removes the time stamp "1" and leaves a text that ends in a colon. A
  // signature over the whole text must not verify for a prefix of it.
  EXPECT_EQ(outcome_of(verify_b64_signature(alice.ik_sign_pub(), message.first(message.size() - 1), signature)),
            kBadSignature);
  EXPECT_EQ(outcome_of(verify_b64_signature(alice.ik_sign_pub(), message, "")), kBadSignature);
}

}  // namespace
}  // namespace quorvane::net
