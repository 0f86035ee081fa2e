#pragma once
// Reading the vault for the user: local search, purging expired messages,
// transcripts of a conversation or a channel, and saving an attachment to a
// file. Nothing here sends anything. Every file written holds plaintext, so
// it is owner-only (0600) and replaces its destination whole or not at all.

#include <cstdint>
#include <expected>
#include <string>

#include "app/commands/command_bodies.hpp"

namespace quorvane::app::commands {

inline constexpr std::size_t kSearchHitLimit = 40;

CommandResult search_local_vault(const CommandContext& context, SearchLocalVault::Args args);
CommandResult purge_expired_messages(const CommandContext& context, NoArgs args);
CommandResult export_dm_transcript(const CommandContext& context, ExportDmTranscript::Args args);
CommandResult save_attachment_to_path(const CommandContext& context, SaveAttachmentToPath::Args args);

void install_archive_commands(CommandBodies& bodies);

}  // namespace quorvane::app::commands
