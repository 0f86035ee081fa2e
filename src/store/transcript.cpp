/*
 * Turns stored conversations into transcript text and writes the direct ones to a file. An export
 * gathers profile, contact and messages from the vault, renders them in memory and writes the
 * result in one step at the end. The JSON form serialises the messages themselves; the Markdown
 * form first maps them to entries, which direct and channel transcripts pass through the same
 * block writer. Channel rendering takes data its caller has already gathered and touches neither
 * vault nor file.
 */
#include "store/transcript.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/call_log.hpp"
#include "store/contacts.hpp"
#include "store/message_history.hpp"
#include "store/message_text.hpp"
#include "store/private_file.hpp"
#include "store/vault_file_swap.hpp"

namespace quorvane::store {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
// The calendar range an instant is written in; beyond it, milliseconds.
constexpr std::int64_t kMinYear = -262'143;
// A 64-bit millisecond count reaches hundreds of millions of years, so fmt_iso really can meet
// dates beyond these limits.
constexpr std::int64_t kMaxYear = 262'142;

constexpr std::string_view kEmDash = "\u2014";
constexpr std::string_view kMiddleDot = "\u00b7";

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day counted from 1970-01-01 (H. Hinnant's algorithm).
CivilDate civil_from_days(std::int64_t days) {
  // Moves day 0 to 0000-03-01. With years starting in March, the leap day falls at the end of a
  // year and does not shift the months before it.
  const std::int64_t z = days + 719'468;
  // An era is 400 years, or 146,097 days. Division truncates towards zero, so negative values are
  // shifted first to round down: z = -1 gives era -1 and day_of_era 146,096, not era 0 and a
  // negative day.
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t day_of_era = z - era * 146'097;
  // Takes out the leap days before dividing by 365. The last term matters only on the era's final
  // day: 146,096 - 100 + 4 is 146,000, which would give year 400, and the extra 1 keeps it at 399.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Counts from March as 0 to February as 11. Each run of five months from March has 153 days,
  // which is where the 153 and 5 come from.
  const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  // January and February belong to the March-based year before, hence the added 1. For days = 0:
  // era 4, year_of_era 369, day_of_year 306 and month_from_march 10 give 1970-01-01.
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Pads to four digits, so 12 gives "0012", -5 gives "-0005" and 10000 gives "+10000". The sign is
// written apart from the digits so that it does not count towards the padding.
std::string year_text(std::int64_t year) {
  if (year > 9999) {
    return fmt::format("+{}", year);
  }
  if (year < 0) {
    return fmt::format("-{:04}", -year);
  }
  return fmt::format("{:04}", year);
}

// The JSON after a marker, when the text starts with it; unreadable JSON is discarded.
std::optional<nlohmann::json> record_after(std::string_view marker, std::string_view text) {
  if (!text.starts_with(marker)) {
    return std::nullopt;
  }
  // With exceptions off, a parse error comes back as a discarded value. Everything after the
  // marker has to be one JSON value; trailing text makes it unreadable too, and the caller then
  // shows the message as plain text.
  nlohmann::json value = nlohmann::json::parse(text.substr(marker.size()), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return std::nullopt;
  }
  return value;
}

// Each form it appends ends in a newline, and append_entry relies on that for the blank line
// between blocks. Empty text, as in a message that is only an attachment, adds nothing.
void append_message_text(std::string& out, const std::string& text, bool local_call_log) {
  if (text.empty()) {
    return;
  }
  // A peer's text that looks like a call record stays text.
  std::optional<std::string> call = local_call_log ? format_call_log_markdown(text) : std::nullopt;
  if (call) {
    out += *call;
  } else if (auto poll = format_poll_markdown(text)) {
    out += *poll;
  } else {
    out += text;
    out += '\n';
  }
}

void append_entry(std::string& out, const TranscriptEntry& entry) {
  if (entry.sender_role) {
    out += fmt::format("### {} ({}) {} {}\n", entry.sender, *entry.sender_role, kMiddleDot, fmt_iso(entry.sent_at_ms));
  } else {
    out += fmt::format("### {} {} {}\n", entry.sender, kMiddleDot, fmt_iso(entry.sent_at_ms));
  }
  // Returns before the reply preview, attachment and text, so nothing of a deleted message beyond
  // its sender and time reaches the Markdown, even if the entry still holds it.
  if (entry.is_deleted) {
    out += "_(deleted)_\n\n";
    return;
  }
  if (entry.reply_preview) {
    out += fmt::format("> {}\n\n", *entry.reply_preview);
  }
  if (entry.attachment) {
    out += fmt::format("- Attachment: `{}` ({} bytes, SHA-256 `{}`)\n", entry.attachment->filename,
                       entry.attachment->size_bytes, entry.attachment->sha256_hex);
  }
  append_message_text(out, entry.text, entry.local_call_log);
  out += '\n';
}

// The header's last lines, the rule and every message block.
std::string finish_markdown(std::string header, std::int64_t exported_at_ms, std::span<const TranscriptEntry> entries) {
  // The count includes deleted entries, since they get a block as well.
  header += fmt::format("- **Exported:** {}\n- **Messages:** {}\n\n---\n\n", fmt_iso(exported_at_ms), entries.size());
  for (const TranscriptEntry& entry : entries) {
    append_entry(header, entry);
  }
  return header;
}

std::string render_dm_transcript(TranscriptFormat format, const LocalProfileSummary& profile,
                                 const ContactRecord& contact, std::int64_t exported_at_ms,
                                 const std::vector<StoredMessage>& messages) {
  if (format == TranscriptFormat::Json) {
    json::Json list = json::Json::array();
    for (const StoredMessage& message : messages) {
      list.push_back(json::to_value(message));
    }
    const json::Json document = {
        {"contact_display_name", contact.display_name},
        {"contact_peer_id", contact.peer_id},
        {"exported_at_utc", fmt_iso(exported_at_ms)},
        {"format", kTranscriptFormatName},
        {"local_display_name", profile.display_name},
        {"local_peer_id", profile.peer_id},
        {"message_count", messages.size()},
        {"messages", std::move(list)},
        {"scope", contact.is_self_notes ? "self_notes" : "dm"},
    };
    return json::dump_sorted_pretty(document);
  }
  std::vector<TranscriptEntry> entries;
  entries.reserve(messages.size());
  for (const StoredMessage& message : messages) {
    const bool outgoing = message.direction == MessageDirection::Outgoing;
    // sender_role stays unset, which makes append_entry leave out the brackets after the name. A
    // direct message stores no sender name here, so it is taken from the direction.
    entries.push_back({.sender = outgoing ? profile.display_name : contact.display_name,
                       .sent_at_ms = message.sent_at_ms,
                       .is_deleted = message.is_deleted,
                       .reply_preview = message.reply_preview,
                       .attachment = message.attachment,
                       .text = message.text,
                       .local_call_log = is_local_call_log(message)});
  }
  std::string header = fmt::format("# Quorvane Transcript {} {}\n\n- **Peer ID:** `{}`\n", kEmDash,
                                   contact.display_name, contact.peer_id);
  return finish_markdown(std::move(header), exported_at_ms, entries);
}

}  // namespace

TranscriptFormat transcript_format(std::string_view format) {
  constexpr std::string_view kJson = "json";
  // Equal length is checked first, so the loop can index format without running past its end;
  // "jsonl" is already Markdown here.
  if (format.size() != kJson.size()) {
    return TranscriptFormat::Markdown;
  }
  for (std::size_t i = 0; i < kJson.size(); ++i) {
    const char c = format[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kJson[i]) {
      return TranscriptFormat::Markdown;
    }
  }
  return TranscriptFormat::Json;
}

std::string fmt_iso(std::int64_t unix_ms) {
  std::int64_t days = unix_ms / kMsPerDay;
  std::int64_t ms_of_day = unix_ms % kMsPerDay;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. For -1
  // that is day 0 and -1 ms, corrected to day -1 and 86,399,999 ms, which prints as 23:59:59.
  if (ms_of_day < 0) {
    ms_of_day += kMsPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  if (date.year < kMinYear || date.year > kMaxYear) {
    return std::to_string(unix_ms);
  }
  const std::int64_t second_of_day = ms_of_day / 1000;
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02} UTC", year_text(date.year), date.month, date.day,
                     second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
}

std::optional<std::string> format_call_log_markdown(std::string_view text) {
  const auto record = record_after(kCallLogMarker, text);
  if (!record) {
    return std::nullopt;
  }
  // These defaults stand for whatever the record lacks or holds with the wrong type. JSON that is
  // not an object is still accepted and gives a completed voice call of 00:00.
  bool video = false;
  std::string outcome = "completed";
  std::uint64_t duration_secs = 0;
  if (record->is_object()) {
    if (const auto media = record->find("media"); media != record->end() && media->is_string()) {
      video = media->get_ref<const std::string&>() == "video";
    }
    if (const auto found = record->find("outcome"); found != record->end() && found->is_string()) {
      outcome = found->get<std::string>();
    }
    // Negative and fractional durations are not unsigned integers, so they leave the duration at
    // 0.
    if (const auto duration = record->find("duration"); duration != record->end() && duration->is_number_unsigned()) {
      duration_secs = duration->get<std::uint64_t>();
    }
  }
  // Only a completed call shows its length; another outcome is written as it stands. Minutes are
  // not carried into hours: 65 seconds give 01:05 and 3,600 give 60:00.
  if (outcome == "completed") {
    outcome = fmt::format("{:02}:{:02}", duration_secs / 60, duration_secs % 60);
  }
  return fmt::format("{} **{}** {} {}\n", video ? "\U0001F4F9" : "\U0001F4DE", video ? "Video Call" : "Voice Call",
                     kEmDash, outcome);
}

std::optional<std::string> format_poll_markdown(std::string_view text) {
  const auto record = record_after(kPollMarker, text);
  if (!record || !record->is_object()) {
    return std::nullopt;
  }
  const auto question = record->find("q");
  const auto options = record->find("o");
  // Both members must have the right type, or the message falls back to plain text in
  // append_message_text.
  if (question == record->end() || !question->is_string() || options == record->end() || !options->is_array()) {
    return std::nullopt;
  }
  std::string out = fmt::format("\U0001F4CA **Poll:** {}\n", question->get_ref<const std::string&>());
  // Options that are not text are skipped without rejecting the poll: ["Pizza", 3] gives one check
  // box, and an empty array leaves just the question line.
  for (const auto& option : *options) {
    if (option.is_string()) {
      out += fmt::format("- [ ] {}\n", option.get_ref<const std::string&>());
    }
  }
  return out;
}

std::string render_channel_transcript(TranscriptFormat format, const ChannelTranscriptInfo& channel,
                                      std::int64_t exported_at_ms, const json::Json& messages,
                                      std::span<const TranscriptEntry> entries) {
  // JSON uses only `messages` and Markdown only `entries`, each with its own count, so the caller
  // has to build both from the same list for the two formats to agree.
  if (format == TranscriptFormat::Json) {
    const json::Json document = {
        {"channel_id", channel.channel_id},
        {"channel_name", channel.channel_name},
        {"channel_topic", channel.channel_topic},
        {"exported_at_utc", fmt_iso(exported_at_ms)},
        {"format", kTranscriptFormatName},
        {"message_count", messages.size()},
        {"messages", messages},
        {"mls_epoch", channel.mls_epoch},
        {"scope", "space_channel"},
        {"space_id", channel.space_id},
        {"space_name", channel.space_name},
    };
    return json::dump_sorted_pretty(document);
  }
  std::string header = fmt::format("# Quorvane Transcript {} {} / #{}\n\n", kEmDash, channel.space_name,
                                   channel.channel_name);
  if (!channel.channel_topic.empty()) {
    header += fmt::format("- **Topic:** {}\n", channel.channel_topic);
  }
  header += fmt::format("- **MLS Epoch:** {}\n", channel.mls_epoch);
  return finish_markdown(std::move(header), exported_at_ms, entries);
}

StoreResult<std::uint64_t> export_dm_transcript(ChatVault& vault, std::string_view peer_id, std::string_view format,
                                                const std::filesystem::path& destination) {
  // Comes before anything is read, because the write at the end would otherwise put a transcript
  // in place of one of the vault's own files.
  if (auto refused = refuse_own_file(destination, vault_files(vault.path())); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto profile = vault.profile_summary();
  if (!profile) {
    return std::unexpected(std::move(profile.error()));
  }
  auto contact = get_contact(vault, peer_id);
  if (!contact) {
    return std::unexpected(std::move(contact.error()));
  }
  // The outer result carries a read error and the inner optional says whether the contact exists,
  // so an unknown peer gets its own error instead of an empty transcript.
  if (!*contact) {
    return std::unexpected(StoreError(StoreError::ContactNotFound{std::string(peer_id)}));
  }
  auto messages = list_oldest_messages(vault, peer_id, kTranscriptMessageLimit);
  if (!messages) {
    return std::unexpected(std::move(messages.error()));
  }
  // Rendered completely before the file is touched. The export time comes from the vault's clock,
  // so a test with a manual clock gets a fixed header.
  const std::string content =
      render_dm_transcript(transcript_format(format), *profile, **contact, vault.clock().now_ms(), *messages);
  // Beside the destination first: a failed export never leaves half a transcript.
  if (auto written = write_private_file_atomically(destination, content); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return messages->size();
}

}  // namespace quorvane::store
