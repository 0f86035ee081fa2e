/*
 * These commands search, purge or export from the vault for the page, each doing its vault work in
 * a function handed to with_vault. The ones that write a file first pass the destination through
 * refuse_own_destination and stop there if it is refused. Errors travel back as text in the
 * command's result. install_archive_commands ties the functions to their command types.
 */
#include "app/commands/archive_commands.hpp"

#include <filesystem>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "app/commands/vault_access.hpp"
#include "app/own_files.hpp"
#include "common/atomic_file.hpp"
#include "common/text.hpp"
#include "store/attachments.hpp"
#include "store/local_search.hpp"
#include "store/message_expiry.hpp"
#include "store/transcript.hpp"

namespace quorvane::app::commands {

CommandResult search_local_vault(const CommandContext& context, SearchLocalVault::Args args) {
  return to_answer(with_vault(context.state, [&](store::ChatVault& vault) {
    return store::search_local_vault(vault, args.query, kSearchHitLimit);
  }));
}

CommandResult purge_expired_messages(const CommandContext& context, NoArgs) {
  return to_answer(with_vault(context.state, [](store::ChatVault& vault) -> store::StoreResult<std::uint64_t> {
    // With no expiring messages the answer is 0 at once and the purge itself is not run.
    if (!store::has_expiring_messages(vault)) {
      return 0;
    }
    return store::purge_expired_messages(vault);
  }));
}

CommandResult export_dm_transcript(const CommandContext& context, ExportDmTranscript::Args args) {
  const std::filesystem::path destination(text::trim(args.dest_path));
  return to_answer(with_vault(context.state, [&](store::ChatVault& vault) -> store::StoreResult<std::uint64_t> {
    // The check needs vault.path(), so it runs inside the vault callback, and before the export:
    // once the transcript is written, the destination has already been replaced.
    if (auto refused = refuse_own_destination(context.state, vault.path(), destination); !refused) {
      return std::unexpected(std::move(refused.error()));
    }
    auto written = store::export_dm_transcript(vault, args.peer_id, args.format, destination);
    // Only a successful export is logged; the line carries the count and the format, not the
    // contact or the path.
    if (written) {
      context.state.log(fmt::format("Exported {} DM message(s) as {} transcript", *written, args.format));
    }
    return written;
  }));
}

CommandResult save_attachment_to_path(const CommandContext& context, SaveAttachmentToPath::Args args) {
  std::string destination = text::trim(args.dest_path);
  // Tested before the vault is used, so a blank path gives this error even when the attachment id
  // is unknown too.
  if (destination.empty()) {
    return std::unexpected(std::string("Destination path is empty"));
  }
  // The lock is released before the file is written.
  auto attachment = with_vault(context.state, [&](store::ChatVault& vault) -> store::StoreResult<store::StoredAttachment> {
    if (auto refused = refuse_own_destination(context.state, vault.path(), destination); !refused) {
      return std::unexpected(std::move(refused.error()));
    }
    return store::get_unexpired_attachment_bytes(vault, args.attachment_id);
  });
  if (!attachment) {
    return std::unexpected(std::move(attachment.error()));
  }
  // Decrypted content: owner-only, and never half a file at the destination.
  if (auto written = write_file_atomically(std::filesystem::path(destination), std::span(attachment->content));
      !written) {
    return std::unexpected(fmt::format("Failed to write file: {}", written.error().message()));
  }
  // The log outlives the message: the file is named by its id alone.
  context.state.log(fmt::format("Saved decrypted attachment {} ({} bytes)", attachment->meta.attachment_id,
                                attachment->content.size()));
  // The page gets the trimmed path: for " /tmp/a.bin " the answer is "/tmp/a.bin", the place
  // really written.
  return json::to_value(destination);
}

void install_archive_commands(CommandBodies& bodies) {
  bodies.body<SearchLocalVault>() = search_local_vault;
  bodies.body<PurgeExpiredMessages>() = purge_expired_messages;
  bodies.body<ExportDmTranscript>() = export_dm_transcript;
  bodies.body<SaveAttachmentToPath>() = save_attachment_to_path;
}

}  // namespace quorvane::app::commands
