/*
 * Computes both halves of the key agreement. Each side makes three X25519 agreements, plus a
 * fourth when a one-time pre-key is used, joins the outputs in the same order and derives the
 * shared secret from them. The initiator verifies the bundle first and returns a header naming the
 * keys it used; the responder checks that header and repeats the agreements with the opposite
 * halves. Any change to the order must be made on both sides.
 */
#include "crypto/x3dh.hpp"

#include <algorithm>

namespace quorvane::crypto {
namespace {

// DH1‖DH2‖DH3[‖DH4], wiped when it goes.
class DhInput {
 public:
  // Room for all four outputs, 128 bytes, so that adding never moves secret bytes to a new buffer.
  DhInput() { bytes_.reserve(4 * kKeyBytes); }
  void add(const Key32& dh_output) { bytes_.insert(bytes_.end(), dh_output.data(), dh_output.data() + kKeyBytes); }
  CryptoResult<Key32> shared_secret() const { return kdf_x3dh(bytes_); }

 private:
  SecretVector bytes_;
};

}  // namespace

X3dhAssociatedData build_associated_data(const PublicKey32& initiator_ik_sign_pub,
                                         const PublicKey32& initiator_ik_dh_pub,
                                         const PublicKey32& responder_ik_sign_pub,
                                         const PublicKey32& responder_ik_dh_pub) {
  X3dhAssociatedData out{};
  auto cursor = out.begin();
  // Four 32-byte keys fill the 128 bytes exactly. The initiator's keys come first whichever side
  // is calling, otherwise the two results would differ.
  for (const auto* key : {&initiator_ik_sign_pub, &initiator_ik_dh_pub, &responder_ik_sign_pub, &responder_ik_dh_pub}) {
    cursor = std::copy(key->begin(), key->end(), cursor);
  }
  return out;
}

CryptoResult<X3dhInitiation> x3dh_initiate(const IdentityKeyPair& identity, const PreKeyBundle& bundle,
                                           RandomSource& random) {
  // Comes before any secret is made or used, so a rejected bundle costs no random bytes.
  if (auto verified = bundle.verify(); !verified) {
    return std::unexpected(verified.error());
  }
  Key32 ephemeral_secret;
  random.fill(ephemeral_secret.span());
  // The responder mirrors these: dh1 is identity with signed pre-key, dh2 ephemeral with identity,
  // dh3 ephemeral with signed pre-key.
  auto dh1 = x25519_agree(identity.ik_dh_secret, bundle.spk_pub);
  auto dh2 = x25519_agree(ephemeral_secret, bundle.ik_dh_pub);
  auto dh3 = x25519_agree(ephemeral_secret, bundle.spk_pub);
  if (!dh1 || !dh2 || !dh3) {
    return std::unexpected(CryptoError::NonContributoryDh{});
  }
  DhInput input;
  input.add(*dh1);
  input.add(*dh2);
  input.add(*dh3);
  std::optional<std::uint32_t> opk_id;
  // Without a one-time pre-key the input is 96 bytes instead of 128, and opk_id stays empty, which
  // tells the responder to leave out dh4 too.
  if (bundle.opk) {
    auto dh4 = x25519_agree(ephemeral_secret, bundle.opk->public_key);
    if (!dh4) {
      return std::unexpected(dh4.error());
    }
    input.add(*dh4);
    opk_id = bundle.opk->id;
  }
  auto secret = input.shared_secret();
  if (!secret) {
    return std::unexpected(secret.error());
  }
  const PublicIdentity own = identity.public_identity();
  // Only the public half of the ephemeral key goes into the header; the responder needs it for
  // dh2, dh3 and dh4.
  X3dhInitHeader header{own.peer_id,  own.ik_sign_pub, own.ik_dh_pub, x25519_public_key(ephemeral_secret),
                        bundle.spk_id, opk_id};
  return X3dhInitiation{build_associated_data(own.ik_sign_pub, own.ik_dh_pub, bundle.ik_sign_pub, bundle.ik_dh_pub),
                        std::move(header), std::move(*secret)};
}

CryptoResult<X3dhResponse> x3dh_respond(const IdentityKeyPair& identity, const SignedPreKeyPair& signed_prekey,
                                        const OneTimePreKeyPair* one_time_prekey, const X3dhInitHeader& header) {
  // Recomputing the id from the two identity keys ties the claimed sender to the keys used below.
  if (derive_peer_id(header.sender_ik_sign_pub, header.sender_ik_dh_pub) != header.sender_peer_id) {
    return std::unexpected(CryptoError::PeerIdMismatch{});
  }
  if (header.spk_id != signed_prekey.id) {
    return std::unexpected(CryptoError::UnknownSignedPreKey{header.spk_id});
  }
  auto dh1 = x25519_agree(signed_prekey.secret, header.sender_ik_dh_pub);
  auto dh2 = x25519_agree(identity.ik_dh_secret, header.sender_ek_pub);
  auto dh3 = x25519_agree(signed_prekey.secret, header.sender_ek_pub);
  if (!dh1 || !dh2 || !dh3) {
    return std::unexpected(CryptoError::NonContributoryDh{});
  }
  DhInput input;
  input.add(*dh1);
  input.add(*dh2);
  input.add(*dh3);
  // The header decides: a one-time key passed in without an opk_id is ignored, while a named one
  // that is null or has another id is an error, since the secret could not match without dh4.
  if (header.opk_id) {
    if (one_time_prekey == nullptr || one_time_prekey->id != *header.opk_id) {
      return std::unexpected(CryptoError::UnknownOneTimePreKey{*header.opk_id});
    }
    auto dh4 = x25519_agree(one_time_prekey->secret, header.sender_ek_pub);
    if (!dh4) {
      return std::unexpected(dh4.error());
    }
    input.add(*dh4);
  }
  auto secret = input.shared_secret();
  if (!secret) {
    return std::unexpected(secret.error());
  }
  // The sender's keys go first because the sender is the initiator, giving the same bytes as on
  // the other side.
  return X3dhResponse{build_associated_data(header.sender_ik_sign_pub, header.sender_ik_dh_pub,
                                            identity.ik_sign_pub(), identity.ik_dh_pub()),
                      std::move(*secret)};
}

}  // namespace quorvane::crypto
