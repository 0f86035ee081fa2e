/*
 * Plays both ends of a conversation in memory and checks delivery order, key retention, refusals
 * and the JSON form of the session state. Tests seal on one RatchetSession and open on the other,
 * so the order of calls stands for the network: a payload opened late is a delayed message and one
 * left unopened is a lost one. Sealing and a successful opening both advance counters in the
 * sessions, so an added or removed call shifts the message numbers that later expectations name.
 * Refusals are judged by comparing the session's JSON before and after the attempt.
 */
#include "crypto/ratchet.hpp"

#include <gtest/gtest.h>

namespace quorvane::crypto {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::string text_of(const SecretVector& bytes) { return {bytes.begin(), bytes.end()}; }

const CryptoError kDecryptionFailed = CryptoError::DecryptionFailed{};

// Alice as initiator, Bob as responder, set up as X3DH would leave them.
struct Pair {
  Key32 shared_secret;
  SignedPreKeyPair bob_spk;
  RatchetSession alice;
  RatchetSession bob;

  // Both sides need the same shared secret and associated data, or Bob could not open what Alice
  // seals. The pre-key is newly generated for each Pair, so tests compare ratchet keys with each
  // other and not with constants.
  Pair() {
    shared_secret.array().fill(0x42);
    bob_spk = IdentityKeyPair::generate().generate_signed_prekey(1);
    std::vector<std::uint8_t> ad(128);
    for (std::size_t i = 0; i < ad.size(); ++i) ad[i] = static_cast<std::uint8_t>(i);
    X3dhInitHeader header{"quor_000000000000000000000000", {}, {}, {}, 1, std::nullopt};
    alice = RatchetSession::init_sender("alice-session", shared_secret, bob_spk.public_key, ad, header).value();
    bob = RatchetSession::init_receiver("bob-session", shared_secret, bob_spk, ad);
  }
};

EncryptedPayload seal(RatchetSession& session, std::string_view text) {
  auto payload = session.encrypt(bytes_of(text));
  EXPECT_TRUE(payload) << payload.error();
  return *payload;
}

// Returns an error as text in place of the plaintext, so one string comparison covers success and
// names the reason when it fails.
std::string open(RatchetSession& session, const EncryptedPayload& payload) {
  auto plaintext = session.decrypt(payload);
  return plaintext ? text_of(*plaintext) : "error: " + plaintext.error().to_string();
}

// Decryption that must fail and leave the stored form of the session as it was.
void expect_refused_unchanged(RatchetSession& session, const EncryptedPayload& payload, const CryptoError& expected) {
  const std::string before = session.to_json();
  auto plaintext = session.decrypt(payload);
  ASSERT_FALSE(plaintext);
  EXPECT_EQ(plaintext.error(), expected);
  EXPECT_EQ(session.to_json(), before);
}

TEST(RatchetSession, ExchangesMessagesBothWays) {
  Pair p;
  const auto a0 = seal(p.alice, "a0");
  const auto a1 = seal(p.alice, "a1");
  EXPECT_EQ(a0.header.dh_pub, p.alice.dhs_pub);
  EXPECT_EQ(a0.header.pn, 0u);
  EXPECT_EQ(a1.header.n, 1u);
  EXPECT_EQ(open(p.bob, a0), "a0");
  EXPECT_EQ(open(p.bob, a1), "a1");

  const auto b0 = seal(p.bob, "b0");
  EXPECT_NE(b0.header.dh_pub, p.bob_spk.public_key);  // a new ratchet key for the new speaker
  EXPECT_EQ(b0.header.pn, 0u);
  EXPECT_EQ(b0.header.n, 0u);
  EXPECT_EQ(open(p.alice, b0), "b0");

  const auto a2 = seal(p.alice, "a2");
  EXPECT_NE(a2.header.dh_pub, a0.header.dh_pub);
  EXPECT_EQ(a2.header.pn, 2u);  // Alice's previous chain held two messages
  EXPECT_EQ(a2.header.n, 0u);
  EXPECT_EQ(open(p.bob, a2), "a2");
  // Alice's second chain reports a previous length of 2 and Bob had already reached 2 in the old
  // one, so the ratchet step found no keys to keep.
  EXPECT_TRUE(p.alice.skipped_keys.empty());
  EXPECT_TRUE(p.bob.skipped_keys.empty());
}

TEST(RatchetSession, InitiatorCarriesX3dhHeaderUntilItHearsBack) {
  Pair p;
  EXPECT_TRUE(seal(p.alice, "a0").x3dh_init.has_value());
  const auto a1 = seal(p.alice, "a1");
  EXPECT_TRUE(a1.x3dh_init.has_value());
  // Bob gets a1 without a0, which is why the initiator must repeat the X3DH header and not send it
  // only once.
  ASSERT_EQ(open(p.bob, a1), "a1");
  EXPECT_FALSE(seal(p.bob, "b0").x3dh_init.has_value());  // the responder never attaches one
  ASSERT_EQ(open(p.alice, seal(p.bob, "b1")), "b1");
  EXPECT_FALSE(seal(p.alice, "a2").x3dh_init.has_value());
  EXPECT_NE(p.alice.to_json().find(R"("pending_x3dh_init":null)"), std::string::npos);
}

TEST(RatchetSession, FreshResponderCannotSend) {
  Pair p;
  const std::string before = p.bob.to_json();
  EXPECT_EQ(p.bob.encrypt(bytes_of("too early")).error(), kDecryptionFailed);
  EXPECT_EQ(p.bob.to_json(), before);
}

TEST(RatchetSession, OutOfOrderDeliveryAndReplay) {
  Pair p;
  const auto m0 = seal(p.alice, "m0");
  const auto m1 = seal(p.alice, "m1");
  const auto m2 = seal(p.alice, "m2");
  // Bob expects number 0 and gets 2, so he keeps the keys for 0 and 1 and then expects 3.
  EXPECT_EQ(open(p.bob, m2), "m2");
  ASSERT_EQ(p.bob.skipped_keys.size(), 2u);
  EXPECT_EQ(p.bob.skipped_keys[0].n, 0u);
  EXPECT_EQ(p.bob.skipped_keys[1].n, 1u);
  EXPECT_EQ(open(p.bob, m0), "m0");
  EXPECT_EQ(open(p.bob, m1), "m1");
  EXPECT_TRUE(p.bob.skipped_keys.empty());
  // m0's kept key went when it was used, m2's was never kept, and both numbers lie below the 3 Bob
  // now expects, so neither replay finds a key.
  expect_refused_unchanged(p.bob, m0, kDecryptionFailed);
  expect_refused_unchanged(p.bob, m2, kDecryptionFailed);
}

TEST(RatchetSession, KeepsKeysOfTheOldChainAcrossARatchetStep) {
  Pair p;
  const auto a0 = seal(p.alice, "a0");
  const auto a1 = seal(p.alice, "a1");  // arrives late
  const auto a2 = seal(p.alice, "a2");  // arrives late
  ASSERT_EQ(open(p.bob, a0), "a0");
  ASSERT_EQ(open(p.alice, seal(p.bob, "b0")), "b0");
  const auto a3 = seal(p.alice, "a3");
  EXPECT_EQ(a3.header.pn, 3u);
  // The header's pn of 3 tells Bob how long the old chain was. He stands at 1 in it, so he files
  // keys 1 and 2 under the old ratchet key before he changes chains; without pn he could not know
  // to keep them.
  EXPECT_EQ(open(p.bob, a3), "a3");
  ASSERT_EQ(p.bob.skipped_keys.size(), 2u);
  EXPECT_EQ(p.bob.skipped_keys[0].dh_pub, a0.header.dh_pub);
  EXPECT_EQ(open(p.bob, a2), "a2");
  EXPECT_EQ(open(p.bob, a1), "a1");
  EXPECT_TRUE(p.bob.skipped_keys.empty());
}

TEST(RatchetSession, SkipWindowBoundary) {
  Pair p;
  ASSERT_EQ(open(p.bob, seal(p.alice, "first")), "first");  // Bob now expects n = 1
  std::vector<EncryptedPayload> sent;
  for (int i = 0; i < 1001; ++i) sent.push_back(seal(p.alice, "x"));  // n = 1 .. 1001

  Pair q = p;  // the same state, to try the other side of the boundary
  const EncryptedPayload& at_limit = sent[1000];
  EXPECT_EQ(at_limit.header.n, 1001u);

  // nr is 1: a header n of exactly nr + 1000 skips 1000 keys and decrypts.
  EXPECT_EQ(open(p.bob, at_limit), "x");
  EXPECT_EQ(p.bob.skipped_keys.size(), 1000u);

  // One further is refused and stores nothing.
  const auto beyond = seal(q.alice, "y");  // n = 1002 = nr + 1001
  EXPECT_EQ(beyond.header.n, 1002u);
  expect_refused_unchanged(q.bob, beyond, CryptoError::SkippedMessageLimitExceeded{1000});
  EXPECT_TRUE(q.bob.skipped_keys.empty());
}

TEST(RatchetSession, StoredKeysAreCappedAndTheOldestGoesFirst) {
  Pair p;
  std::vector<EncryptedPayload> sent;
  for (int i = 0; i < 2005; ++i) sent.push_back(seal(p.alice, "x"));
  // One header may skip at most 1000 messages, so the list has to be filled in steps: 1000 keys
  // here, then 999.
  ASSERT_EQ(open(p.bob, sent[1000]), "x");  // keeps n = 0..999
  ASSERT_EQ(open(p.bob, sent[2000]), "x");  // keeps 1001..1999
  ASSERT_EQ(p.bob.skipped_keys.size(), 1999u);
  ASSERT_EQ(open(p.bob, sent[2002]), "x");  // keeps 2001: now full
  ASSERT_EQ(p.bob.skipped_keys.size(), 2000u);
  EXPECT_EQ(p.bob.skipped_keys.front().n, 0u);
  ASSERT_EQ(open(p.bob, sent[2004]), "x");  // keeps 2003, evicting n = 0
  ASSERT_EQ(p.bob.skipped_keys.size(), 2000u);
  EXPECT_EQ(p.bob.skipped_keys.front().n, 1u);
  EXPECT_EQ(p.bob.skipped_keys.back().n, 2003u);
  expect_refused_unchanged(p.bob, sent[0], kDecryptionFailed);
  EXPECT_EQ(open(p.bob, sent[1]), "x");
}

TEST(RatchetSession, TamperedPayloadsLeaveTheSessionUntouched) {
  Pair p;
  // Gives Bob a receiving chain that now expects 1. Changes that keep dh_pub are then tried on
  // this chain, and changes to dh_pub ask for a ratchet step.
  ASSERT_EQ(open(p.bob, seal(p.alice, "hello")), "hello");
  const auto next = seal(p.alice, "next");

  struct Case {
    std::string name;
    EncryptedPayload payload;
    CryptoError expected;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, auto change, CryptoError expected = kDecryptionFailed) {
    EncryptedPayload payload = next;
    change(payload);
    cases.push_back({std::move(name), std::move(payload), std::move(expected)});
  };
  add("version 2", [](EncryptedPayload& x) { x.version = 2; });
  add("flipped ciphertext bit", [](EncryptedPayload& x) { x.ciphertext[0] ^= 0x01; });
  add("flipped tag bit", [](EncryptedPayload& x) { x.ciphertext.back() ^= 0x80; });
  add("truncated ciphertext", [](EncryptedPayload& x) { x.ciphertext.resize(15); });
  add("n changed", [](EncryptedPayload& x) { x.header.n += 1; });
  // With dh_pub unchanged, pn has no say in which key is used, so this failure shows that the
  // header is authenticated with the ciphertext.
  add("pn changed", [](EncryptedPayload& x) { x.header.pn += 1; });
  add("new dh_pub (would-be ratchet step)", [](EncryptedPayload& x) { x.header.dh_pub[3] ^= 0x10; });
  add("n far ahead", [](EncryptedPayload& x) { x.header.n = 5000; }, CryptoError::SkippedMessageLimitExceeded{1000});
  // A new ratchet key makes Bob first finish the old chain up to pn, 3999 keys from number 1, so
  // the limit must hold there too.
  add("new dh_pub with pn far ahead", [](EncryptedPayload& x) {
    x.header.dh_pub[0] ^= 1;
    x.header.pn = 4000;
  }, CryptoError::SkippedMessageLimitExceeded{1000});
  add("all-zero dh_pub", [](EncryptedPayload& x) { x.header.dh_pub.fill(0); }, CryptoError::NonContributoryDh{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused_unchanged(p.bob, c.payload, c.expected);
  }
  EXPECT_EQ(open(p.bob, next), "next");
}

TEST(RatchetSession, InitiatorWithoutReceivingChainRefusesItsPeersPreKeyChain) {
  Pair p;
  // A payload claiming the chain of Bob's signed pre-key, which Alice has no receiving key for.
  RatchetSession copy = p.alice;
  EncryptedPayload forged = seal(copy, "x");
  // Her session was set up with this very key, so it does not count as a change and no ratchet
  // step makes a receiving chain; decrypt has to report the absent chain as a failure.
  forged.header.dh_pub = p.bob_spk.public_key;
  expect_refused_unchanged(p.alice, forged, kDecryptionFailed);
}

TEST(RatchetSession, StoredKeyThatFailsStaysStored) {
  Pair p;
  const auto m0 = seal(p.alice, "m0");
  ASSERT_EQ(open(p.bob, seal(p.alice, "m1")), "m1");
  ASSERT_EQ(p.bob.skipped_keys.size(), 1u);
  auto forged = m0;
  forged.ciphertext[2] ^= 0x04;
  // The forged m0 finds the kept key 0 and fails under it. Were the key dropped at that point, a
  // damaged copy would cost Bob the genuine message.
  expect_refused_unchanged(p.bob, forged, kDecryptionFailed);
  ASSERT_EQ(p.bob.skipped_keys.size(), 1u);
  EXPECT_EQ(open(p.bob, m0), "m0");
}

TEST(RatchetSession, RefusesLowOrderKeysAtSetUp) {
  Key32 secret;
  const auto made = RatchetSession::init_sender("s", secret, PublicKey32{}, std::vector<std::uint8_t>(128),
                                                X3dhInitHeader{});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), CryptoError(CryptoError::NonContributoryDh{}));
}

TEST(RatchetSessionJson, RoundTripsAndReadsOptionalFields) {
  Pair p;
  seal(p.alice, "m0");  // lost, so Bob keeps its key
  ASSERT_EQ(open(p.bob, seal(p.alice, "m1")), "m1");
  // Between them the two sessions write optional fields both ways: pending_x3dh_init is set for
  // Alice and null for Bob, ckr is null for Alice and set for Bob.
  for (const auto* session : {&p.alice, &p.bob}) {
    const auto text = session->to_json();
    const auto read = RatchetSession::from_json(text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, *session);
    EXPECT_EQ(read->to_json(), text);
  }
  EXPECT_TRUE(p.bob.to_json().starts_with(R"({"session_id":"bob-session","associated_data":[0,1,2,)"));
  EXPECT_NE(p.bob.to_json().find(R"("ns":0,"nr":2,"pn":0,"skipped_keys":[{"dh_pub":[)"), std::string::npos);

  auto sparse = json::Json::parse(RatchetSession::init_receiver("r", p.shared_secret, p.bob_spk, {}).to_json());
  for (const char* key : {"pending_x3dh_init", "dhr_pub", "cks", "ckr"}) sparse.erase(key);
  const auto read_sparse = RatchetSession::from_json(json::dump_compact(sparse));
  ASSERT_TRUE(read_sparse) << read_sparse.error().to_string();
  EXPECT_FALSE(read_sparse->dhr_pub || read_sparse->cks || read_sparse->ckr || read_sparse->pending_x3dh_init);

  // The list is not optional, so its absence is an error even though this session's list was
  // empty.
  sparse.erase("skipped_keys");
  const auto missing = RatchetSession::from_json(json::dump_compact(sparse));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `skipped_keys`");

  // A JSON array is read as the fields in order, so a short one is refused for its length and a
  // bare number for its type.
  EXPECT_EQ(RatchetSession::from_json("[\"s\"]").error().message,
            "invalid length 1, expected struct RatchetSession with 13 elements");
  EXPECT_EQ(RatchetSession::from_json("1").error().message, "invalid type: integer `1`, expected struct RatchetSession");
  // The outer array stands for the entry and the inner one for dh_pub; the inner length is
  // reported first, before the absent fields.
  EXPECT_EQ(json::from_text<SkippedKeyEntry>("[[1]]").error().message,
            "invalid length 1, expected an array of length 32");
  EXPECT_EQ(json::from_text<RatchetHeader>("[]").error().message,
            "invalid length 0, expected struct RatchetHeader with 3 elements");
}

}  // namespace
}  // namespace quorvane::crypto
