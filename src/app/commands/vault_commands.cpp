/*
 * Carries out the vault commands and binds each body to its command type. Most run one store call
 * through with_vault, which holds the vault lock for that call and turns a poisoned lock or a
 * store failure into an error text, then hand the result to to_answer. Locking and diagnostics
 * take the vault lock themselves: the first has to stop the transports on both sides of it, and
 * the second still answers when the lock is poisoned.
 */
#include "app/commands/vault_commands.hpp"

#include "app/commands/vault_access.hpp"
#include "common/text.hpp"
#include "store/maintenance.hpp"
#include "store/passphrase_change.hpp"

namespace quorvane::app::commands {

CommandResult get_vault_status(const CommandContext& context, NoArgs) {
  return to_answer(with_vault(context.state, [](store::ChatVault& vault) { return vault.status(); }));
}

CommandResult get_profile(const CommandContext& context, NoArgs) {
  return to_answer(with_vault(context.state, [](store::ChatVault& vault) { return vault.profile_summary(); }));
}

CommandResult lock_vault(const CommandContext& context, NoArgs) {
  // The transports stop first, whatever happens to the vault lock after.
  context.state.stop_client_transports();
  {
    // The inner block ends the hold on the vault lock before the second stop, so this function
    // never stops transports while holding it.
    auto vault = context.state.vault->lock();
    // With a poisoned lock the command ends here: the transports have been stopped once, but the
    // vault is not locked and no record is logged.
    if (!vault) {
      return std::unexpected(std::string(kVaultLockPoisoned));
    }
    (*vault)->lock();
  }
  // A transport run that stored its handles between the first stop and the
  // lock would otherwise keep running on a locked vault.
  context.state.stop_client_transports();
  context.state.log("Vault locked and keys zeroized in memory");
  return nullptr;
}

CommandResult change_vault_passphrase(const CommandContext& context, ChangeVaultPassphrase::Args args) {
  auto summary = with_vault(context.state, [&](store::ChatVault& vault) {
    return store::change_passphrase(vault, optional_view(args.current_passphrase),
                                    optional_view(args.new_passphrase));
  });
  // Only a successful change is logged, after with_vault has released the lock. The wording
  // follows the resulting summary, not the arguments: a new passphrase of blanks leaves the vault
  // unprotected and logs the removal.
  if (summary) {
    context.state.log(summary->passphrase_protected
                          ? "Vault re-encrypted atomically with Argon2id passphrase"
                          : "Vault re-encrypted atomically with local device key (passphrase removed)");
  }
  return to_answer(std::move(summary));
}

CommandResult set_read_receipts_enabled(const CommandContext& context, SetReadReceiptsEnabled::Args args) {
  return to_answer(with_vault(context.state, [&](store::ChatVault& vault) {
    return vault.set_read_receipts_enabled(args.enabled);
  }));
}

CommandResult get_vault_storage_stats(const CommandContext& context, NoArgs) {
  return to_answer(
      with_vault(context.state, [](store::ChatVault& vault) { return store::get_vault_storage_stats(vault); }));
}

CommandResult compact_vault(const CommandContext& context, NoArgs) {
  return to_answer(with_vault(context.state, [&](store::ChatVault& vault) {
    // A failed compaction logs nothing; its error goes back through with_vault, which answers it
    // as text.
    auto report = store::compact_vault(vault);
    if (report) {
      // Logged while the vault lock is still held: the record belongs to this compaction.
      context.state.log(fmt::format("Vault compacted ({} B -> {} B, expired={}, chunks={}, orphans={})",
                                    report->bytes_before, report->bytes_after, report->expired_purged,
                                    report->stale_chunks_removed, report->orphaned_removed));
    }
    return report;
  }));
}

CommandResult get_app_diagnostics(const CommandContext& context, NoArgs) {
  AppState& state = context.state;
  DiagnosticsDto dto;
  dto.version = kDiagnosticsVersion;
  dto.build = kDiagnosticsBuild;
  dto.profile_name = state.profile;
  if (auto vault = state.vault->lock()) {
    dto.vault_path = text::decode_utf8_lossy(std::string_view((*vault)->path().native()));
  }
  dto.log_path = text::decode_utf8_lossy(std::string_view(state.log_path.native()));
  // The vault lock was released at the end of the block above, so the two locks are never held
  // together here. The history is copied in reverse to put the newest record first; if its lock is
  // poisoned, the list stays empty.
  if (auto history = state.log_history->lock()) {
    dto.logs.assign((*history)->rbegin(), (*history)->rend());
  }
  return json::to_value(dto);
}

void install_vault_commands(CommandBodies& bodies) {
  bodies.body<GetVaultStatus>() = get_vault_status;
  bodies.body<GetProfile>() = get_profile;
  bodies.body<LockVault>() = lock_vault;
  bodies.body<ChangeVaultPassphrase>() = change_vault_passphrase;
  bodies.body<SetReadReceiptsEnabled>() = set_read_receipts_enabled;
  bodies.body<GetVaultStorageStats>() = get_vault_storage_stats;
  bodies.body<CompactVault>() = compact_vault;
  bodies.body<GetAppDiagnostics>() = get_app_diagnostics;
}

}  // namespace quorvane::app::commands
