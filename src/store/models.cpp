/*
 * Converts between stored texts and the typed records. The enum readers fall back to a default
 * instead of failing, whereas the proof reader passes a parse error on as a StoreError.
 */
#include "store/models.hpp"

namespace quorvane::store {

DeliveryState parse_delivery_state(std::string_view text) {
  constexpr auto names = json_enum_names(DeliveryState{});
  // Index 0 is the fallback returned below, so the search can start at 1. The cast needs the name
  // table and the enumerators in the same order: "sent_via_lan" is found at 2, which is
  // SentViaLan.
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (names[i] == text) {
      return static_cast<DeliveryState>(i);
    }
  }
  return DeliveryState::EncryptedLocal;
}

VerificationStatus parse_verification_status(std::string_view text) {
  if (text == "verified") {
    return VerificationStatus::Verified;
  }
  if (text == "key_changed") {
    return VerificationStatus::KeyChanged;
  }
  return VerificationStatus::Unverified;
}

MessageDirection parse_message_direction(std::string_view text) {
  return text == "outgoing" ? MessageDirection::Outgoing : MessageDirection::Incoming;
}

TransportMode parse_transport_mode(std::string_view text) {
  if (text == "lan_only") {
    return TransportMode::LanOnly;
  }
  if (text == "server_only") {
    return TransportMode::ServerOnly;
  }
  return TransportMode::Hybrid;
}

StoreResult<CiphertextProof> read_ciphertext_proof(std::string_view text) {
  auto proof = json::from_text<CiphertextProof>(text);
  if (!proof) {
    return std::unexpected(StoreError(std::move(proof.error())));
  }
  return std::move(*proof);
}

nlohmann::json messages_to_value_tree(const std::vector<StoredMessage>& messages) {
  // nlohmann::json keeps object members in a std::map, i.e. in byte order of the keys.
  nlohmann::json tree = nlohmann::json::array();
  for (const auto& message : messages) {
    // Converting to nlohmann::json is what re-sorts the declaration-ordered members, nested
    // objects included.
    tree.push_back(nlohmann::json(json::to_value(message)));
  }
  return tree;
}

std::string write_backup_envelope(const EncryptedBackupEnvelope& envelope) {
  return json::to_pretty(envelope);
}

}  // namespace quorvane::store
