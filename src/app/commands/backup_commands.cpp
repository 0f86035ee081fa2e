#include "app/commands/backup_commands.hpp"

#include <span>

#include <boost/asio/post.hpp>
#include <utility>

#include "app/commands/vault_access.hpp"
#include "app/own_files.hpp"
#include "app/transports.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "store/backup.hpp"
#include "store/moved_vault.hpp"
#include "store/private_file.hpp"

namespace quorvane::app::commands {

namespace {

// Wipes a passphrase or pairing code the command was given once it is done with it.
class WipedOnExit {
 public:
  explicit WipedOnExit(std::string& text) : text_(text) {}
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;
  ~WipedOnExit() { secure_wipe(text_.data(), text_.size()); }

 private:
  std::string& text_;
};

// Puts a checked database in place of the vault's file under the vault lock
// and reads the new vault's status. On failure the old vault is back as it was.
std::expected<store::VaultStatus, std::string> swap_in(AppState& state, std::span<const std::uint8_t> database) {
  return with_vault(state, [&](store::ChatVault& vault) -> store::StoreResult<store::VaultStatus> {
    if (auto installed = store::install_restored_database(vault, database); !installed) {
      return std::unexpected(std::move(installed.error()));
    }
    return vault.status();
  });
}

// The vault went out whole to the device the person moves to: this device
// stands down, so it neither sends under the sessions that device now
// holds nor takes that device's messages at the relay or on the LAN.
void stand_down_after_transfer(AppState& state, const PageEvents& events) {
  if (auto vault = state.vault->lock()) {
    static_cast<void>(store::mark_moved_away(**vault));
  }
  state.stop_client_transports();
  state.log("Vault moved to another device by transfer: this device no longer sends or receives");
  events.network_changed();
}

}  // namespace

CommandResult export_encrypted_backup(const CommandContext& context, ExportEncryptedBackup::Args args) {
  const WipedOnExit wipe(args.backup_passphrase);
  const std::string destination = text::trim(args.dest_path);
  return to_answer(with_vault(context.state, [&](store::ChatVault& vault) -> store::StoreResult<std::uint64_t> {
    if (auto refused = refuse_own_destination(context.state, vault.path(), destination); !refused) {
      return std::unexpected(std::move(refused.error()));
    }
    auto written = store::export_encrypted_backup(vault, args.backup_passphrase, destination);
    if (written) {
      context.state.log(fmt::format("Exported Argon2id encrypted vault backup ({} bytes)", *written));
    }
    return written;
  }));
}

boost::asio::awaitable<CommandResult> restore_encrypted_backup(CommandContext context,
                                                               RestoreEncryptedBackup::Args args) {
  AppState& state = context.state;
  const WipedOnExit wipe(args.backup_passphrase);
  // Everything that can refuse the file comes before anything stops.
  auto file = store::read_backup_file(text::trim(args.src_path));
  if (!file) {
    co_return std::unexpected(file.error().to_string());
  }
  auto database = store::open_encrypted_backup(args.backup_passphrase, std::move(*file));
  if (!database) {
    co_return std::unexpected(database.error().to_string());
  }

  state.stop_client_transports();
  auto restored = swap_in(state, *database);
  if (restored) {
    state.log("Restored encrypted vault from .quorvault backup");
    // A vault sealed with its device key opens without asking anyone.
    if (restored->initialized && !restored->passphrase_protected) {
      if (auto vault = state.vault->lock()) {
        static_cast<void>((*vault)->unlock(std::nullopt));
      }
    }
  }
  // The transports come back for whichever vault is now in place, when it is unlocked.
  co_await sync_transports(state, *context.events);
  if (!restored) {
    co_return std::unexpected(std::move(restored.error()));
  }
  co_return to_answer(with_vault(state, [](store::ChatVault& vault) { return vault.status(); }));
}

boost::asio::awaitable<CommandResult> start_device_transfer(CommandContext context, BackupCommandSettings settings) {
  AppState& state = context.state;
  state.stop_device_transfer();
  std::string code = net::generate_pairing_code();
  const WipedOnExit wipe(code);
  auto sealed =
      with_vault(state, [&](store::ChatVault& vault) {
        // A larger vault is told before any offer is made: the receiver takes no more.
        return store::export_encrypted_backup_bytes(vault, code, net::kMaxTransferPayloadBytes);
      });
  if (!sealed) {
    co_return std::unexpected(std::move(sealed.error()));
  }
  // The page learns when the offer's server stops, so it does not show a
  // dead offer; after a completed one this device has stood down first.
  auto on_end = [&state, events = *context.events, executor = context.executor](std::string_view lan_url,
                                                                               net::TransferEnd end) {
    TransferEndedEventDto ended{.lan_url = std::string(lan_url), .reason = std::string(net::transfer_end_name(end))};
    if (end != net::TransferEnd::Completed) {
      events.transfer_ended(ended);
      return;
    }
    // Not on the thread that ended the transfer, which must not wait for the vault.
    boost::asio::post(executor, [&state, events, ended = std::move(ended)] {
      stand_down_after_transfer(state, events);
      events.transfer_ended(ended);
    });
  };
  auto handle = net::start_device_transfer_server_on(context.executor, settings.transfer_bind_address,
                                                     settings.transfer_advertised_host, std::move(*sealed), code,
                                                     settings.transfer, on_end);
  if (!handle) {
    co_return std::unexpected(handle.error().to_string());
  }
  const net::DeviceTransferOffer offer = handle->offer();
  {
    auto slot = state.device_transfer.lock();
    if (!slot) {
      co_return std::unexpected(std::string("device transfer lock poisoned"));  // the handle goes, and its server
    }
    (*slot)->reset();
    (*slot)->emplace(std::move(*handle));
  }
  state.log(fmt::format("Started 1-shot encrypted LAN device transfer ({} bytes, TTL {}s)", offer.size_bytes,
                        offer.expires_in_secs));
  co_return json::to_value(offer);
}

CommandResult stop_device_transfer(const CommandContext& context, NoArgs) {
  context.state.stop_device_transfer();
  return nullptr;
}

boost::asio::awaitable<CommandResult> receive_device_transfer(CommandContext context, ReceiveDeviceTransfer::Args args,
                                                              BackupCommandSettings settings) {
  AppState& state = context.state;
  auto fetched = co_await net::fetch_device_transfer_blob(std::move(args.transfer_uri_or_url),
                                                          std::move(args.pairing_code), settings.fetch);
  if (!fetched) {
    co_return std::unexpected(fetched.error().to_string());
  }
  // Checked whole before anything stops: a damaged blob changes nothing here.
  auto database = store::open_encrypted_backup(fetched->pairing_code, std::move(fetched->blob));
  if (!database) {
    co_return std::unexpected(database.error().to_string());
  }

  state.stop_device_transfer();
  state.stop_client_transports();
  state.stop_embedded_relay_server();
  auto received = swap_in(state, *database);
  if (received) {
    state.log("Restored encrypted vault cleanly via 1-shot LAN device transfer");
  }
  // The received vault is locked, so this starts nothing until it is
  // unlocked; after a failed swap it brings the old vault's transports back.
  co_await sync_transports(state, *context.events);
  if (!received) {
    co_return std::unexpected(std::move(received.error()));
  }
  co_return json::to_value(*received);
}

void install_backup_commands(CommandBodies& bodies, const BackupCommandSettings& settings) {
  bodies.body<ExportEncryptedBackup>() = export_encrypted_backup;
  bodies.body<RestoreEncryptedBackup>() = restore_encrypted_backup;
  bodies.body<StartDeviceTransfer>() = [settings](CommandContext context, NoArgs) {
    return start_device_transfer(std::move(context), settings);
  };
  bodies.body<StopDeviceTransfer>() = stop_device_transfer;
  bodies.body<ReceiveDeviceTransfer>() = [settings](CommandContext context, ReceiveDeviceTransfer::Args args) {
    return receive_device_transfer(std::move(context), std::move(args), settings);
  };
}

}  // namespace quorvane::app::commands
