/*
 * Runs the X3DH key agreement from both ends. An initiator turns a peer's bundle into a shared
 * secret, associated data and a header; the responder rebuilds the same secret from that header
 * and its own private pre-keys. The tests either compare the two results or spoil one value in a
 * bundle or header and expect one particular error, which also pins down the order of the checks.
 * The last test fixes the header's JSON form, both as written and as accepted on reading.
 */
#include "crypto/x3dh.hpp"

#include <gtest/gtest.h>

#include "crypto/pairwise_testkit.hpp"

namespace quorvane::crypto {
namespace {

using testing::Party;

// A correctly signed bundle whose signed pre-key is the given (possibly low-order) point.
PreKeyBundle bundle_with_spk_pub(const Party& owner, const PublicKey32& spk_pub) {
  SignedPreKeyPair spk = owner.signed_prekey;
  spk.public_key = spk_pub;
  // Signing covers the substituted key together with its id, so the bundle still verifies and a
  // refusal has to come from the key agreement itself.
  const auto signature = owner.identity.sign(signed_prekey_message(owner.identity.ik_dh_pub(), spk.id, spk_pub));
  spk.signature.assign(signature.begin(), signature.end());
  return PreKeyBundle::build(owner.identity, "low", spk, std::nullopt, std::nullopt);
}

TEST(X3dh, BothSidesAgreeWithAndWithoutOneTimePreKey) {
  const Party alice;
  const Party bob;
  // The first pass runs without a one-time pre-key, the second with the one at index 1.
  for (const std::optional<std::size_t> opk_index : {std::optional<std::size_t>{}, std::optional<std::size_t>{1}}) {
    const auto initiation = x3dh_initiate(alice.identity, bob.bundle(opk_index)).value();
    // The header carries the key's id, not its index: index 1 gives id 12.
    EXPECT_EQ(initiation.header.opk_id, opk_index ? std::optional<std::uint32_t>{12} : std::nullopt);
    // The responder looks its one-time pre-key up by the id in the header, the only place that
    // tells it which one was used.
    const auto response = x3dh_respond(bob.identity, bob.signed_prekey,
                                       bob.one_time_prekey(initiation.header.opk_id), initiation.header)
                              .value();
    EXPECT_EQ(response.shared_secret, initiation.shared_secret);
    EXPECT_EQ(response.associated_data, initiation.associated_data);
  }
}

TEST(X3dh, HeaderAndAssociatedDataNameTheInitiatorFirst) {
  const Party alice;
  const Party bob;
  const auto initiation = x3dh_initiate(alice.identity, bob.bundle()).value();
  const X3dhInitHeader& header = initiation.header;
  EXPECT_EQ(header.sender_peer_id, alice.peer_id());
  EXPECT_EQ(header.sender_ik_sign_pub, alice.identity.ik_sign_pub());
  EXPECT_EQ(header.sender_ik_dh_pub, alice.identity.ik_dh_pub());
  EXPECT_EQ(header.spk_id, 1u);
  EXPECT_EQ(initiation.associated_data,
            build_associated_data(alice.identity.ik_sign_pub(), alice.identity.ik_dh_pub(),
                                  bob.identity.ik_sign_pub(), bob.identity.ik_dh_pub()));
  // Compares raw bytes as well, since an order mistake inside `build_associated_data` would show
  // up on both sides of the check above.
  const auto sign_pub = alice.identity.ik_sign_pub();
  EXPECT_TRUE(std::equal(sign_pub.begin(), sign_pub.end(), initiation.associated_data.begin()));

  // With the same identities and no one-time pre-key, a new ephemeral key is what makes the second
  // secret differ.
  const auto again = x3dh_initiate(alice.identity, bob.bundle()).value();
  EXPECT_NE(again.header.sender_ek_pub, header.sender_ek_pub);
  EXPECT_NE(again.shared_secret, initiation.shared_secret);
}

TEST(X3dh, InitiatorRefusesBadBundles) {
  const Party alice;
  const Party bob;
  PreKeyBundle wrong_peer = bob.bundle();
  wrong_peer.peer_id = alice.peer_id();
  EXPECT_EQ(x3dh_initiate(alice.identity, wrong_peer).error(), CryptoError(CryptoError::PeerIdMismatch{}));

  PreKeyBundle bad_signature = bob.bundle();
  // Flipping one bit after signing leaves a signature that belongs to the old key.
  bad_signature.spk_pub[0] ^= 1;
  EXPECT_EQ(x3dh_initiate(alice.identity, bad_signature).error(), CryptoError(CryptoError::InvalidSignature{}));

  // Read as a little-endian Curve25519 coordinate, a first byte of 1 is u = 1, a point of order
  // four. A key agreement with such a point gives a result that does not depend on the private
  // key.
  PublicKey32 order_four{};
  order_four[0] = 1;
  for (const auto& low_order : {PublicKey32{}, order_four}) {
    const PreKeyBundle bundle = bundle_with_spk_pub(bob, low_order);
    // Shows that the signature is in order, so the error below can only come from the key
    // agreement check.
    ASSERT_TRUE(bundle.verify());
    EXPECT_EQ(x3dh_initiate(alice.identity, bundle).error(), CryptoError(CryptoError::NonContributoryDh{}));
  }

  // The signature covers the signed pre-key and not the one-time one, so this key can be replaced
  // without signing again, and the key agreement check has to catch it.
  PreKeyBundle low_order_opk = bob.bundle(0);
  low_order_opk.opk->public_key = PublicKey32{};
  EXPECT_EQ(x3dh_initiate(alice.identity, low_order_opk).error(), CryptoError(CryptoError::NonContributoryDh{}));
}

TEST(X3dh, ResponderChecksTheHeader) {
  const Party alice;
  const Party bob;
  // Made from the bundle with index 1, so the header asks for one-time pre-key 12; key 11 serves
  // as a valid but wrong choice.
  const X3dhInitHeader good = x3dh_initiate(alice.identity, bob.bundle(1)).value().header;
  const OneTimePreKeyPair* opk12 = bob.one_time_prekey(12);
  const OneTimePreKeyPair* opk11 = bob.one_time_prekey(11);

  struct Case {
    std::string name;
    X3dhInitHeader header;
    const OneTimePreKeyPair* opk;
    CryptoError expected;
  };
  // Edits a copy, so that each case differs from the good header only in its own change.
  auto changed = [&](auto change) {
    X3dhInitHeader header = good;
    change(header);
    return header;
  };
  // The last case also fixes an order: its header still asks for key 12 and none is given, yet the
  // low-order ephemeral key is the error reported.
  const Case cases[] = {
      {"peer id of another identity", changed([&](X3dhInitHeader& h) { h.sender_peer_id = bob.peer_id(); }), opk12,
       CryptoError::PeerIdMismatch{}},
      {"peer id in upper case", changed([](X3dhInitHeader& h) {
         // Peer ids are compared as exact text, so the same id in another case is a mismatch. The
         // cast matters because `toupper` is undefined for negative `char` values.
         for (auto& c : h.sender_peer_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       opk12, CryptoError::PeerIdMismatch{}},
      {"unknown signed pre-key", changed([](X3dhInitHeader& h) { h.spk_id = 7; }), opk12,
       CryptoError::UnknownSignedPreKey{7}},
      {"one-time pre-key not given", good, nullptr, CryptoError::UnknownOneTimePreKey{12}},
      {"another one-time pre-key given", good, opk11, CryptoError::UnknownOneTimePreKey{12}},
      {"low-order ephemeral key", changed([](X3dhInitHeader& h) { h.sender_ek_pub = PublicKey32{}; }), nullptr,
       CryptoError::NonContributoryDh{}},
  };
  for (const auto& c : cases) {
    const auto response = x3dh_respond(bob.identity, bob.signed_prekey, c.opk, c.header);
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error(), c.expected) << c.name;
  }

  // Without an `opk_id`, a given one-time pre-key is ignored.
  const auto plain = x3dh_initiate(alice.identity, bob.bundle()).value();
  EXPECT_EQ(x3dh_respond(bob.identity, bob.signed_prekey, opk11, plain.header).value().shared_secret,
            plain.shared_secret);
}

TEST(X3dhInitHeaderJson, LeavesOutAbsentOneTimePreKeyAndReadsStrictly) {
  const Party alice;
  const Party bob;
  const X3dhInitHeader without = x3dh_initiate(alice.identity, bob.bundle()).value().header;
  const std::string text = json::to_compact(without);
  EXPECT_EQ(text.find("opk_id"), std::string::npos);
  // The opening bracket after the signing key's name shows that keys are written as arrays of
  // numbers, not as text.
  EXPECT_TRUE(text.starts_with(R"({"sender_peer_id":")" + alice.peer_id() + R"(","sender_ik_sign_pub":[)"));
  EXPECT_TRUE(text.ends_with(R"(,"spk_id":1})"));
  EXPECT_EQ(json::from_text<X3dhInitHeader>(text).value(), without);

  X3dhInitHeader with = without;
  with.opk_id = 12;
  EXPECT_TRUE(json::to_compact(with).ends_with(R"(,"spk_id":1,"opk_id":12})"));
  EXPECT_EQ(json::from_text<X3dhInitHeader>(json::to_compact(with)).value(), with);

  auto object = json::Json::parse(text);
  // An explicit null reads as an absent id, and an unknown field is skipped.
  object["opk_id"] = nullptr;
  object["extra"] = json::Json::array({1, 2});
  EXPECT_EQ(json::from_text<X3dhInitHeader>(json::dump_compact(object)).value(), without);

  // A header may also come as a bare array of values in field order. Building it from the parsed
  // object relies on that object keeping the order of the text.
  json::Json positional = json::Json::array();
  const auto parsed = json::Json::parse(text);
  for (const auto& [key, value] : parsed.items()) positional.push_back(value);
  EXPECT_EQ(json::from_text<X3dhInitHeader>(json::dump_compact(positional)).value(), without);
  // Five values were enough, as only the trailing `opk_id` may be missing. Dropping `spk_id`
  // leaves four, and the message still counts all six fields.
  positional.erase(positional.size() - 1);
  EXPECT_EQ(json::from_text<X3dhInitHeader>(json::dump_compact(positional)).error().message,
            "invalid length 4, expected struct X3dhInitHeader with 6 elements");

  // The null and the extra field are still in the object, but only the missing required field is
  // reported.
  object.erase("spk_id");
  EXPECT_EQ(json::from_text<X3dhInitHeader>(json::dump_compact(object)).error().message, "missing field `spk_id`");
  EXPECT_EQ(json::from_text<X3dhInitHeader>("\"h\"").error().message,
            "invalid type: string \"h\", expected struct X3dhInitHeader");
}

}  // namespace
}  // namespace quorvane::crypto
