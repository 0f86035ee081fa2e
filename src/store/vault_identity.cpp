// Creating the identity and the vault key, unlocking, and the vault status.

#include <algorithm>
#include <chrono>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "crypto/kdf.hpp"
#include "store/named_secrets.hpp"
#include "store/sealed_json.hpp"
#include "store/sqlite_store.hpp"
#include "store/vault_meta.hpp"

namespace quorvane::store {
namespace {

// The id given to the signed pre-key made with a new identity. One-time pre-key ids are counted
// apart, in the next-id row, and also start at 1.
constexpr std::uint32_t kSignedPreKeyId = 1;

// The simple form of a UUID is 32 hex digits, so each call adds 16 bytes. The decoded value is
// used without a check, which relies on `v4_simple` giving nothing but hex digits.
void append_uuid_bytes(std::vector<std::uint8_t>& out, RandomSource& random) {
  const auto bytes = hex::decode(uuid::v4_simple(random));
  out.insert(out.end(), bytes->begin(), bytes->end());
}

// SHA-256 of two random UUIDs and the time in nanoseconds (little-endian).
crypto::Key32 make_device_key(RandomSource& random) {
  std::vector<std::uint8_t> input;
  // Two UUIDs and the time take 16 + 16 + 8 = 40 bytes. With that room reserved the vector does
  // not reallocate, so the wipe below reaches the one buffer that held the input; growing would
  // leave freed copies behind.
  input.reserve(40);
  append_uuid_bytes(input, random);
  append_uuid_bytes(input, random);
  // The system clock counts signed 64-bit nanoseconds, so the time always fits.
  const std::int64_t stamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (int i = 0; i < 8; ++i) {
    // Shifting takes the lowest byte first whatever the byte order of the machine: a stamp of
    // 0x0102 adds 02, 01 and then six zero bytes.
    input.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(stamp) >> (8 * i)));
  }
  crypto::Key32 key(crypto::sha256(input));
  secure_wipe(input.data(), input.size());
  return key;
}

// Wraps a crypto error in a `StoreError` so that callers here can pass it on, and moves the value
// out on success.
template <class T>
StoreResult<T> lift_crypto(crypto::CryptoResult<T> result) {
  if (!result) {
    return std::unexpected(StoreError(std::move(result.error())));
  }
  return std::move(*result);
}

}  // namespace

// Decides how the vault opens from now on and records it in the meta rows that `candidate_key`
// reads. With a passphrase only the salt and the costs are stored and the key is derived again at
// each unlock; without one, or with an empty one, a random device key is stored as Base64 and
// unlocking needs no input.
StoreResult<crypto::VaultKey> ChatVault::create_vault_key(std::optional<std::string_view> passphrase) {
  if (passphrase && !passphrase->empty()) {
    crypto::VaultKdfParams params;
    options_.random->fill(params.salt);
    // The costs go into the stored row beside the salt, because unlocking derives with that row
    // and not with the current options. Changing the options therefore does not shut out existing
    // vaults.
    params.mem_kib = options_.kdf_cost.mem_kib;
    params.iterations = options_.kdf_cost.iterations;
    params.parallelism = options_.kdf_cost.parallelism;
    if (auto set = set_meta(meta::kKdfParams, json::to_compact(params)); !set) {
      return std::unexpected(std::move(set.error()));
    }
    if (auto set = set_meta(meta::kPassphraseProtected, meta::kTrue); !set) {
      return std::unexpected(std::move(set.error()));
    }
    return lift_crypto(crypto::VaultKey::derive_from_passphrase(*passphrase, params));
  }
  const crypto::Key32 device_key = make_device_key(*options_.random);
  std::string encoded = base64::encode(device_key.span());
  auto stored = set_meta(meta::kDeviceKey, encoded);
  // Wiped before the result is looked at, so the text is cleared on the failure path as well.
  wipe_text(encoded);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (auto set = set_meta(meta::kPassphraseProtected, meta::kFalse); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return crypto::VaultKey::from_bytes(device_key);
}

// Builds a new identity in a fixed order: vault key, sentinel, sealed key pairs, settings rows,
// then the unlocked state and the one-time pre-keys. The peer id row is what marks a vault as
// initialized for this check, `unlock` and `status`, so it is written only after the secrets it
// stands for.
StoreResult<LocalProfileSummary> ChatVault::initialize_identity(std::string_view display_name,
                                                                std::optional<std::string_view> passphrase,
                                                                std::optional<std::string_view> relay_url) {
  auto existing = get_meta(meta::kPeerId);
  if (!existing) {
    return std::unexpected(std::move(existing.error()));
  }
  if (*existing) {
    return std::unexpected(invalid("This vault already has an identity"));
  }
  const std::string name = text::trim(display_name);

  auto key = create_vault_key(passphrase);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  RandomSource& random = *options_.random;
  // A known marker sealed under the new key. `prove_key` opens it later to tell the right key from
  // a wrong one before any real secret is touched.
  auto sentinel = seal_bytes(*key, secrets::kSentinel.associated_data, as_bytes(secrets::kSentinelMarker), random);
  if (!sentinel) {
    return std::unexpected(std::move(sentinel.error()));
  }
  if (auto put = put_secret(secrets::kSentinel.key, *sentinel); !put) {
    return std::unexpected(std::move(put.error()));
  }

  crypto::IdentityKeyPair identity = crypto::IdentityKeyPair::generate(random);
  crypto::SignedPreKeyPair signed_prekey = identity.generate_signed_prekey(kSignedPreKeyId, random, *options_.clock);
  // Both key pairs are sealed before either is stored, so a sealing failure leaves neither row
  // behind.
  auto sealed_identity = seal_json(*key, secrets::kIdentity.associated_data, identity, random);
  if (!sealed_identity) {
    return std::unexpected(std::move(sealed_identity.error()));
  }
  auto sealed_spk = seal_json(*key, secrets::kSignedPreKey.associated_data, signed_prekey, random);
  if (!sealed_spk) {
    return std::unexpected(std::move(sealed_spk.error()));
  }
  if (auto put = put_secret(secrets::kIdentity.key, *sealed_identity); !put) {
    return std::unexpected(std::move(put.error()));
  }
  if (auto put = put_secret(secrets::kSignedPreKey.key, *sealed_spk); !put) {
    return std::unexpected(std::move(put.error()));
  }

  const std::string relay = relay_url ? text::trim(*relay_url) : std::string();
  const std::string peer_id = identity.peer_id();
  // The rows hold views into `peer_id`, `name` and `relay`, which must outlive the loop below. The
  // next one-time pre-key id starts at 1 and moves on when keys are added at the end.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {meta::kPeerId, peer_id},
      {meta::kDisplayName, name.empty() ? meta::kDefaultDisplayName : std::string_view(name)},
      {meta::kTransportMode, to_text(TransportMode::Hybrid)},
      {meta::kRelayUrl, relay},
      {meta::kServerDiscoverable, meta::kTrue},
      {meta::kLanEnabled, meta::kTrue},
      {meta::kEmbeddedRelayPort, "49160"},
      {meta::kNextOpkId, "1"},
  };
  for (const auto& [row_key, value] : rows) {
    if (auto set = set_meta(row_key, value); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }

  // Must come before the calls below, since `replenish_opks` and `profile_summary` fail on a
  // locked vault. The vault key and the key pairs are moved from here on.
  unlocked_.emplace(UnlockedMaterial{std::move(*key), std::move(identity), std::move(signed_prekey), peer_id});
  if (auto topped_up = replenish_opks(kOpkTarget); !topped_up) {
    return std::unexpected(std::move(topped_up.error()));
  }
  return profile_summary();
}

// Finds the key by the way the vault was created. A passphrase key comes back already proven; a
// device key has only had its form checked, and `open_material` proves it. A passphrase given for
// an unprotected vault is ignored.
StoreResult<crypto::VaultKey> ChatVault::candidate_key(std::optional<std::string_view> passphrase) {
  auto is_protected = get_meta(meta::kPassphraseProtected);
  if (!is_protected) {
    return std::unexpected(std::move(is_protected.error()));
  }
  if (meta::read_protected(*is_protected)) {
    if (!passphrase) {
      return std::unexpected(StoreError(StoreError::InvalidPassphrase{}));
    }
    return proven_passphrase_key(*passphrase);
  }
  auto stored = get_meta(meta::kDeviceKey);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!*stored) {
    return std::unexpected(StoreError(StoreError::NotInitialized{}));
  }
  auto bytes = base64::decode(**stored);
  wipe_text(**stored);
  // The size check must precede the fixed-size span below, which would read past the end of a
  // shorter value. Text that decodes to the wrong length is still wiped.
  if (!bytes || bytes->size() != crypto::kKeyBytes) {
    if (bytes) {
      secure_wipe(bytes->data(), bytes->size());
    }
    return std::unexpected(StoreError(StoreError::InvalidPassphrase{}));
  }
  const crypto::Key32 key(std::span<const std::uint8_t, crypto::kKeyBytes>(bytes->data(), crypto::kKeyBytes));
  secure_wipe(bytes->data(), bytes->size());
  return crypto::VaultKey::from_bytes(key);
}

// Tries the passphrase as typed, then without the white space around it. For "correct horse " the
// 14 characters fail on the sentinel and the trimmed 13 are derived and tried next, so a wrong
// passphrase with outer blanks costs two derivations.
StoreResult<crypto::VaultKey> ChatVault::proven_passphrase_key(std::string_view passphrase) {
  auto stored = get_meta(meta::kKdfParams);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!*stored) {
    return std::unexpected(StoreError(StoreError::NotInitialized{}));
  }
  auto params = json::from_text<crypto::VaultKdfParams>(**stored);
  if (!params) {
    return std::unexpected(StoreError(std::move(params.error())));
  }
  const auto derive_and_prove = [&](std::string_view text) -> StoreResult<crypto::VaultKey> {
    auto key = lift_crypto(crypto::VaultKey::derive_from_passphrase(text, *params));
    if (!key) {
      return key;
    }
    if (auto proved = prove_key(*key); !proved) {
      return std::unexpected(std::move(proved.error()));
    }
    return key;
  };
  auto exact = derive_and_prove(passphrase);
  // Only a wrong passphrase is worth a second try; rejected parameters or a failed read would fail
  // the same way again.
  if (exact || !std::holds_alternative<StoreError::InvalidPassphrase>(exact.error().variant())) {
    return exact;
  }
  // A changed passphrase is kept without the white space around it, so the
  // text the user chose, blanks and all, must open that vault too.
  std::string trimmed = text::trim(passphrase);
  // Trimming only takes characters off the ends, so an equal size means equal text and a second
  // derivation would prove nothing new.
  if (trimmed.empty() || trimmed.size() == passphrase.size()) {
    wipe_text(trimmed);
    return exact;
  }
  auto key = derive_and_prove(trimmed);
  wipe_text(trimmed);
  if (!key && std::holds_alternative<StoreError::InvalidPassphrase>(key.error().variant())) {
    return exact;
  }
  return key;
}

// Shows that a key belongs to this vault by opening the sentinel. A missing sentinel means the
// vault is not initialized, while failed decryption and a wrong marker both count as an invalid
// passphrase.
StoreResult<void> ChatVault::prove_key(const crypto::VaultKey& key) {
  auto sentinel = get_secret(secrets::kSentinel.key);
  if (!sentinel) {
    return std::unexpected(std::move(sentinel.error()));
  }
  if (!*sentinel) {
    return std::unexpected(StoreError(StoreError::NotInitialized{}));
  }
  const auto marker = key.decrypt_record(secrets::kSentinel.associated_data, **sentinel);
  if (!marker || !std::ranges::equal(*marker, as_bytes(secrets::kSentinelMarker))) {
    return std::unexpected(StoreError(StoreError::InvalidPassphrase{}));
  }
  return {};
}

// Proves the key first, so a wrong one is reported as an invalid passphrase; once it is proven, a
// failure to open the identity or the signed pre-key points to the row itself and keeps its own
// error.
StoreResult<UnlockedMaterial> ChatVault::open_material(crypto::VaultKey key) {
  if (auto proved = prove_key(key); !proved) {
    return std::unexpected(std::move(proved.error()));
  }

  auto sealed_identity = get_secret(secrets::kIdentity.key);
  if (!sealed_identity) {
    return std::unexpected(std::move(sealed_identity.error()));
  }
  if (!*sealed_identity) {
    return std::unexpected(StoreError(StoreError::NotInitialized{}));
  }
  auto identity = open_json<crypto::IdentityKeyPair>(key, secrets::kIdentity.associated_data, **sealed_identity);
  if (!identity) {
    return std::unexpected(std::move(identity.error()));
  }

  auto sealed_spk = get_secret(secrets::kSignedPreKey.key);
  if (!sealed_spk) {
    return std::unexpected(std::move(sealed_spk.error()));
  }
  if (!*sealed_spk) {
    return std::unexpected(StoreError(StoreError::NotInitialized{}));
  }
  auto signed_prekey =
      open_json<crypto::SignedPreKeyPair>(key, secrets::kSignedPreKey.associated_data, **sealed_spk);
  if (!signed_prekey) {
    return std::unexpected(std::move(signed_prekey.error()));
  }
  // Taken before the identity is moved into the result, and computed from the key pair rather than
  // read from the meta row.
  std::string peer_id = identity->peer_id();
  return UnlockedMaterial{std::move(key), std::move(*identity), std::move(*signed_prekey), std::move(peer_id)};
}

// Gathers the complete material before touching `unlocked_`, so a failed attempt on an open vault
// leaves it open with what it had.
StoreResult<LocalProfileSummary> ChatVault::unlock(std::optional<std::string_view> passphrase) {
  auto peer_id = get_meta(meta::kPeerId);
  if (!peer_id) {
    return std::unexpected(std::move(peer_id.error()));
  }
  if (!*peer_id) {
    return std::unexpected(StoreError(StoreError::NotInitialized{}));
  }
  auto key = candidate_key(passphrase);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  auto material = open_material(std::move(*key));
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  unlocked_.reset();
  unlocked_.emplace(std::move(*material));
  // Without keys to offer, first messages lose a key agreement step; a
  // failure here leaves the next unlock to try again.
  static_cast<void>(refresh_one_time_prekeys());
  return profile_summary();
}

// Reads plain meta rows only, so it works on a locked or empty vault. Missing rows are not errors:
// they become empty optionals.
StoreResult<VaultStatus> ChatVault::status() {
  auto peer_id = get_meta(meta::kPeerId);
  if (!peer_id) {
    return std::unexpected(std::move(peer_id.error()));
  }
  auto display_name = get_meta(meta::kDisplayName);
  if (!display_name) {
    return std::unexpected(std::move(display_name.error()));
  }
  auto is_protected = get_meta(meta::kPassphraseProtected);
  if (!is_protected) {
    return std::unexpected(std::move(is_protected.error()));
  }
  // Members are initialized in the order written, so `initialized` looks at the peer id before it
  // is moved out further down.
  return VaultStatus{.initialized = peer_id->has_value(),
                     .unlocked = is_unlocked(),
                     .passphrase_protected = meta::read_protected(*is_protected),
                     .peer_id = std::move(*peer_id),
                     .display_name = std::move(*display_name)};
}

}  // namespace quorvane::store
