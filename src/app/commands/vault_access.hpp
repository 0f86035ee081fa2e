#pragma once
// The vault-lock rule every body follows: the vault lock around each store
// operation, never across a network wait; a poisoned lock answers "vault
// lock poisoned" and touches nothing; a store failure answers its text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/app_state.hpp"
#include "app/commands/command_bodies.hpp"

namespace quorvane::app::commands {

inline constexpr std::string_view kVaultLockPoisoned = "vault lock poisoned";

// Runs `operation(ChatVault&)`, which gives a StoreResult, under the vault lock.
template <class Operation>
auto with_vault(AppState& state, Operation&& operation)
    -> std::expected<typename std::invoke_result_t<Operation, store::ChatVault&>::value_type, std::string> {
  auto vault = state.vault->lock();
  if (!vault) {
    return std::unexpected(std::string(kVaultLockPoisoned));
  }
  auto result = std::forward<Operation>(operation)(**vault);
  if (!result) {
    return std::unexpected(result.error().to_string());
  }
  return std::move(*result);
}

// An optional argument as the store takes it.
inline std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The profile record with the main relay's token, read under one vault
// lock so the relay can then be contacted without it. A token that cannot
// be read counts as none.
struct MainRelayAccess {
  store::LocalProfileSummary summary;
  std::optional<std::string> token;
};

inline store::StoreResult<MainRelayAccess> read_main_relay_access(store::ChatVault& vault) {
  auto summary = vault.profile_summary();
  if (!summary) return std::unexpected(std::move(summary.error()));
  auto token = vault.get_relay_token();
  return MainRelayAccess{std::move(*summary), token ? std::move(*token) : std::nullopt};
}

// A record (or an error text) as the command's answer, written once.
template <class T>
CommandResult to_answer(std::expected<T, std::string> result) {
  if (!result) {
    return std::unexpected(std::move(result.error()));
  }
  return json::to_compact_value(*result);
}

}  // namespace quorvane::app::commands
