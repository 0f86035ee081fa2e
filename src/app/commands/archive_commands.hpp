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

// The workspace command's body: a channel's transcript, written as a
// conversation's is. Gives the number of messages written or the error text.
std::expected<std::uint64_t, std::string> export_channel_transcript(AppState& state, std::string space_id,
                                                                    std::string channel_id, std::string format,
                                                                    std::string dest_path);

void install_archive_commands(CommandBodies& bodies);

}  // namespace quorvane::app::commands
