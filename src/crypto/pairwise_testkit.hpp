#pragma once
// One user's key material for pairwise tests and benchmarks: an identity,
// its signed pre-key (id 1) and a few one-time pre-keys, as a vault would
// hold them, and the bundle a peer would fetch.

#include <optional>
#include <string>
#include <vector>

#include "crypto/bundle.hpp"
#include "crypto/identity.hpp"

namespace quorvane::crypto::testing {

struct Party {
  IdentityKeyPair identity = IdentityKeyPair::generate();
  SignedPreKeyPair signed_prekey = identity.generate_signed_prekey(1);
  std::vector<OneTimePreKeyPair> one_time_prekeys = {OneTimePreKeyPair::generate(11),
                                                     OneTimePreKeyPair::generate(12)};

  std::string peer_id() const { return identity.peer_id(); }

  // The published bundle, offering the one-time pre-key at `opk_index` if any.
  PreKeyBundle bundle(std::optional<std::size_t> opk_index = std::nullopt) const {
    std::optional<PublicOneTimePreKey> opk;
    if (opk_index) {
      opk = one_time_prekeys.at(*opk_index).to_public();
    }
    return PreKeyBundle::build(identity, "party", signed_prekey, opk, std::nullopt);
  }

  // The held one-time pre-key with this id, or null.
  const OneTimePreKeyPair* one_time_prekey(std::optional<std::uint32_t> id) const {
    for (const auto& opk : one_time_prekeys) {
      if (id && opk.id == *id) {
        return &opk;
      }
    }
    return nullptr;
  }
};

}  // namespace quorvane::crypto::testing
