// Search, purge, transcripts and saved attachments, through the dispatcher.
// Every file written holds plaintext: owner-only, and a failed write leaves
// the destination as it was.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "app/commands/conversation_testkit.hpp"
#include "common/base64.hpp"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;
using testing::Json;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The mask keeps the nine permission bits and drops the file type, so the result compares directly
// with 0600. A failed stat fails the test but still returns, with 0 from the zeroed struct.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777u;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Files this process writes may not grow beyond `limit` bytes while it
// lives, so a write fails half-way as it would on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, the write fails
    // with EFBIG instead, which is the "File too large" the tests expect.
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // one again without privileges.
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Undoes the constructor for the whole process, the limit first, so the signal is still ignored
  // until writes are free again. Tests keep the object in an inner block for this reason: their
  // later checks run without the limit.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }

 private:
  rlimit previous_{};
  void (*previous_signal_)(int);
};

class ArchiveCommands : public testing::ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    fs::create_directory(out_);
  }
  // Sends the bytes to Bob as an attachment and returns the message as JSON; callers read the id
  // from ["attachment"]["attachment_id"]. The bytes go through base64 with an explicit size, so
  // NUL and non-text bytes survive.
  Json send_file(std::string_view name, const std::string& bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return send_settled({{"peerId", bob_id_},
                         {"text", "file"},
                         {"attachment", {{"filename", name},
                                         {"mime_type", "application/octet-stream"},
                                         {"data_b64", base64::encode(std::span(data, bytes.size()))}}}});
  }
  fs::path out_ = dir_.path() / "out";
};

TEST_F(ArchiveCommands, SearchMatchesRegardlessOfCase) {
  const Json sent = send_settled({{"peerId", bob_id_}, {"text", "Meet at the Harbour"}});
  // The query differs from the text in case and has spaces around it, so a hit needs both case
  // folding and trimming.
  const Json hits = value("search_local_vault", {{"query", "  harBOUR "}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].dump(), Json({{"kind", "dm_message"},
                                  {"msg_id", sent["id"]},
                                  {"peer_id", bob_id_},
                                  {"space_id", nullptr},
                                  {"channel_id", nullptr},
                                  {"title", "Bob"},
                                  {"subtitle", "1-1 E2EE"},
                                  {"snippet", "Meet at the Harbour"},
                                  {"sent_at_ms", clock_.now_ms()}})
                                .dump());
  // A blank query finds nothing rather than matching every message.
  EXPECT_EQ(*run("search_local_vault", {{"query", "   "}}), "[]");
  EXPECT_EQ(*run("search_local_vault", {{"query", "nowhere"}}), "[]");
}

TEST_F(ArchiveCommands, PurgeRemovesExpiredMessagesEvenWhileLocked) {
  send_settled({{"peerId", bob_id_}, {"text", "stays"}});
  // No message has a timer yet, so there is nothing to purge.
  EXPECT_EQ(*run("purge_expired_messages"), "0");
  // The timer covers messages sent from here on: "stays" was sent before it and must outlive the
  // purge, so the later count is 1, not 2.
  EXPECT_EQ(*run("set_dm_disappearing_timer", {{"peerId", bob_id_}, {"ttlSecs", 5}}), "null");
  send_settled({{"peerId", bob_id_}, {"text", "goes"}});
  // Five seconds are exactly 5,000 ms, so a message counts as expired at the very moment its time
  // is up.
  clock_.advance_ms(5'000);
  EXPECT_EQ(*run("lock_vault"), "null");
  EXPECT_EQ(*run("purge_expired_messages"), "1");
  // A repeated purge finds nothing left and does not count the same message again.
  EXPECT_EQ(*run("purge_expired_messages"), "0");
}

TEST_F(ArchiveCommands, TranscriptInBothFormatsIsPrivate) {
  send_settled({{"peerId", bob_id_}, {"text", "first line"}});
  // Neither "new" nor "folder" exists yet: the export creates missing parent folders, whereas
  // saving an attachment fails on them.
  const fs::path json_path = out_ / "new" / "folder" / "t.json";
  EXPECT_EQ(*run("export_dm_transcript",
                 {{"peerId", bob_id_}, {"format", "JSON"}, {"destPath", "  " + json_path.string() + "\n"}}),
            "1");
  const Json transcript = Json::parse(file_text(json_path));
  EXPECT_EQ(transcript["format"], "quorvane-transcript-v1");
  EXPECT_EQ(transcript["scope"], "dm");
  EXPECT_EQ(transcript["contact_display_name"], "Bob");
  EXPECT_EQ(transcript["local_display_name"], "Alice");
  EXPECT_EQ(transcript["message_count"], 1);
  EXPECT_EQ(transcript["messages"][0]["text"], "first line");
  EXPECT_EQ(mode_of(json_path), 0600u);
  EXPECT_EQ(logged().back(), "Exported 1 DM message(s) as JSON transcript");

  // An unknown format is not an error: "pdf" yields the Markdown transcript, and the log repeats
  // the word as it was given.
  const fs::path md_path = out_ / "t.md";
  EXPECT_EQ(*run("export_dm_transcript", {{"peerId", bob_id_}, {"format", "pdf"}, {"destPath", md_path.string()}}),
            "1");
  EXPECT_TRUE(file_text(md_path).starts_with("# Quorvane Transcript — Bob\n"));
  EXPECT_NE(file_text(md_path).find("first line"), std::string::npos);
  EXPECT_EQ(mode_of(md_path), 0600u);
  EXPECT_EQ(logged().back(), "Exported 1 DM message(s) as pdf transcript");
}

// A destination that is the vault, one of its side files, the in-app
// relay's database or the log, by name or through a link, is refused: the
// export would otherwise take the live vault's place.
TEST_F(ArchiveCommands, NothingIsWrittenOverTheProgramsOwnFiles) {
  send_settled({{"peerId", bob_id_}, {"text", "kept"}});
  const std::string id = send_file("a.bin", "attachment bytes")["attachment"]["attachment_id"];
  AppState& state = app_->state();
  const fs::path vault = state.data_dir / "vault-default.db";
  ASSERT_TRUE(fs::exists(vault));
  ASSERT_TRUE(fs::exists(state.log_path));
  // Replacing a file by renaming another over it gives the path a new inode, so an unchanged inode
  // shows that the vault file was not swapped, even for one with equal content.
  const auto inode_of = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
  };
  const auto vault_inode = inode_of(vault);
  const std::string log_before = file_text(state.log_path);
  fs::create_directory_symlink(state.data_dir, out_ / "data");
  fs::create_symlink(vault, out_ / "link.md");
  // The same files are reached by plain name, through a symlink to the file, through a symlinked
  // folder and through "..", so comparing path text alone would not refuse them all.
  const fs::path destinations[] = {vault,
                                   fs::path(vault.string() + "-wal"),
                                   fs::path(vault.string() + "-shm"),
                                   state.embedded_relay_db(),
                                   state.log_path,
                                   out_ / "link.md",
                                   out_ / "data" / "vault-default.db",
                                   out_ / ".." / "Zinthoral" / "Quorvane" / "vault-default.db"};
  const std::string refusal = "invalid workspace operation: Destination is one of Quorvane's own files; choose another file";
  for (const fs::path& destination : destinations) {
    SCOPED_TRACE(destination.string());
    EXPECT_EQ(error("export_dm_transcript", {{"peerId", bob_id_}, {"format", "json"}, {"destPath", destination}}),
              refusal);
    EXPECT_EQ(error("save_attachment_to_path", {{"attachmentId", id}, {"destPath", destination}}), refusal);
  }
  EXPECT_EQ(inode_of(vault), vault_inode);
  // The link must still be a link to the vault: replacing the link itself would leave the vault's
  // inode unchanged and slip past the check above.
  EXPECT_EQ(fs::read_symlink(out_ / "link.md"), vault);
  EXPECT_EQ(file_text(state.log_path), log_before);
  // The vault is the one in use, and stays so.
  send_settled({{"peerId", bob_id_}, {"text", "after"}});
  EXPECT_EQ(inode_of(vault), vault_inode);
  // The three are "kept", the message with the attachment, and "after".
  EXPECT_EQ(messages_with(bob_id_).size(), 3u);
}

TEST_F(ArchiveCommands, OnlyThisDevicesCallLogReadsAsACall) {
  // Bob sends text shaped like a call record. The real call below has the same 65 seconds but is
  // audio, so "Video Call" in the transcript could only come from his text.
  const std::string look_alike = R"(::quorcall::{"duration":65,"media":"video","outcome":"completed"})";
  store_message("from-bob", store::MessageDirection::Incoming, look_alike, 1);
  value("record_call_log", {{"peerId", bob_id_},
                            {"direction", "outgoing"},
                            {"media", "audio"},
                            {"outcome", "completed"},
                            {"durationSecs", 65}});
  const fs::path md_path = out_ / "calls.md";
  // Both entries are exported: Bob's message as its literal text and the recorded call as a
  // formatted line, where 65 seconds read 01:05.
  EXPECT_EQ(*run("export_dm_transcript", {{"peerId", bob_id_}, {"format", "md"}, {"destPath", md_path.string()}}),
            "2");
  const std::string markdown = file_text(md_path);
  EXPECT_NE(markdown.find("\n" + look_alike + "\n"), std::string::npos) << markdown;
  EXPECT_EQ(markdown.find("Video Call"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("📞 **Voice Call** — 01:05\n"), std::string::npos) << markdown;
}

TEST_F(ArchiveCommands, AFailedTranscriptLeavesTheDestinationAsItWas) {
  fs::create_directory(out_ / "a-folder");
  EXPECT_EQ(error("export_dm_transcript",
                  {{"peerId", bob_id_}, {"format", "json"}, {"destPath", (out_ / "a-folder").string()}}),
            "io error: Is a directory");
  EXPECT_EQ(error("export_dm_transcript", {{"peerId", "quor_000000000000000000000000"},
                                           {"format", "json"},
                                           {"destPath", (out_ / "x.json").string()}}),
            "contact quor_000000000000000000000000 not found");

  // 300,000 characters against a limit of 100,000 bytes: the write begins and then fails part of
  // the way through.
  store_message("long", store::MessageDirection::Incoming, std::string(300'000, 'w'), 1);
  const fs::path existing = out_ / "t.md";
  std::ofstream(existing) << "earlier transcript";
  {
    const FileSizeLimit limit(100'000);
    EXPECT_EQ(error("export_dm_transcript",
                    {{"peerId", bob_id_}, {"format", "markdown"}, {"destPath", existing.string()}}),
              "io error: File too large");
  }
  EXPECT_TRUE(file_text(existing) == "earlier transcript") << "the destination was changed";
  // Besides the untouched file only the folder made above remains, so neither the unknown
  // contact's x.json nor a partly written temporary file was left.
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"a-folder", "t.md"}));
}

TEST_F(ArchiveCommands, SavedAttachmentIsPrivateAndReplacesTheFile) {
  // The length must be given: built from the literal alone, the string would end at the NUL after
  // 8 bytes and lose the last two.
  const Json sent = send_file("photo.bin", std::string("\x01\x02 bytes\x00\xff", 10));
  const std::string id = sent["attachment"]["attachment_id"];
  const fs::path dest = out_ / "photo.bin";
  // The old content has 24 bytes and the new one 10, so overwriting in place without truncation
  // would leave a tail that the comparison below detects.
  std::ofstream(dest) << "older and longer content";
  // The old file is readable by everyone (0744); the saved one must be 0600, so the mode is not
  // taken over from the file it replaces.
  fs::permissions(dest, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(*run("save_attachment_to_path", {{"attachmentId", id}, {"destPath", " " + dest.string() + " "}}),
            Json(dest.string()).dump());
  EXPECT_EQ(file_text(dest), std::string("\x01\x02 bytes\x00\xff", 10));
  EXPECT_EQ(mode_of(dest), 0600u);
  EXPECT_EQ(logged().back(), fmt::format("Saved decrypted attachment {} (10 bytes)", id));
  EXPECT_EQ(file_text(app_->state().log_path).find("photo.bin"), std::string::npos)
      << "the log outlives the message: it names the file by its id";
}

// Before any purge, an expired message's file is not saved, as after it.
TEST_F(ArchiveCommands, AnExpiredMessagesFileIsNotSaved) {
  EXPECT_EQ(*run("set_dm_disappearing_timer", {{"peerId", bob_id_}, {"ttlSecs", 5}}), "null");
  const std::string id = send_file("goes.bin", "soon gone")["attachment"]["attachment_id"];
  const fs::path dest = out_ / "goes.bin";
  // Saving works while the message is alive, so the later refusal comes from the expiry and not
  // from a wrong id or path.
  EXPECT_EQ(*run("save_attachment_to_path", {{"attachmentId", id}, {"destPath", dest.string()}}),
            Json(dest.string()).dump());
  // The first copy has to go, or the final check for an empty folder could not show that the
  // refused save wrote nothing.
  fs::remove(dest);
  clock_.advance_ms(5'000);
  EXPECT_EQ(error("save_attachment_to_path", {{"attachmentId", id}, {"destPath", dest.string()}}),
            fmt::format("invalid workspace operation: Attachment {} not found", id));
  EXPECT_TRUE(names_in(out_).empty());
}

TEST_F(ArchiveCommands, SavingRefusesClearlyAndLeavesNothingBehind) {
  // Large enough to pass the 100,000-byte limit used below, yet under the 4 MiB upload limit, so
  // sending it succeeds.
  const std::string id = send_file("big.bin", std::string(300'000, 'b'))["attachment"]["attachment_id"];
  // Both arguments are bad here, and the answer names the path: it is checked before the
  // attachment is looked up.
  EXPECT_EQ(error("save_attachment_to_path", {{"attachmentId", "att_missing"}, {"destPath", "  \t"}}),
            "Destination path is empty");
  EXPECT_EQ(error("save_attachment_to_path", {{"attachmentId", "att_missing"}, {"destPath", (out_ / "x").string()}}),
            "invalid workspace operation: Attachment att_missing not found");
  // The parent folder "no" does not exist and is not created, so the write fails.
  EXPECT_EQ(error("save_attachment_to_path", {{"attachmentId", id}, {"destPath", (out_ / "no" / "x").string()}}),
            "Failed to write file: No such file or directory");
  EXPECT_EQ(error("save_attachment_to_path", {{"attachmentId", id}, {"destPath", out_.string()}}),
            "Failed to write file: Is a directory");
  const fs::path existing = out_ / "kept.bin";
  std::ofstream(existing) << "kept";
  {
    const FileSizeLimit limit(100'000);
    EXPECT_EQ(error("save_attachment_to_path", {{"attachmentId", id}, {"destPath", existing.string()}}),
              "Failed to write file: File too large");
  }
  EXPECT_EQ(file_text(existing), "kept");
  // One name is left after five refused saves: no "x", no "no" folder and no temporary file.
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"kept.bin"});
}

}  // namespace
}  // namespace quorvane::app
