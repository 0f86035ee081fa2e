#pragma once
// The backup and device-transfer commands: exporting the vault to an
// encrypted file, restoring one, and moving the vault to another device
// once over the local network. Replacing the vault checks the backup whole
// first, stops the client transports, swaps the database under the vault
// lock (the vault closes its own connection first) and runs the transport
// sync after, so a failure leaves the vault as it was.

#include <optional>
#include <string>

#include "app/commands/command_bodies.hpp"
#include "net/device_transfer.hpp"
#include "net/device_transfer_fetch.hpp"

namespace quorvane::app::commands {

struct BackupCommandSettings {
  // Where the transfer server listens, and the host its link names (the
  // machine's LAN address when none).
  std::string transfer_bind_address = "0.0.0.0:0";
  std::optional<std::string> transfer_advertised_host;
  net::TransferSettings transfer;
  net::TransferFetchSettings fetch;
};

CommandResult export_encrypted_backup(const CommandContext& context, ExportEncryptedBackup::Args args);
boost::asio::awaitable<CommandResult> restore_encrypted_backup(CommandContext context,
                                                               RestoreEncryptedBackup::Args args);
boost::asio::awaitable<CommandResult> start_device_transfer(CommandContext context, BackupCommandSettings settings);
CommandResult stop_device_transfer(const CommandContext& context, NoArgs args);
boost::asio::awaitable<CommandResult> receive_device_transfer(CommandContext context, ReceiveDeviceTransfer::Args args,
                                                              BackupCommandSettings settings);

void install_backup_commands(CommandBodies& bodies, const BackupCommandSettings& settings = {});

}  // namespace quorvane::app::commands
