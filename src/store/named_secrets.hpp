#pragma once
// The vault's named sealed records (rows of `secrets`): the row key and the
// associated data each is sealed with.

#include <string_view>

namespace quorvane::store::secrets {

struct NamedSecret {
  std::string_view key;              // `secrets.key`
  std::string_view associated_data;  // bound into the sealed record
};

// Proves a candidate key right at unlock; its plaintext is `kSentinelMarker`.
inline constexpr NamedSecret kSentinel{"sentinel", "vault_sentinel"};
inline constexpr NamedSecret kIdentity{"identity", "identity"};
inline constexpr NamedSecret kSignedPreKey{"spk", "spk"};
inline constexpr NamedSecret kRelayToken{"relay_token", "relay_token"};

// The same 26 ASCII bytes in every vault.
inline constexpr std::string_view kSentinelMarker = "quorvane-vault-sentinel-v1";
static_assert(kSentinelMarker.size() == 26);

}  // namespace quorvane::store::secrets
