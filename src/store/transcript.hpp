#pragma once
// Transcripts: a readable copy of one conversation in a file of the user's
// choice, as JSON for machines or Markdown for people. The messages are
// decrypted, so the file holds plaintext and is written owner-only (0600).
// A direct conversation (the notes to self included) and a workspace
// channel share the Markdown message blocks and the JSON layout: pretty,
// two-space indent, every object's members in byte order of their names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json/codec.hpp"
#include "store/models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// The "format" member of a JSON transcript.
inline constexpr std::string_view kTranscriptFormatName = "quorvane-transcript-v1";
// At most this many messages, the oldest first; a longer conversation is cut at its newest end.
inline constexpr std::uint32_t kTranscriptMessageLimit = 10'000;

enum class TranscriptFormat { Json, Markdown };

// "json" in any mix of case selects JSON; every other text, the empty one
// included, Markdown. Never fails.
TranscriptFormat transcript_format(std::string_view format);

// Unix milliseconds as "%Y-%m-%d %H:%M:%S UTC" (proleptic Gregorian, UTC,
// milliseconds dropped, negative times floored: -1 gives
// "1969-12-31 23:59:59 UTC"). Years after 9999 are written with "+", years
// before 0 with "-" and at least four digits; an instant outside years
// -262143 to 262142 gives the millisecond count in decimal instead.
std::string fmt_iso(std::int64_t unix_ms);

// A local call-log record ("::quorcall::" then JSON) as one Markdown line
// ending in "\n", e.g. "📹 **Video Call** — 01:05"; none for any other text.
// Only for entries known to be local records (`is_local_call_log`).
std::optional<std::string> format_call_log_markdown(std::string_view text);

// An in-band poll ("::quorpoll::" then a JSON object with the text "q" and
// the array "o") as its question line and one check-box line per text
// option; none for any other text.
std::optional<std::string> format_poll_markdown(std::string_view text);

// One message block of a Markdown transcript.
struct TranscriptEntry {
  std::string sender{};
  std::optional<std::string> sender_role{};  // a channel member's role ("owner" ... "guest")
  std::int64_t sent_at_ms = 0;
  bool is_deleted = false;
  std::optional<std::string> reply_preview{};  // direct messages only
  std::optional<AttachmentMeta> attachment{};
  std::string text{};
  bool local_call_log = false;  // an entry of this device's call log, shown as a call
};

// The workspace channel a transcript is made of.
struct ChannelTranscriptInfo {
  std::string space_id;
  std::string space_name;
  std::uint64_t mls_epoch = 0;
  std::string channel_id;
  std::string channel_name;
  std::string channel_topic;  // may be empty
};

// A channel transcript's content: `messages` is the JSON array of the
// channel's listed messages as the page receives them, `entries` the same
// messages for the Markdown blocks. Never fails.
std::string render_channel_transcript(TranscriptFormat format, const ChannelTranscriptInfo& channel,
                                      std::int64_t exported_at_ms, const json::Json& messages,
                                      std::span<const TranscriptEntry> entries);

// Writes the transcript of the direct conversation with `peer_id` to
// `destination` (parents created, mode 0600) and returns the number of
// messages in it. Purges expired messages first, as every listing does;
// otherwise reads only. Fails with `VaultLocked`, `ContactNotFound`, the
// error of a message row that does not read, or `Io`.
StoreResult<std::uint64_t> export_dm_transcript(ChatVault& vault, std::string_view peer_id, std::string_view format,
                                                const std::filesystem::path& destination);

}  // namespace quorvane::store
