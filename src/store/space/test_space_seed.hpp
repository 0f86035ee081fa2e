/*
 * Puts workspace and member rows into a vault without creating an identity or signing commits. A
 * test seeds the workspace first, then adds members built from real key pairs or by hand. A failed
 * write is reported through a fatal assertion, which leaves only the helper, so the calling test
 * runs on although it is marked as failed.
 */
#pragma once
// Test helpers: workspace rows written straight into a vault, for the
// readers, routing and fan-out tests that need a workspace without the
// administration operations.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/group/model.hpp"
#include "crypto/identity.hpp"
#include "store/space/space_reading.hpp"
#include "store/sql_steps.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space::testing {

// Adds the workspace row alone, with no channel or member, and a fixed name and creator. Columns
// not named here, such as the current epoch, keep the table's defaults, so tests that need other
// values update them afterwards.
inline void seed_space(ChatVault& vault, std::string_view space_id, std::int64_t created_at_ms = 0,
                       std::optional<std::string> relay_url = std::nullopt, std::string_view policy = "hybrid") {
  auto done = sql::execute(vault.connection(),
                           "INSERT INTO spaces (space_id, name, transport_policy, relay_url, created_at_ms, created_by) "
                           "VALUES (?1, 'Team', ?2, ?3, ?4, 'quor_x')",
                           space_id, policy, relay_url, created_at_ms);
  ASSERT_TRUE(done) << done.error();
}

// Only builds the record; `seed_member` stores it. The public keys come from `identity`, so they
// match what that identity signs, and the joined epoch is fixed at 1.
inline crypto::group::SpaceMemberRecord member_of(const crypto::IdentityKeyPair& identity, std::string name,
                                                  crypto::group::SpaceRole role, std::int64_t joined_at_ms) {
  return crypto::group::SpaceMemberRecord{.peer_id = identity.peer_id(),
                                          .display_name = std::move(name),
                                          .ik_sign_pub = identity.ik_sign_pub(),
                                          .ik_dh_pub = identity.ik_dh_pub(),
                                          .role = role,
                                          .joined_epoch = 1,
                                          .joined_at_ms = joined_at_ms};
}

inline void seed_member(ChatVault& vault, std::string_view space_id, const crypto::group::SpaceMemberRecord& member) {
  auto done = upsert_space_member_row(vault, space_id, member);
  ASSERT_TRUE(done) << done.error();
}

}  // namespace quorvane::store::space::testing
