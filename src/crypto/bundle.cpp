/*
 * Assembles the public keys of an identity into a bundle and carries it through an invite link as
 * JSON in URL-safe Base64. Writing a link does not check the bundle. Reading one undoes the steps
 * in reverse and returns the bundle only after its identifier and signature have been verified.
 */
#include "crypto/bundle.hpp"

#include <algorithm>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace quorvane::crypto {

PreKeyBundle PreKeyBundle::build(const IdentityKeyPair& identity, std::string display_name,
                                 const SignedPreKeyPair& signed_prekey, std::optional<PublicOneTimePreKey> opk,
                                 std::optional<std::string> relay_url) {
  const PublicIdentity pub = identity.public_identity();
  return PreKeyBundle{
      .peer_id = pub.peer_id,
      .display_name = std::move(display_name),
      .ik_sign_pub = pub.ik_sign_pub,
      .ik_dh_pub = pub.ik_dh_pub,
      .spk_id = signed_prekey.id,
      .spk_pub = signed_prekey.public_key,
      .spk_signature_b64 = base64::encode_url(signed_prekey.signature),
      .opk = std::move(opk),
      .relay_url = std::move(relay_url),
  };
}

CryptoResult<void> PreKeyBundle::verify() const {
  // The identifier is derived again from both identity keys, so replacing either key without the
  // identifier is caught here.
  if (derive_peer_id(ik_sign_pub, ik_dh_pub) != peer_id) {
    return std::unexpected(CryptoError::PeerIdMismatch{});
  }
  const auto signature_bytes = base64::decode_url(spk_signature_b64);
  // The length must be checked before the copy below, which writes into an array of fixed size.
  if (!signature_bytes || signature_bytes->size() != kSignatureBytes) {
    return std::unexpected(CryptoError::InvalidSignature{});
  }
  Signature64 signature{};
  std::copy(signature_bytes->begin(), signature_bytes->end(), signature.begin());
  // The signed message covers the DH identity key, the pre-key's id and its public key, so
  // changing `spk_id` alone breaks the signature.
  return verify_ed25519(ik_sign_pub, signed_prekey_message(ik_dh_pub, spk_id, spk_pub), signature);
}

CryptoResult<std::string> PreKeyBundle::to_invite_uri() const {
  // The compact writer replaces invalid UTF-8 instead of failing, so there is
  // no failure to report here.
  const std::string text = json::to_compact(*this);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return std::string(kInviteUriPrefix) + base64::encode_url(bytes);
}

CryptoResult<PreKeyBundle> PreKeyBundle::from_invite_uri(std::string_view uri) {
  const std::string trimmed = text::trim(uri);
  if (!trimmed.starts_with(kInviteUriPrefix)) {
    return std::unexpected(CryptoError::InvalidInviteBundle{"missing quorvane://invite/ prefix"});
  }
  // The prefix test above guarantees that `substr` starts within the text.
  const auto decoded = base64::decode_url(std::string_view(trimmed).substr(kInviteUriPrefix.size()));
  if (!decoded) {
    return std::unexpected(CryptoError::InvalidInviteBundle{decoded.error().to_string()});
  }
  // This view borrows the bytes held by `decoded`, which must stay alive until parsing is done.
  const std::string_view json_text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  auto bundle = json::from_text<PreKeyBundle>(json_text);
  if (!bundle) {
    return std::unexpected(CryptoError::InvalidInviteBundle{bundle.error().to_string()});
  }
  if (auto ok = bundle->verify(); !ok) {
    return std::unexpected(ok.error());
  }
  return std::move(*bundle);
}

}  // namespace quorvane::crypto
