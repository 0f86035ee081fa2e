/*
 * Checks how conversations become Markdown or JSON text. Tables of inputs pin the small formatters
 * first; then whole exports run from an unlocked vault, and channels are rendered from values held
 * in memory. The vault fixture seeds one conversation, exports it to disk, reads the file back and
 * swaps the random peer ids for fixed names, so that the text can be compared with a golden file.
 * Message times are offsets from a fixed start and the clock is set by hand, which keeps the
 * output the same from run to run.
 */
#include "store/transcript.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "store/attachments.hpp"
#include "store/call_log.hpp"
#include "store/contacts.hpp"
#include "store/private_file.hpp"
#include "store/test_messages.hpp"
#include "store/test_vault.hpp"

namespace quorvane::store {
namespace {

namespace fs = std::filesystem;

// Golden files live beside this test.
std::string golden(const std::string& name) {
  // The root folder comes in as a macro at compile time, so the lookup does not depend on the
  // directory the test is started from.
  const fs::path path = fs::path(QUORVANE_SOURCE_DIR) / "store" / "testdata" / name;
  auto bytes = read_file_bytes(path);
  // A non-fatal check: a missing file is reported with its path, and the caller goes on with an
  // empty string.
  EXPECT_TRUE(bytes) << path;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string file_text(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  EXPECT_TRUE(bytes) << path;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty: it would match at every position
  // and the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

TEST(TranscriptFormat, OnlyJsonInAnyCaseSelectsJson) {
  for (const char* json : {"json", "JSON", "Json", "jSoN"}) {
    EXPECT_EQ(transcript_format(json), TranscriptFormat::Json) << json;
  }
  // Anything but the four letters falls back to Markdown without an error. Spaces are not trimmed,
  // so "json " selects Markdown too.
  for (const char* other : {"markdown", "md", "txt", "", "json ", " json", "jsonl", "js0n"}) {
    EXPECT_EQ(transcript_format(other), TranscriptFormat::Markdown) << other;
  }
}

TEST(FmtIso, Edges) {
  // The two ends of the integer range show that even the most extreme times give a text, here the
  // bare number.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Milliseconds round down to the second, also before 1970: -1 belongs to 23:59:59 of the day
  // before, where cutting towards zero would give 00:00:00. Years above 9999 carry a plus sign.
  // Outside the calendar's range the number itself is printed: 8210266876799000 is still a date,
  // 1000 ms later is not, and at the lower end a single millisecond decides.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {1'999, "1970-01-01 00:00:01 UTC"},
      {-1, "1969-12-31 23:59:59 UTC"},
      {-1'000, "1969-12-31 23:59:59 UTC"},
      {-1'001, "1969-12-31 23:59:58 UTC"},
      {951'827'696'789, "2000-02-29 12:34:56 UTC"},
      {253'402'300'799'999, "9999-12-31 23:59:59 UTC"},
      {253'402'300'800'000, "+10000-01-01 00:00:00 UTC"},
      {-62'167'219'200'000, "0000-01-01 00:00:00 UTC"},
      {-62'167'219'201'000, "-0001-12-31 23:59:59 UTC"},
      {8'210'266'876'799'000, "+262142-12-31 23:59:59 UTC"},
      {8'210'266'876'800'000, "8210266876800000"},
      {-8'334'601'228'800'000, "-262143-01-01 00:00:00 UTC"},
      {-8'334'601'228'800'001, "-8334601228800001"},
      {kMax, "9223372036854775807"},
      {kMin, "-9223372036854775808"},
  };
  for (const auto& [ms, expected] : cases) {
    EXPECT_EQ(fmt_iso(ms), expected) << ms;
  }
}

TEST(CallLogMarkdown, Lines) {
  // Durations are seconds shown as minutes and seconds, with no hours: 3725 is 62 * 60 + 5, so
  // 62:05. A declined call shows its outcome in place of the time. Negative, fractional or absent
  // durations count as 0, a media value other than the string "video" gives a voice call, and
  // valid JSON that is no object still gives a line with these defaults.
  const std::pair<const char*, const char*> cases[] = {
      {R"(::quorcall::{"media":"video","outcome":"completed","duration":65})", "📹 **Video Call** — 01:05\n"},
      {R"(::quorcall::{"media":"video","outcome":"declined","duration":65})", "📹 **Video Call** — declined\n"},
      {R"(::quorcall::{"media":"video","duration":-5})", "📹 **Video Call** — 00:00\n"},
      {R"(::quorcall::{"media":"video","duration":12.5})", "📹 **Video Call** — 00:00\n"},
      {R"(::quorcall::{"media":"audio","duration":3725})", "📞 **Voice Call** — 62:05\n"},
      {R"(::quorcall::{"duration":59,"outcome":7})", "📞 **Voice Call** — 00:59\n"},
      {R"(::quorcall::{"media":["video"]})", "📞 **Voice Call** — 00:00\n"},
      {R"(::quorcall::[1,2])", "📞 **Voice Call** — 00:00\n"},
      {R"(::quorcall:: "missed" )", "📞 **Voice Call** — 00:00\n"},
  };
  for (const auto& [text, line] : cases) {
    EXPECT_EQ(format_call_log_markdown(text), std::optional<std::string>(line)) << text;
  }
  // No line at all comes from a prefix that is incomplete or not at the very start, or from a body
  // that is empty or broken JSON.
  for (const char* other : {"::quorcall::", "::quorcall::{", "::quorcall:", "call me", " ::quorcall::{}"}) {
    EXPECT_EQ(format_call_log_markdown(other), std::nullopt) << other;
  }
}

TEST(PollMarkdown, Lines) {
  // An option that is not a string, here 3, is left out while the others keep their order.
  EXPECT_EQ(format_poll_markdown(R"(::quorpoll::{"q":"Lunch?","o":["Pizza",3,"Soup"]})"),
            std::optional<std::string>("📊 **Poll:** Lunch?\n- [ ] Pizza\n- [ ] Soup\n"));
  EXPECT_EQ(format_poll_markdown(R"(::quorpoll::{"q":"Empty?","o":[]})"),
            std::optional<std::string>("📊 **Poll:** Empty?\n"));
  // Unlike a call log, a poll gets no defaults: without a string question and an array of options
  // there is no result.
  for (const char* other :
       {R"(::quorpoll::{"o":["a"]})", R"(::quorpoll::{"q":"Q","o":"a"})", R"(::quorpoll::{"q":1,"o":[]})",
        R"(::quorpoll::["q","o"])", "::quorpoll::", "::quorpoll::{", "poll"}) {
    EXPECT_EQ(format_poll_markdown(other), std::nullopt) << other;
  }
}

std::string call_log_proof_json() {
  CiphertextProof proof;
  // Only the protocol is set; the other members keep their initial values.
  proof.protocol = std::string(kCallLogProtocol);
  return json::to_compact(proof);
}

// A conversation with a plain message, a reply, an attachment, a deleted
// message, a call-log record and a poll.
class DmTranscript : public testing::UnlockedVaultTest {
 protected:
  void SetUp() override {
    // The base class goes first, as the steps below use its vault and clock.
    UnlockedVaultTest::SetUp();
    ASSERT_TRUE(upsert_contact_from_bundle(vault_, bob_.bundle("Bob"), std::nullopt));
    const std::string bob = bob_.peer_id();
    const std::vector<std::uint8_t> notes = {'n', 'o', 't', 'e', 's'};
    // Stored before the messages that name it, m3 and m4.
    ASSERT_TRUE(save_raw_encrypted_attachment(vault_, "att_1", "notes.txt", "text/plain", notes));
    testing::insert_message(vault_, {.id = "m1", .peer_id = bob, .text = "Hello Ann", .sent_at_ms = kStartMs});
    // The line break in the text and the reply to m1 put both cases into the golden file.
    testing::insert_message(vault_, {.id = "m2",
                                     .peer_id = bob,
                                     .text = "Hi Bob\nsecond line",
                                     .sent_at_ms = kStartMs + 61'000,
                                     .direction = "outgoing",
                                     .delivery_state = "read",
                                     .reply_to_msg_id = "m1"});
    testing::insert_message(
        vault_,
        {.id = "m3", .peer_id = bob, .text = "the file", .sent_at_ms = kStartMs + 3'600'000, .attachment_id = "att_1"});
    // One millisecond after m3. The deleted message is given a text, a reply and an attachment, so
    // the golden file pins what the export makes of each of them.
    testing::insert_message(vault_, {.id = "m4",
                                     .peer_id = bob,
                                     .text = "gone",
                                     .sent_at_ms = kStartMs + 3'600'001,
                                     .reply_to_msg_id = "m1",
                                     .attachment_id = "att_1",
                                     .is_deleted = true});
    testing::insert_message(vault_, {.id = "m5",
                                     .peer_id = bob,
                                     .text = R"(::quorcall::{"media":"video","outcome":"completed","duration":65})",
                                     .sent_at_ms = kStartMs + 86'400'000,
                                     .direction = "outgoing",
                                     .proof_json = call_log_proof_json(),
                                     .transport = "local"});
    // The 3 among the options is no string, so the Markdown poll lists two choices.
    testing::insert_message(vault_, {.id = "m6",
                                     .peer_id = bob,
                                     .text = R"(::quorpoll::{"q":"Lunch?","o":["Pizza","Soup",3]})",
                                     .sent_at_ms = kStartMs + 86'400'999});
    // With no question this is not a valid poll and format_poll_markdown gives nothing, so the
    // golden file pins what the export writes instead.
    testing::insert_message(
        vault_,
        {.id = "m7", .peer_id = bob, .text = R"(::quorpoll::{"o":["a"]})", .sent_at_ms = kStartMs + 86'401'000});
    // Two days and five seconds after the start, later than every message above.
    clock_.set_ms(kStartMs + 2 * 86'400'000 + 5'000);
  }

  // The file, with the random peer ids replaced by fixed names.
  std::string exported(std::string_view format, std::string_view peer_id, std::uint64_t expected_count) {
    // The name has no extension: the format comes from the argument alone. A second export in the
    // same test goes to the same path and replaces the first.
    const fs::path out = dir_ / "exports" / "transcript";
    auto count = export_dm_transcript(vault_, peer_id, format, out);
    EXPECT_TRUE(count) << count.error();
    // A failed export counts as 0 here, so for an empty conversation only the check above tells
    // failure from success.
    EXPECT_EQ(count.value_or(0), expected_count);
    std::string text = file_text(out);
    replace_all(text, bob_.peer_id(), "<bob>");
    replace_all(text, local_peer_id_, "<local>");
    return text;
  }

  testing::TestPeer bob_;
};

// All seven messages count, the deleted m4 included.
TEST_F(DmTranscript, MarkdownGolden) { EXPECT_EQ(exported("markdown", bob_.peer_id(), 7), golden("dm_transcript.md")); }

TEST_F(DmTranscript, JsonGoldenForTheNotesToSelf) {
  // The export looks its peer up among the contacts, so the local id has to be made one before its
  // notes can be exported.
  auto self = ensure_self_notes_contact(vault_);
  ASSERT_TRUE(self) << self.error();
  testing::insert_message(vault_, {.id = "n1",
                                   .peer_id = local_peer_id_,
                                   .text = "remember the milk",
                                   .sent_at_ms = kStartMs,
                                   .direction = "outgoing",
                                   .attachment_id = "att_1"});
  testing::insert_message(vault_, {.id = "n2",
                                   .peer_id = local_peer_id_,
                                   .text = "scrapped",
                                   .sent_at_ms = kStartMs + 1,
                                   .direction = "outgoing",
                                   .reply_to_msg_id = "n1",
                                   .is_deleted = true});
  // The upper-case name takes the case-insensitive choice of format through a whole export. The
  // deleted note is part of the count of 2.
  EXPECT_EQ(exported("JSON", local_peer_id_, 2), golden("self_notes_transcript.json"));
}

TEST_F(DmTranscript, EmptyConversation) {
  testing::TestPeer cat;
  // A contact without messages exports with a count of 0, whereas an id that is no contact is an
  // error, as Failures shows.
  ASSERT_TRUE(upsert_contact_from_bundle(vault_, cat.bundle("Cat"), std::nullopt));
  const std::string markdown = exported("md", cat.peer_id(), 0);
  EXPECT_TRUE(markdown.starts_with("# Quorvane Transcript — Cat\n\n"));
  EXPECT_TRUE(markdown.ends_with("- **Messages:** 0\n\n---\n\n")) << markdown;
  const std::string json = exported("json", cat.peer_id(), 0);
  // The match pins the key order, the indent of two spaces and the empty array kept on one line.
  EXPECT_NE(json.find("\"message_count\": 0,\n  \"messages\": [],\n  \"scope\": \"dm\"\n}"), std::string::npos) << json;
}

TEST_F(DmTranscript, TheOldestTenThousandMessages) {
  testing::TestPeer cat;
  ASSERT_TRUE(upsert_contact_from_bundle(vault_, cat.bundle("Cat"), std::nullopt));
  // One transaction around all the inserts spares SQLite a commit for each of the 10,001 rows.
  auto transaction = sqlite::Transaction::begin(vault_.connection()).value();
  // The bound is inclusive on purpose: it stores one message more than the limit, numbers 0 to
  // 10000.
  for (std::uint32_t i = 0; i <= kTranscriptMessageLimit; ++i) {
    testing::insert_message(vault_, {.id = fmt::format("c{:05}", i),
                                     .peer_id = cat.peer_id(),
                                     .text = fmt::format("number {}", i),
                                     .sent_at_ms = kStartMs + i});
  }
  ASSERT_TRUE(transaction.commit());
  const std::string json = exported("json", cat.peer_id(), kTranscriptMessageLimit);
  EXPECT_NE(json.find("\"message_count\": 10000,"), std::string::npos);
  // The quotes are part of the search, so "number 0" cannot match inside a longer number. Numbers
  // 0 and 9999 are there and 10000 is not: the limit drops the newest message, not the oldest.
  EXPECT_NE(json.find("\"number 0\""), std::string::npos);
  EXPECT_NE(json.find("\"number 9999\""), std::string::npos);
  EXPECT_EQ(json.find("\"number 10000\""), std::string::npos);
}

TEST_F(DmTranscript, TheFileIsPrivateEvenWhenItExistedBefore) {
  const fs::path out = dir_ / "t.md";
  // Much longer than the transcript, so that old bytes left behind the new text would show in the
  // size check at the end.
  ASSERT_TRUE(write_private_file(out, std::string(50'000, 'x')));
  // This replaces the mode with 0744, readable by group and others, which the export has to narrow
  // to 0600.
  fs::permissions(out, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(export_dm_transcript(vault_, bob_.peer_id(), "markdown", out));
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777u, 0600u);
  EXPECT_TRUE(file_text(out).starts_with("# Quorvane Transcript — Bob\n"));
  EXPECT_LT(fs::file_size(out), 50'000u);
}

TEST_F(DmTranscript, Failures) {
  auto unknown = export_dm_transcript(vault_, "quor_000000000000000000000000", "json", dir_ / "x.json");
  ASSERT_FALSE(unknown);
  const auto* missing = unknown.error().get_if<StoreError::ContactNotFound>();
  ASSERT_NE(missing, nullptr) << unknown.error();
  EXPECT_EQ(missing->peer_id, "quor_000000000000000000000000");

  // A plain file stands where the path needs a directory, so the write fails whatever rights the
  // user running the test has.
  ASSERT_TRUE(write_private_file(dir_ / "a-file", std::string_view("x")));
  auto unwritable = export_dm_transcript(vault_, bob_.peer_id(), "json", dir_ / "a-file" / "x.json");
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().is<StoreError::Io>()) << unwritable.error();

  // Locking comes last because the two cases above need the open vault to get as far as their own
  // errors.
  vault_.lock();
  auto locked = export_dm_transcript(vault_, bob_.peer_id(), "json", dir_ / "y.json");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is<StoreError::VaultLocked>());
  // The export to an unknown contact and the one from the locked vault leave no file behind.
  EXPECT_FALSE(fs::exists(dir_ / "x.json"));
  EXPECT_FALSE(fs::exists(dir_ / "y.json"));
}

// A channel's two formats, from what the workspace store lists.
class ChannelTranscript : public ::testing::Test {
 protected:
  // This is 2023-11-14 22:13:20 UTC, the export time spelled out in the last test.
  static constexpr std::int64_t kT = 1'700'000'000'000;

  ChannelTranscriptInfo channel_{.space_id = "spc_00000000000000aa",
                                 .space_name = "Team",
                                 .mls_epoch = 4,
                                 .channel_id = "ch_0000000000bb",
                                 .channel_name = "general",
                                 .channel_topic = "Weekly plans"};
  // These entries and messages_ below describe the same three messages in the same order, so a
  // change to one needs the same change in the other.
  std::vector<TranscriptEntry> entries_ = {
      {.sender = "Dee", .sender_role = "owner", .sent_at_ms = kT, .text = "Welcome all"},
      {.sender = "Eve",
       .sender_role = "guest",
       .sent_at_ms = kT + 1'000,
       .attachment = AttachmentMeta{.attachment_id = "att_2",
                                    .filename = "plan.pdf",
                                    .mime_type = "application/pdf",
                                    .size_bytes = 2048,
                                    .sha256_hex = std::string(64, 'c'),
                                    .preview_data_url = std::nullopt},
       .text = ""},
      {.sender = "Dee", .sender_role = "owner", .sent_at_ms = kT + 2'000, .is_deleted = true, .text = ""},
  };
  // Members in no particular order: the writer sorts them.
  json::Json messages_ = json::Json::array({
      {{"text", "Welcome all"}, {"sender_role", "owner"}, {"sender_name", "Dee"}, {"is_deleted", false}},
      {{"text", ""}, {"sender_name", "Eve"}, {"sender_role", "guest"}, {"is_deleted", false}},
      {{"sender_name", "Dee"}, {"is_deleted", true}, {"text", ""}, {"sender_role", "owner"}},
  });
};

TEST_F(ChannelTranscript, MarkdownGolden) {
  EXPECT_EQ(render_channel_transcript(TranscriptFormat::Markdown, channel_, kT + 5'000, messages_, entries_),
            golden("channel_transcript.md"));
}

TEST_F(ChannelTranscript, JsonGoldenWithAnEmptyTopic) {
  // GoogleTest builds a new fixture for each test, so clearing the topic does not reach the
  // Markdown golden test.
  channel_.channel_topic.clear();
  EXPECT_EQ(render_channel_transcript(TranscriptFormat::Json, channel_, kT + 5'000, messages_, entries_),
            golden("channel_transcript.json"));
  const std::string markdown =
      render_channel_transcript(TranscriptFormat::Markdown, channel_, kT, json::Json::array(), {});
  // An empty topic leaves no line of its own in the header: the epoch follows the title directly.
  EXPECT_EQ(markdown,
            "# Quorvane Transcript — Team / #general\n\n- **MLS Epoch:** 4\n- **Exported:** 2023-11-14 22:13:20 UTC\n"
            "- **Messages:** 0\n\n---\n\n");
}

}  // namespace
}  // namespace quorvane::store
