#pragma once
// The vault, profile and maintenance commands: status, profile, lock,
// passphrase change, read receipts, storage statistics, compaction and
// diagnostics. All synchronous; none starts network activity.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/app_log.hpp"
#include "app/commands/command_bodies.hpp"

namespace quorvane::app::commands {

inline constexpr std::string_view kDiagnosticsVersion = "1.4.0";
inline constexpr std::string_view kDiagnosticsBuild = "22";

struct DiagnosticsDto {
  std::string version;
  std::string build;
  std::string profile_name;
  std::string vault_path;  // empty when the vault lock is poisoned
  std::string log_path;
  std::vector<LogEntry> logs;  // newest first

  static constexpr std::string_view json_name = "DiagnosticsDto";
  static constexpr auto json_fields() {
    using D = DiagnosticsDto;
    return std::tuple{json::field("version", &D::version),         json::field("build", &D::build),
                      json::field("profile_name", &D::profile_name), json::field("vault_path", &D::vault_path),
                      json::field("log_path", &D::log_path),       json::field("logs", &D::logs)};
  }
};

CommandResult get_vault_status(const CommandContext& context, NoArgs args);
CommandResult get_profile(const CommandContext& context, NoArgs args);
CommandResult lock_vault(const CommandContext& context, NoArgs args);
CommandResult change_vault_passphrase(const CommandContext& context, ChangeVaultPassphrase::Args args);
CommandResult set_read_receipts_enabled(const CommandContext& context, SetReadReceiptsEnabled::Args args);
CommandResult get_vault_storage_stats(const CommandContext& context, NoArgs args);
CommandResult compact_vault(const CommandContext& context, NoArgs args);
CommandResult get_app_diagnostics(const CommandContext& context, NoArgs args);

void install_vault_commands(CommandBodies& bodies);

}  // namespace quorvane::app::commands
