/*
 * Turns the oldest stored messages of one channel into a single text and puts it in a file. The
 * destination is checked first, then the workspace, the channel and the messages are read, and the
 * file is written last, so a failure in a lookup leaves the destination as it was. Each message is
 * carried in two shapes, a JSON value and a plain entry, and the renderer gets both along with the
 * chosen format.
 */
#include "store/space/space_transcript.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "store/private_file.hpp"
#include "store/vault_file_swap.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_support.hpp"
#include "store/transcript.hpp"

namespace quorvane::store::space {

StoreResult<std::uint64_t> export_channel_transcript(ChatVault& vault, std::string_view space_id,
                                                     std::string_view channel_id, std::string_view format,
                                                     const std::filesystem::path& destination) {
  // Refused before anything is read: a destination that is one of the vault's own files would be
  // replaced by the transcript.
  if (auto refused = refuse_own_file(destination, vault_files(vault.path())); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto space = require_space(vault, space_id);
  if (!space) {
    return std::unexpected(std::move(space.error()));
  }
  // Searched only among this workspace's channels, so the id of a channel in another workspace
  // gives `ChannelNotFound`. The iterator points into `space`, which has to stay alive and
  // unchanged until `info` is filled.
  const auto channel = std::find_if(space->channels.begin(), space->channels.end(),
                                    [&](const SpaceChannelSummary& c) { return c.channel_id == channel_id; });
  if (channel == space->channels.end()) {
    return std::unexpected(channel_not_found(channel_id));
  }
  auto messages = list_oldest_space_messages(vault, space_id, channel_id, kChannelTranscriptLimit);
  if (!messages) {
    return std::unexpected(std::move(messages.error()));
  }
  json::Json values = json::Json::array();
  std::vector<TranscriptEntry> entries;
  entries.reserve(messages->size());
  // Both lists are filled in the same pass, so position n in `values` and in `entries` is the same
  // message.
  for (const auto& message : *messages) {
    json::Json value = json::to_value(message);
    // Whether a copy still waits is this device's state of the moment, not the conversation's.
    value.erase("delivery_pending");
    values.push_back(std::move(value));
    entries.push_back(TranscriptEntry{.sender = message.sender_name,
                                      .sender_role = std::string(crypto::group::name_of(message.sender_role)),
                                      .sent_at_ms = message.sent_at_ms,
                                      .is_deleted = message.is_deleted,
                                      .reply_preview = std::nullopt,
                                      .attachment = message.attachment,
                                      .text = message.text});
  }
  const ChannelTranscriptInfo info{.space_id = space->space_id,
                                   .space_name = space->name,
                                   .mls_epoch = space->current_epoch,
                                   .channel_id = channel->channel_id,
                                   .channel_name = channel->name,
                                   .channel_topic = channel->topic};
  const std::string content =
      render_channel_transcript(transcript_format(format), info, vault.clock().now_ms(), values, entries);
  // As the direct-message export: missing folders are made, and a failed
  // export never leaves half a transcript.
  if (auto written = write_private_file_atomically(destination, content); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Deleted messages count too, as they are listed and rendered like the others.
  return messages->size();
}

}  // namespace quorvane::store::space
