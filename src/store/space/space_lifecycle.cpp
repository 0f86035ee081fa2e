/*
 * Creates a workspace, changes its settings, and leaves it. Creation prepares ids, the sealed
 * token and a random epoch 1 secret first, then writes the workspace, its channel, the owner and
 * the epoch in one atomic block. The other two operations start from a change frame, announce a
 * signed commit and return its envelopes for the caller to send, so a failure at any step undoes
 * the rows written before it. The relay token is stored only sealed and is left out of the
 * announced settings.
 */
#include "store/space/space_lifecycle.hpp"

#include <utility>

#include "common/text.hpp"
#include "crypto/group/epoch_state.hpp"
#include "store/sealed_json.hpp"
#include "store/space/space_epochs.hpp"
#include "store/space/space_erasure.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_routing.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

using crypto::group::SpaceControlAction;

// Makes absent and blank text the same thing, so the database gets NULL and not an empty string: "
// " gives nothing, " a " gives "a".
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  std::string trimmed = text::trim(*text);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return trimmed;
}

// Seals under the vault key with associated data made from the space id, which ties the sealed
// bytes to that one workspace. Without a token the result is an empty optional, and the vault is
// not even asked for its keys.
StoreResult<std::optional<std::vector<std::uint8_t>>> seal_token(ChatVault& vault, std::string_view space_id,
                                                                 const std::optional<std::string>& token) {
  if (!token) {
    return std::optional<std::vector<std::uint8_t>>{};
  }
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto sealed = seal_bytes((*material)->vault_key, space_token_associated_data(space_id), as_bytes(*token),
                           vault.random());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(*sealed));
}

// The span borrows from the vector, so the optional passed in must outlive the statement that
// binds it. An empty optional is bound as NULL.
std::optional<std::span<const std::uint8_t>> as_blob(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) {
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(*bytes);
}

}  // namespace

// The user's choice counts for a custom server alone: LanOnly with false still stores true. The
// switch has no default, so a compiler can warn about a new policy; the last return covers a value
// outside the enum.
bool stored_lan_flag(SpaceTransportPolicy policy, bool given) {
  switch (policy) {
    case SpaceTransportPolicy::ZinthoralServer:
      return false;
    case SpaceTransportPolicy::CustomServer:
      return given;
    case SpaceTransportPolicy::Hybrid:
    case SpaceTransportPolicy::LanOnly:
      return true;
  }
  return given;
}

// The result has two layers: a failed read is an error, while a missing entry gives the default
// name. A stored empty name is returned as it is.
StoreResult<std::string> local_member_name(ChatVault& vault) {
  auto name = vault.get_meta("display_name");
  if (!name) {
    return std::unexpected(std::move(name.error()));
  }
  return name->value_or(std::string(kDefaultMemberName));
}

// Whatever can fail without touching the tables is done before the atomic block, so that block
// holds only the four writes. A blank first channel name is not refused here; it goes to the slug
// function as given.
StoreResult<SpaceSummary> create_space(ChatVault& vault, const NewSpace& request) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string name = text::trim(request.name);
  if (name.empty()) {
    return std::unexpected(invalid_operation("Workspace name cannot be empty"));
  }
  // The id is drawn before the token is sealed, because the sealing binds the token to it.
  const std::string space_id = new_space_id(vault.random());
  const std::string channel_id = new_channel_id(vault.random());
  const std::string channel_name = slugify_channel_name(request.first_channel_name);
  const std::int64_t now = vault.clock().now_ms();
  const crypto::IdentityKeyPair& identity = (*material)->identity;
  const std::string& me = (*material)->peer_id;
  auto display_name = local_member_name(vault);
  if (!display_name) {
    return std::unexpected(std::move(display_name.error()));
  }
  const std::optional<std::string> relay_url = non_blank(request.relay_url);
  auto token = seal_token(vault, space_id, non_blank(request.relay_token));
  if (!token) {
    return std::unexpected(std::move(token.error()));
  }
  // The effective flag is stored, not the requested one, so later readers of the row need not
  // apply the policy again.
  const bool lan = stored_lan_flag(request.transport_policy, request.allow_lan_hybrid);
  const crypto::group::SpaceMemberRecord creator{.peer_id = me,
                                                 .display_name = *display_name,
                                                 .ik_sign_pub = identity.ik_sign_pub(),
                                                 .ik_dh_pub = identity.ik_dh_pub(),
                                                 .role = SpaceRole::Owner,
                                                 .joined_epoch = 1,
                                                 .joined_at_ms = now};
  // The first epoch's secret is plain random bytes. The state is built over a span of one member,
  // the creator, whose joined_epoch of 1 matches the number given here.
  crypto::Key32 secret;
  vault.random().fill(secret.span());
  auto state = crypto::group::GroupEpochState::from_epoch_secret(space_id, 1, secret,
                                                                 std::span<const crypto::group::SpaceMemberRecord>(
                                                                     &creator, 1));
  if (!state) {
    return std::unexpected(StoreError(std::move(state.error())));
  }
  auto written = atomically(vault, "create_space", [&]() -> StoreResult<void> {
    // The literal 1 for current_epoch must match the epoch of the state saved below, and the short
    // tag comes from that same state. The token's URL column is filled only when there is a token,
    // so it never names a URL for a token that does not exist.
    auto space = sql::execute(
        vault.connection(),
        "INSERT INTO spaces (space_id, name, description, transport_policy, relay_url, relay_token_ciphertext, "
        "relay_token_url, allow_lan_hybrid, current_epoch, confirmation_tag_short, created_at_ms, created_by) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9, ?10, ?11)",
        space_id, name, text::trim(request.description), crypto::group::name_of(request.transport_policy),
        relay_url, as_blob(*token), *token ? relay_url : std::nullopt, std::int64_t{lan ? 1 : 0},
        short_confirmation_tag(*state), now, me);
    if (!space) {
      return space;
    }
    auto channel = sql::execute(vault.connection(),
                                "INSERT INTO space_channels (channel_id, space_id, name, topic, write_policy, "
                                "unread_count, created_at_ms, created_by) VALUES (?1, ?2, ?3, '', 'all_members', 0, "
                                "?4, ?5)",
                                channel_id, space_id, channel_name, now, me);
    if (!channel) {
      return channel;
    }
    // The owner's row has to be stored as well as the workspace: later epochs are built from the
    // member table and not from created_by.
    if (auto member = upsert_space_member_row(vault, space_id, creator); !member) {
      return member;
    }
    return save_space_epoch(vault, *state);
  });
  if (!written) {
    return std::unexpected(std::move(written.error()));
  }
  // Read back after the block, so the caller gets the workspace as stored, with its trimmed and
  // derived values.
  return require_space(vault, space_id);
}

// Checks come first, then the settings columns, then the token if it changes, then the commit. The
// order keeps a refused request from writing anything, and a commit that cannot be announced takes
// the new settings back with it.
StoreResult<SpaceChange> update_space_settings(ChatVault& vault, std::string_view space_id,
                                               const SpaceSettings& settings) {
  return atomically(vault, "update_space_settings", [&]() -> StoreResult<SpaceChange> {
    // The role is tested before the name, so a plain member who sends a blank name is told about
    // the missing permission.
    auto frame = begin_change(vault, space_id, [&](SpaceRole role) -> StoreResult<void> {
      if (!is_admin_or_above(role)) {
        return std::unexpected(permission_denied("Only Owner or Admin can update workspace settings"));
      }
      if (text::trim(settings.name).empty()) {
        return std::unexpected(invalid_operation("Workspace name cannot be empty"));
      }
      return {};
    });
    if (!frame) {
      return std::unexpected(std::move(frame.error()));
    }
    // These cleaned values serve both the row and the commit, which keeps this device and the
    // other members on the same settings.
    const std::string name = text::trim(settings.name);
    const std::optional<std::string> relay_url = non_blank(settings.relay_url);
    const std::string description = text::trim(settings.description);
    const bool lan = stored_lan_flag(settings.transport_policy, settings.allow_lan_hybrid);
    // The user sets the URL here, so a kept token follows it.
    auto updated = sql::execute(vault.connection(),
                                "UPDATE spaces SET name = ?2, description = ?3, transport_policy = ?4, relay_url = ?5, "
                                "allow_lan_hybrid = ?6, relay_token_url = CASE WHEN relay_token_ciphertext IS NULL "
                                "THEN NULL ELSE ?5 END WHERE space_id = ?1",
                                space_id, name, description, crypto::group::name_of(settings.transport_policy),
                                relay_url, std::int64_t{lan ? 1 : 0});
    if (!updated) {
      return std::unexpected(std::move(updated.error()));
    }
    // A monostate means the token stays untouched. Clearing leaves `token` empty, and so does
    // setting a blank one, so both end up writing NULL to the two token columns.
    if (!std::holds_alternative<std::monostate>(settings.relay_token)) {
      std::optional<std::string> token;
      if (const auto* set = std::get_if<SetRelayToken>(&settings.relay_token)) {
        token = non_blank(set->token);
      }
      auto sealed = seal_token(vault, space_id, token);
      if (!sealed) {
        return std::unexpected(std::move(sealed.error()));
      }
      auto stored = sql::execute(vault.connection(),
                                 "UPDATE spaces SET relay_token_ciphertext = ?2, relay_token_url = ?3 "
                                 "WHERE space_id = ?1",
                                 space_id, as_blob(*sealed), *sealed ? relay_url : std::nullopt);
      if (!stored) {
        return std::unexpected(std::move(stored.error()));
      }
    }
    // The commit carries the effective LAN flag: Hybrid requested with the flag off is announced
    // with it on.
    auto envelopes = announce_commit(vault, space_id, *frame,
                                     SpaceControlAction{SpaceControlAction::UpdateSettings{
                                         .name = name,
                                         .description = description,
                                         .transport_policy = settings.transport_policy,
                                         .relay_url = relay_url,
                                         .allow_lan_hybrid = lan}});
    if (!envelopes) {
      return std::unexpected(std::move(envelopes.error()));
    }
    auto space = require_space(vault, space_id);
    if (!space) {
      return std::unexpected(std::move(space.error()));
    }
    return SpaceChange{std::move(*space), std::move(*envelopes)};
  });
}

// The departure is announced while the workspace's rows still exist, since the erase below removes
// what the commit is built from. No role is checked, so an owner can leave too. The returned
// envelopes are all that remains for the caller to work with.
StoreResult<std::vector<OutgoingSpaceEnvelope>> leave_or_delete_space(ChatVault& vault, std::string_view space_id) {
  return atomically(vault, "leave_or_delete_space", [&]() -> StoreResult<std::vector<OutgoingSpaceEnvelope>> {
    auto frame = begin_change_any_role(vault, space_id);
    if (!frame) {
      return std::unexpected(std::move(frame.error()));
    }
    auto envelopes = announce_commit(vault, space_id, *frame,
                                     SpaceControlAction{SpaceControlAction::LeaveSpace{frame->local_peer_id}});
    if (!envelopes) {
      return std::unexpected(std::move(envelopes.error()));
    }
    if (auto erased = erase_space(vault, space_id); !erased) {
      return std::unexpected(std::move(erased.error()));
    }
    return std::move(*envelopes);
  });
}

}  // namespace quorvane::store::space
