#pragma once
// The vault-lock rule every body follows: the vault lock around each store
// operation, never across a network wait; a poisoned lock answers "vault
// lock poisoned" and touches nothing; a store failure answers its text.

#include <expected>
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

// A record (or an error text) as the command's answer.
template <class T>
CommandResult to_answer(std::expected<T, std::string> result) {
  if (!result) {
    return std::unexpected(std::move(result.error()));
  }
  return json::to_value(*result);
}

}  // namespace quorvane::app::commands
