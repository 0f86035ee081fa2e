/*
 * Exercises sealing a vault as a passphrase-encrypted JSON envelope and restoring it over another
 * vault, including refusals, failed writes and processes killed part-way. The base fixture fills a
 * source vault with one contact and three messages, and expect_source_content later compares a
 * restored vault with it. The derived fixture adds a second open vault as the target, so that a
 * refused restore can be shown to leave it working. Crash tests fork a child that dies at a chosen
 * point while the parent inspects the files left on disk. The closing tests drive the file swap
 * alone, on plain text files.
 */
#include "store/backup.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "crypto/kdf.hpp"
#include "store/backup_testkit.hpp"
#include "store/contacts.hpp"
#include "store/models.hpp"
#include "store/private_file.hpp"
#include "store/sql_steps.hpp"
#include "store/test_messages.hpp"
#include "store/test_vault.hpp"
#include "store/vault_file_swap.hpp"

namespace quorvane::store {
namespace {

namespace fs = std::filesystem;
using testing::open_vault;
using testing::seal_as_backup;
using testing::query_text;
using testing::TempDir;

constexpr std::string_view kVaultPassphrase = "vault passphrase";
constexpr std::string_view kBackupPassphrase = "backup passphrase";

std::string text_of(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A file that cannot be read gives an empty vector, so missing and empty look alike here. Tests
// that need to know the difference use fs::exists.
std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// The mask drops the file type and the setuid, setgid and sticky bits, so results compare directly
// with 0600u. After a failed stat the zeroed struct gives 0, and the failure is already recorded.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777u;
}

// A parse failure is recorded but the caller still gets a default envelope, so a test runs on and
// may report further mismatches that stem from the first one.
EncryptedBackupEnvelope read_envelope(std::span<const std::uint8_t> backup) {
  auto envelope = json::from_text<EncryptedBackupEnvelope>(text_of(backup));
  EXPECT_TRUE(envelope) << envelope.error().to_string();
  return envelope.value_or(EncryptedBackupEnvelope{});
}

// A vault with a contact and messages, and its backup.
class Backup : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNowMs = 1'765'000'000'123;

  // The vault is already open through its member initializer; this gives it an identity, which
  // also leaves it unlocked for the exports. The contact goes in before the messages that carry
  // its peer id.
  void SetUp() override {
    ASSERT_TRUE(source_.initialize_identity("Ann", kVaultPassphrase, std::nullopt));
    ASSERT_TRUE(upsert_contact_from_bundle(source_, peer_.bundle("Bob"), std::nullopt));
    // Ids m0 to m2 and the texts "message 0" to "message 2" are rebuilt by expect_source_content,
    // so the count and both formats must change together there.
    for (int i = 0; i < 3; ++i) {
      testing::insert_message(source_, {.id = fmt::format("m{}", i),
                                        .peer_id = peer_.peer_id(),
                                        .text = fmt::format("message {}", i),
                                        .sent_at_ms = 1000 + i});
    }
  }

  // The envelope's memory cost of 8 comes from a vault opened with these options. FileLayout
  // expects that number and the refusal table searches the exported text for it.
  static VaultOptions options() {
    VaultOptions o = testing::cheap_options();
    o.clock = &clock_;
    return o;
  }

  // In a forked child: makes Cat's vault at `vault_path` (with a row that
  // lives only in the log until a checkpoint), then restores `backup` over it
  // and dies by SIGKILL after step `kill_after` of the swap. True when the
  // child was killed, false when the restore ran to its end.
  static bool restore_in_child_killed_after(const fs::path& vault_path,
                                            const std::vector<std::uint8_t>& backup, int kill_after) {
    // The child reports through its exit code: 2 when its vault could not be set up, 3 when the
    // backup did not open, 1 when the install failed, 0 when it finished. A gtest failure recorded
    // in the child would stay in its own memory. Leaving by _exit also skips the destructors of
    // the inherited fixture, which still belongs to the parent.
    const pid_t child = ::fork();
    EXPECT_NE(child, -1);
    if (child == 0) {
      auto vault = ChatVault::open(vault_path, options());
      if (!vault || !vault->initialize_identity("Cat", "cat passphrase", std::nullopt)) {
        ::_exit(2);
      }
      // The parent looks for this row to prove that an old vault came back together with its log
      // and not just its main file. The result is dropped because a missing row shows up there.
      static_cast<void>(sql::execute(vault->connection(), "INSERT INTO meta (key, value) VALUES ('mark', 'old')"));
      auto database = open_encrypted_backup(kBackupPassphrase, backup);
      if (!database) {
        ::_exit(3);
      }
      int steps = 0;
      // The callback runs once per step and counts from zero. With kill_after 2, the first two
      // calls see 0 and 1 and pass, and the third sees 2 and dies. When kill_after equals the
      // number of calls, nothing matches and the install runs to its end. SIGKILL lets no
      // destructor run, so no rollback happens in the dying process.
      auto installed = install_restored_database(*vault, *database, [&] {
        if (steps++ == kill_after) {
          ::raise(SIGKILL);
        }
      });
      ::_exit(installed ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // WTERMSIG means something only after WIFSIGNALED. Comparing with SIGKILL keeps a child that
    // crashed on another signal from passing as a planned kill.
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    // Callers take false as "no steps left" and end their loop, so a child that stopped for
    // another reason has to be recorded as a failure here.
    if (!killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      ADD_FAILURE() << "the restoring child ended with status " << status;
    }
    return killed;
  }

  std::vector<std::uint8_t> export_bytes() {
    auto bytes = export_encrypted_backup_bytes(source_, kBackupPassphrase);
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or(std::vector<std::uint8_t>{});
  }

  // The messages and contacts of a restored vault, as the source has them.
  void expect_source_content(ChatVault& restored) {
    EXPECT_EQ(query_text(restored.connection(), "PRAGMA integrity_check"), "ok");
    // The vault passphrase is needed here, not the backup one: the backup passphrase opens the
    // envelope, while the database inside keeps the protection it had in the source. A failed
    // ASSERT returns from this helper alone, and the calling test goes on.
    ASSERT_TRUE(restored.unlock(kVaultPassphrase));
    EXPECT_EQ(restored.profile_summary().value().peer_id, source_.profile_summary().value().peer_id);
    auto contact = get_contact(restored, peer_.peer_id());
    // Two layers are tested: the lookup itself succeeded, and it found a contact.
    ASSERT_TRUE(contact && *contact);
    EXPECT_EQ((*contact)->display_name, "Bob");
    EXPECT_EQ(testing::count_rows(restored, "SELECT COUNT(*) FROM messages"), 3);
    const auto& key = restored.require_unlocked().value()->vault_key;
    for (int i = 0; i < 3; ++i) {
      const std::string id = fmt::format("m{}", i);
      auto statement = restored.connection().prepare("SELECT body_ciphertext FROM messages WHERE id = ?1").value();
      ASSERT_TRUE(statement.bind(1, std::string_view(id)));
      ASSERT_EQ(statement.step().value(), sqlite::StepResult::Row);
      // The message id and peer id go in as associated data, so decryption succeeds only if the
      // row still carries the ids it was sealed under. Matching text therefore proves the key, the
      // ids and the body together.
      auto plain = key.decrypt_record(message_associated_data(id, peer_.peer_id()), statement.column_blob(0).value());
      ASSERT_TRUE(plain);
      EXPECT_EQ(text_of(*plain), fmt::format("message {}", i));
    }
  }

  // A new profile's vault at `path`, with the backup restored into it.
  ChatVault restore_into(const fs::path& path, std::string_view passphrase, std::span<const std::uint8_t> backup) {
    // Opening creates a missing vault file, and its directories too. When a test comes back with
    // the same path, the vault restored the time before is opened and replaced in turn. A failed
    // restore is recorded and the vault is returned all the same.
    ChatVault vault = open_vault(path, options());
    auto restored = restore_encrypted_backup_bytes(vault, passphrase, backup);
    EXPECT_TRUE(restored) << restored.error();
    return vault;
  }

  // Static because options() hands out its address without a fixture object. It stands still until
  // a test advances it, which lets FileLayout expect an exact creation time.
  static inline ManualClock clock_{kNowMs};
  // Declared before source_, whose initializer builds its path from it. Members are destroyed in
  // reverse order, so the vault is closed before the directory object goes away.
  TempDir dir_;
  testing::TestPeer peer_;
  ChatVault source_ = open_vault(dir_ / "source" / "vault-ann.db", options());
};

// Restoring is only offered through an open vault, which closes its own
// connection before the files move.
template <class... Args>
concept RestoresWithoutAVault = requires(Args... args) { restore_encrypted_backup_bytes(args...); };
// Compilation stops if an overload taking a bare target path in place of a vault appears.
static_assert(!RestoresWithoutAVault<std::string_view, std::span<const std::uint8_t>, fs::path>);
// Guards the assertion above: without a positive case, a misspelled function name would make the
// concept false for all arguments and the negative check would hold for the wrong reason.
static_assert(RestoresWithoutAVault<ChatVault&, std::string_view, std::span<const std::uint8_t>>);

TEST_F(Backup, RoundTripIntoAFreshProfileDirectory) {
  const std::vector<std::uint8_t> backup = export_bytes();
  const fs::path target = dir_ / "other" / "machine" / "vault-ann.db";  // directories do not exist yet

  ChatVault restored = restore_into(target, kBackupPassphrase, backup);
  EXPECT_EQ(mode_of(target), 0600u);
  // The staged copy is named after the vault file with ".restoring" appended, and a finished
  // restore must have moved or removed it.
  EXPECT_FALSE(fs::exists(dir_ / "other" / "machine" / "vault-ann.db.restoring"));
  expect_source_content(restored);

  // The first check went through the connection that the restore itself set up. Reopening consumes
  // that object and reads the file afresh, so the content must really be on disk.
  ChatVault reopened = testing::reopen_vault(std::move(restored));
  expect_source_content(reopened);
}

TEST_F(Backup, ExportLeavesNoSnapshotBehind) {
  // A failed export would also leave no snapshot, so the listing below means something only after
  // a successful one.
  ASSERT_FALSE(export_bytes().empty());
  for (const auto& entry : fs::directory_iterator(dir_ / "source")) {
    // With a start position of 0, rfind can match at the beginning of the name alone, so this is a
    // prefix test and npos means the name does not start that way.
    EXPECT_EQ(entry.path().filename().string().rfind(".backup-snap-", 0), std::string::npos) << entry.path();
  }
}

TEST_F(Backup, FileLayout) {
  const std::vector<std::uint8_t> backup = export_bytes();
  const EncryptedBackupEnvelope e = read_envelope(backup);
  EXPECT_EQ(e.created_at_ms, kNowMs);
  EXPECT_EQ(e.kdf.mem_kib, 8u);  // the vault's passphrase cost
  std::string salt;
  // The salt is printed one number to a line with six spaces before it, and a comma follows all
  // but the last.
  for (std::size_t i = 0; i < e.kdf.salt.size(); ++i) {
    salt += fmt::format("      {}{}\n", e.kdf.salt[i], i + 1 < e.kdf.salt.size() ? "," : "");
  }
  // Pins the exact text: member order, two-space indentation and no newline at the end. Most
  // values are taken from the parsed envelope, so this checks the form rather than the numbers;
  // the creation time comes from the clock's constant instead. Doubled braces are fmt's escape for
  // a single one.
  const std::string expected = fmt::format(
      "{{\n"
      "  \"magic\": \"QUORVANE_BACKUP_V1\",\n"
      "  \"created_at_ms\": {},\n"
      "  \"kdf\": {{\n"
      "    \"salt\": [\n"
      "{}"
      "    ],\n"
      "    \"mem_kib\": {},\n"
      "    \"iterations\": {},\n"
      "    \"parallelism\": {}\n"
      "  }},\n"
      "  \"db_size_bytes\": {},\n"
      "  \"db_sha256_hex\": \"{}\",\n"
      "  \"ciphertext_b64\": \"{}\"\n"
      "}}",
      kNowMs, salt, e.kdf.mem_kib, e.kdf.iterations, e.kdf.parallelism, e.db_size_bytes, e.db_sha256_hex,
      e.ciphertext_b64);
  EXPECT_EQ(text_of(backup), expected);
  // A SHA-256 digest has 32 bytes, which makes 64 hex digits.
  EXPECT_EQ(e.db_sha256_hex.size(), 64u);
}

TEST_F(Backup, ExportToAFileIsPrivate) {
  // Neither "exports" nor "new" exists yet, so the export has to create the parent directories
  // itself.
  const fs::path out = dir_ / "exports" / "new" / "ann.quorvault";
  auto written = export_encrypted_backup(source_, kBackupPassphrase, out);
  ASSERT_TRUE(written) << written.error();
  // The export returns the number of bytes it wrote, which must match what is on disk.
  EXPECT_EQ(*written, fs::file_size(out));
  EXPECT_EQ(mode_of(out), 0600u);

  // An existing, wider file is truncated and narrowed.
  const fs::path existing = dir_ / "existing.quorvault";
  ASSERT_TRUE(write_private_file(existing, std::string(100'000, 'x')));
  // These bits make 0744, so the 0600 expected below must come from the export and cannot be left
  // over from write_private_file. The size check likewise shows up old bytes that remain behind a
  // shorter backup.
  fs::permissions(existing, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  written = export_encrypted_backup(source_, kBackupPassphrase, existing);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, fs::file_size(existing));
  EXPECT_EQ(mode_of(existing), 0600u);
}

TEST_F(Backup, ExportToADirectoryIsRefusedAndCreatesNothing) {
  fs::create_directories(dir_ / "folder");
  // One destination is an existing directory; the other does not exist but names a directory by
  // its trailing slash. Both must give the same answer, and the second must not be created on the
  // way.
  for (const fs::path& destination : {dir_ / "folder", fs::path((dir_ / "new-folder").string() + "/")}) {
    SCOPED_TRACE(destination.string());
    auto written = export_encrypted_backup(source_, kBackupPassphrase, destination);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), "io error: Is a directory");
  }
  // An empty folder also rules out a temporary file left inside it by the refused export.
  EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
  EXPECT_FALSE(fs::exists(dir_ / "new-folder"));
  // A parent that is a file cannot hold the backup either.
  ASSERT_TRUE(write_private_file(dir_ / "plain", std::string_view("x")));
  auto under_file = export_encrypted_backup(source_, kBackupPassphrase, dir_ / "plain" / "ann.quorvault");
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().is<StoreError::Io>()) << under_file.error();
}

// A write that fails half-way (here the file size limit, as a full disk
// would) leaves the file that was there and no partial one beside it.
TEST_F(Backup, AnExportThatFailsHalfWayLeavesTheOldFile) {
  const std::vector<std::uint8_t> sample = export_bytes();
  const std::uint64_t snapshot_bytes = read_envelope(sample).db_size_bytes;
  // Base64 writes 3 bytes as 4 characters, so the backup file is larger than the snapshot it
  // holds: 90,000 bytes become at least 120,000. The assertion makes sure that the child's limit
  // of snapshot size plus 500 falls between the two sizes.
  ASSERT_GT(sample.size(), snapshot_bytes + 1000);
  const fs::path out_dir = dir_ / "exports";
  const fs::path existing = out_dir / "ann.quorvault";
  ASSERT_TRUE(write_private_file(existing, std::string_view("the previous backup")));
  // An open vault holds its file's lock; the child opens the file itself.
  { const ChatVault closed = std::move(source_); }

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The snapshot still fits; the backup file does not.
    const rlimit limit{snapshot_bytes + 500, snapshot_bytes + 500};
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG and returns to its caller
    // instead of ending the process. The limit is set in the child so that the parent can go on
    // writing files of any size.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      ::_exit(2);
    }
    auto vault = ChatVault::open(dir_ / "source" / "vault-ann.db", options());
    if (!vault || !vault->unlock(kVaultPassphrase)) {
      ::_exit(3);
    }
    // The expected outcome is a failed export, so exit code 0 stands for "refused with an I/O
    // error" and 1 for a success or an error of another kind.
    auto written = export_encrypted_backup(*vault, kBackupPassphrase, existing);
    ::_exit(!written && written.error().is<StoreError::Io>() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text_of(file_bytes(existing)), "the previous backup");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out_dir)) names.push_back(entry.path().filename().string());
  // Comparing the whole listing catches a partial file under any name, hidden ones included.
  EXPECT_EQ(names, std::vector<std::string>{"ann.quorvault"});
}

TEST_F(Backup, ExportPassphraseLength) {
  struct Case {
    const char* passphrase;
    bool accepted;
  };
  // Length is counted in characters after trimming. "  abcde  " has nine characters but five once
  // trimmed, and the three accented letters take six bytes in UTF-8 yet count as three, so both
  // are refused.
  const Case cases[] = {{"abcde", false}, {"abcdef", true}, {"  abcde  ", false}, {"\u00e9\u00e9\u00e9", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passphrase);
    auto bytes = export_encrypted_backup_bytes(source_, c.passphrase);
    if (c.accepted) {
      EXPECT_TRUE(bytes) << bytes.error();
      continue;
    }
    ASSERT_FALSE(bytes);
    // The pointer is null for an error of any other kind, so the assertion below must come before
    // the message is read.
    const auto* refused = bytes.error().get_if<StoreError::InvalidSpaceOperation>();
    ASSERT_NE(refused, nullptr) << bytes.error();
    EXPECT_EQ(refused->message, "Backup passphrase must be at least 6 characters");
  }
}

TEST_F(Backup, ExportNeedsTheUnlockedVault) {
  // Setting up the identity left the vault unlocked, so it has to be locked explicitly here.
  source_.lock();
  auto bytes = export_encrypted_backup_bytes(source_, kBackupPassphrase);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().is<StoreError::VaultLocked>());
}

TEST_F(Backup, RestoreDerivesFromTheTrimmedPassphrase) {
  auto backup = export_encrypted_backup_bytes(source_, "  secret1  ");
  ASSERT_TRUE(backup) << backup.error();
  for (const char* passphrase : {"secret1", "  secret1  ", "\tsecret1"}) {
    SCOPED_TRACE(passphrase);
    // All passes share one path. The vault from the pass before is destroyed at the end of its
    // loop body, which closes the file before it is opened again here.
    ChatVault restored = restore_into(dir_ / "restored" / "vault.db", passphrase, *backup);
    EXPECT_TRUE(restored.unlock(kVaultPassphrase));
  }
}

TEST_F(Backup, TwoExportsDifferButRestoreTheSameDatabase) {
  const std::vector<std::uint8_t> first = export_bytes();
  // The clock is manual, so without this step both envelopes would carry the same creation time.
  clock_.advance_ms(1);
  const std::vector<std::uint8_t> second = export_bytes();
  EXPECT_NE(first, second);
  EXPECT_NE(read_envelope(first).kdf.salt, read_envelope(second).kdf.salt);
  // Equal digests show that snapshots of an unchanged vault are the same byte for byte, so the two
  // files differ in their envelopes and encryption and not in the database.
  EXPECT_EQ(read_envelope(first).db_sha256_hex, read_envelope(second).db_sha256_hex);
  for (const auto* backup : {&first, &second}) {
    ChatVault restored = restore_into(dir_ / "restored" / "vault.db", kBackupPassphrase, *backup);
    expect_source_content(restored);
  }
}

TEST_F(Backup, AnAlteredSizeIsNotChecked) {
  std::string backup = text_of(export_bytes());
  const std::string size = fmt::format("\"db_size_bytes\": {}", read_envelope(bytes_of(backup)).db_size_bytes);
  // Only the number changes and the JSON stays valid. The restore still succeeds, so the size is
  // neither compared with the database nor bound to the ciphertext, in contrast to the digest,
  // whose change is refused in EveryRefusalLeavesTheVaultUntouched.
  backup.replace(backup.find(size), size.size(), "\"db_size_bytes\": 12");
  ChatVault restored = restore_into(dir_ / "r" / "vault.db", kBackupPassphrase, bytes_of(backup));
  EXPECT_TRUE(restored.unlock(kVaultPassphrase));
}

// A second vault, open and unlocked with unsaved-to-main data in its WAL, that restores replace.
class RestoreOverAnOpenVault : public Backup {
 protected:
  void SetUp() override {
    Backup::SetUp();
    ASSERT_TRUE(current_.initialize_identity("Cat", "cat passphrase", std::nullopt));
    testing::insert_message(current_, {.id = "own", .peer_id = "quor_own", .text = "mine"});
    ASSERT_TRUE(fs::exists(wal_path()));
    // The tests need rows waiting in the log; with an empty log, comparing its bytes before and
    // after a refusal would prove little.
    ASSERT_GT(fs::file_size(wal_path()), 0u);
  }

  // The initializer of current_ calls this while the fixture is still being built. It may
  // therefore use dir_, which the base class has already constructed, but nothing set up later.
  fs::path vault_path() const { return dir_ / "current" / "vault-cat.db"; }
  // SQLite appends its suffix to the whole file name, giving vault-cat.db-wal; replacing the
  // extension would name another file.
  fs::path wal_path() const { return fs::path(vault_path().string() + "-wal"); }

  // The current vault as it was: same files, still unlocked, its message readable.
  void expect_untouched(const std::vector<std::uint8_t>& main_before, const std::vector<std::uint8_t>& wal_before) {
    // Comparing both files byte for byte also rules out a checkpoint, which would move rows from
    // the log into the main file without changing what queries return.
    EXPECT_EQ(file_bytes(vault_path()), main_before);
    EXPECT_EQ(file_bytes(wal_path()), wal_before);
    EXPECT_TRUE(current_.is_unlocked());
    EXPECT_EQ(current_.profile_summary().value().display_name, "Cat");
    EXPECT_EQ(testing::count_rows(current_, "SELECT COUNT(*) FROM messages WHERE id = 'own'"), 1);
  }

  void expect_no_leftovers() {
    for (const auto& entry : fs::directory_iterator(vault_path().parent_path())) {
      const std::string name = entry.path().filename().string();
      // These are the main file and SQLite's own log and shared-memory files. Staged, set-aside or
      // snapshot files fail the check.
      EXPECT_TRUE(name == "vault-cat.db" || name == "vault-cat.db-wal" || name == "vault-cat.db-shm") << name;
    }
  }

  ChatVault current_ = open_vault(vault_path(), options());
};

TEST_F(RestoreOverAnOpenVault, TheVaultObjectOpensTheRestoredDatabase) {
  ASSERT_TRUE(restore_encrypted_backup_bytes(current_, kBackupPassphrase, export_bytes()));
  // A successful restore ends the unlocked state. The caller must unlock again with the restored
  // vault's passphrase, since the one that opened the replaced vault no longer works.
  EXPECT_FALSE(current_.is_unlocked());
  EXPECT_EQ(mode_of(vault_path()), 0600u);
  // The vault's own connection sees the restored database, not the one it had open before.
  EXPECT_EQ(testing::count_rows(current_, "SELECT COUNT(*) FROM messages WHERE id = 'own'"), 0);
  EXPECT_FALSE(current_.unlock("cat passphrase"));
  expect_source_content(current_);
  expect_no_leftovers();

  // And the file stands on its own.
  ChatVault reopened = testing::reopen_vault(std::move(current_));
  expect_source_content(reopened);
}

TEST_F(RestoreOverAnOpenVault, EveryRefusalLeavesTheVaultUntouched) {
  const std::string good = text_of(export_bytes());
  const EncryptedBackupEnvelope envelope = read_envelope(bytes_of(good));
  // The same digest value in other letters must still be refused, which pins that the digest's
  // exact text counts and not just the bytes it stands for.
  std::string upper_digest = envelope.db_sha256_hex;
  for (char& c : upper_digest) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Edits a fresh copy of the good backup, so changes do not pile up from case to case. The
  // searched text must occur: otherwise find gives npos and replace throws.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return bytes_of(text);
  };
  // The inner lambda copies the text because it outlives this call inside the case table.
  const auto expect_refusal = [](std::string text) {
    return [text](const StoreError& error) {
      const auto* refused = error.get_if<StoreError::InvalidSpaceOperation>();
      return refused != nullptr && refused->message == text;
    };
  };
  const auto is_authentication_failure = [](const StoreError& error) {
    const auto* crypto = error.get_if<StoreError::Crypto>();
    return crypto != nullptr && crypto->error.is<crypto::CryptoError::DecryptionFailed>();
  };
  // The argument serves only to deduce the error type, so that the table can write
  // is(StoreError::Serialization{}) without naming a template argument.
  const auto is = []<class V>(V) { return [](const StoreError& error) { return error.is<V>(); }; };

  struct Case {
    const char* name;
    std::vector<std::uint8_t> backup;
    std::string_view passphrase;
    std::function<bool(const StoreError&)> expected;
  };
  // Rows differ from the good backup in one respect, so the error tells which check answered. A
  // ciphertext cut to 40 Base64 characters, 30 bytes, is reported like a wrong passphrase, while a
  // changed digest or a stray "*" is reported as a failed decryption. The "not SQLite" row is
  // sealed correctly and so gets as far as the check of the decrypted bytes.
  const Case cases[] = {
      {"magic", replaced("QUORVANE_BACKUP_V1", "QUORVANE_BACKUP_V2"), kBackupPassphrase,
       expect_refusal("Unrecognized backup file format")},
      {"digest", replaced(envelope.db_sha256_hex, std::string(64, '0')), kBackupPassphrase, is_authentication_failure},
      {"upper-case digest", replaced(envelope.db_sha256_hex, upper_digest), kBackupPassphrase,
       is_authentication_failure},
      {"duplicate member", replaced("\"magic\":", "\"magic\": \"QUORVANE_BACKUP_V1\",\n  \"magic\":"),
       kBackupPassphrase, is(StoreError::Serialization{})},
      {"not JSON", bytes_of("not a backup"), kBackupPassphrase, is(StoreError::Serialization{})},
      {"trailing bytes", bytes_of(good + " x"), kBackupPassphrase, is(StoreError::Serialization{})},
      {"not SQLite", seal_as_backup(bytes_of("SQLite format 2 and then some more"), kBackupPassphrase),
       kBackupPassphrase, expect_refusal("Decrypted backup is not a valid SQLite vault")},
      {"bad Base64", replaced("\"ciphertext_b64\": \"", "\"ciphertext_b64\": \"*"), kBackupPassphrase,
       is_authentication_failure},
      {"cut ciphertext", replaced(envelope.ciphertext_b64, envelope.ciphertext_b64.substr(0, 40)), kBackupPassphrase,
       is(StoreError::InvalidPassphrase{})},
      {"wrong passphrase", bytes_of(good), "wrong passphrase", is(StoreError::InvalidPassphrase{})},
      {"blank passphrase", bytes_of(good), " \t ", is(StoreError::InvalidPassphrase{})},
      {"memory beyond the bound", replaced("\"mem_kib\": 8", "\"mem_kib\": 4194304"), kBackupPassphrase,
       [](const StoreError& error) {
         // The altered cost of 4194304 KiB is 4 GiB. It must be answered as a key derivation error
         // and not be mistaken for a wrong passphrase.
         const auto* crypto = error.get_if<StoreError::Crypto>();
         return crypto != nullptr && crypto->error.is<crypto::CryptoError::KeyDerivation>();
       }},
  };
  // Taken once, before the first case. Later cases are held to the same bytes, so damage done by
  // one refusal is not hidden by a fresh reading.
  const std::vector<std::uint8_t> main_before = file_bytes(vault_path());
  const std::vector<std::uint8_t> wal_before = file_bytes(wal_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto restored = restore_encrypted_backup_bytes(current_, c.passphrase, c.backup);
    ASSERT_FALSE(restored);
    EXPECT_TRUE(c.expected(restored.error())) << restored.error().debug_string();
    expect_untouched(main_before, wal_before);
    expect_no_leftovers();
  }
}

TEST_F(RestoreOverAnOpenVault, ASaltOfOtherThanSixteenBytesIsUnreadable) {
  std::string backup = text_of(export_bytes());
  const std::size_t salt = backup.find("\"salt\": [\n");
  const std::size_t first_item_end = backup.find(",\n", salt);
  // Removes the first number's line: from just after the newline that follows the bracket up to
  // and including the next comma and newline. "[\n 12,\n 7" becomes "[\n 7", so the JSON stays
  // valid and the salt is one item short.
  backup.erase(backup.find('\n', salt) + 1, first_item_end + 2 - (backup.find('\n', salt) + 1));
  auto restored = restore_encrypted_backup_bytes(current_, kBackupPassphrase, bytes_of(backup));
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().is<StoreError::Serialization>()) << restored.error();
}

// A database that is SQLite but not a vault the schema can be brought onto:
// the old vault must come back, working.
TEST_F(RestoreOverAnOpenVault, AReplacementThatDoesNotOpenPutsTheOldVaultBack) {
  const fs::path foreign = dir_ / "foreign.db";
  {
    // The surrounding block closes this connection before the file's bytes are read for sealing.
    auto db = sqlite::Database::open(foreign).value();
    // The table shares a name with the vault's own but has other columns, so applying the vault
    // schema hits an SQL error.
    testing::exec_raw(db, "CREATE TABLE messages (x INTEGER); INSERT INTO messages VALUES (1);");
  }
  // Sealing builds a proper envelope around arbitrary bytes, so the refusal has to come from
  // opening the database and not from the checks on the file.
  const std::vector<std::uint8_t> backup = seal_as_backup(file_bytes(foreign), kBackupPassphrase);

  auto restored = restore_encrypted_backup_bytes(current_, kBackupPassphrase, backup);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().is<StoreError::Sql>()) << restored.error();
  // As it was: still unlocked, its rows readable and writable.
  ASSERT_TRUE(current_.is_unlocked());
  EXPECT_EQ(current_.profile_summary().value().display_name, "Cat");
  EXPECT_EQ(testing::count_rows(current_, "SELECT COUNT(*) FROM messages WHERE id = 'own'"), 1);
  // Writing proves that the connection brought back is fully usable; reads alone could succeed on
  // one that cannot write.
  testing::insert_message(current_, {.id = "after", .peer_id = "quor_own", .text = "still usable"});
  EXPECT_EQ(query_text(current_.connection(), "PRAGMA integrity_check"), "ok");
  expect_no_leftovers();
}

// A backup that passes every check of the file but holds no usable vault
// (a sender's empty database, a vault never initialised, a damaged file)
// never takes the vault's place: the old vault is back, unlocked, and the
// answer says why.
TEST_F(RestoreOverAnOpenVault, AReplacementThatIsNoUsableVaultPutsTheOldVaultBack) {
  // The maker must close its database before it returns, because the file is read straight
  // afterwards.
  const auto database_bytes = [&](const std::string& name, const std::function<void(const fs::path&)>& make) {
    const fs::path file = dir_ / name;
    make(file);
    return file_bytes(file);
  };
  const std::vector<std::uint8_t> empty = database_bytes("empty.db", [](const fs::path& file) {
    auto db = sqlite::Database::open(file).value();
    // SQLite leaves a new file at zero bytes until something is written. Creating and dropping a
    // table yields a real database file with no tables in it.
    testing::exec_raw(db, "CREATE TABLE t (x INTEGER); DROP TABLE t;");
  });
  const std::vector<std::uint8_t> uninitialised =
      database_bytes("uninitialised.db", [&](const fs::path& file) { const ChatVault fresh = open_vault(file); });
  const SecretVector snapshot = open_encrypted_backup(kBackupPassphrase, export_bytes()).value();
  // Copied out into an ordinary vector because the bytes are altered below.
  std::vector<std::uint8_t> damaged(snapshot.begin(), snapshot.end());
  const std::size_t page = 4096;
  ASSERT_GT(damaged.size(), 4 * page);
  // Overwrites the last page except for its final 100 bytes, 3996 bytes in all. That includes the
  // page's header at its start, while the first page with the file header stays intact, so the
  // file still opens as SQLite. The size assertion above keeps the two pages well apart.
  std::fill(damaged.end() - static_cast<std::ptrdiff_t>(page), damaged.end() - 100, 0x5a);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> database;
    std::string_view reason;
  };
  const Case cases[] = {
      {"empty database", empty, "invalid workspace operation: Restored database holds no initialized vault"},
      {"never initialised", uninitialised,
       "invalid workspace operation: Restored database holds no initialized vault"},
      {"damaged", damaged, "invalid workspace operation: Restored database failed its integrity check: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto restored = restore_encrypted_backup_bytes(current_, kBackupPassphrase,
                                                   seal_as_backup(c.database, kBackupPassphrase));
    ASSERT_FALSE(restored);
    // A page too broken to read fails the check as an SQLite error instead.
    const std::string reason = restored.error().to_string();
    // A reason is compared as a prefix, since the integrity report's wording varies. The one that
    // ends in ": " belongs to the damaged case, and that case alone may answer with an SQL error
    // instead.
    EXPECT_TRUE(reason.starts_with(c.reason) || (c.reason.ends_with(": ") && restored.error().is<StoreError::Sql>()))
        << reason;
    // The same vault object goes through all the cases, so a rollback that left it half-usable
    // would also upset the next one.
    ASSERT_TRUE(current_.is_unlocked());
    EXPECT_EQ(current_.profile_summary().value().display_name, "Cat");
    EXPECT_EQ(testing::count_rows(current_, "SELECT COUNT(*) FROM messages WHERE id = 'own'"), 1);
    EXPECT_EQ(query_text(current_.connection(), "PRAGMA integrity_check"), "ok");
    expect_no_leftovers();
  }
  // The checks in the loop used the live connection. This one closes the vault and shows that the
  // file on disk also survived three rollbacks.
  ChatVault reopened = testing::reopen_vault(std::move(current_), options());
  ASSERT_TRUE(reopened.unlock("cat passphrase"));
  EXPECT_EQ(testing::count_rows(reopened, "SELECT COUNT(*) FROM messages WHERE id = 'own'"), 1);
}

// No export lands on the vault's own files, whatever the path says.
TEST_F(RestoreOverAnOpenVault, NoExportReplacesTheVaultsOwnFiles) {
  // The inode number identifies the file itself, so a replacement moved in under the same name
  // would be noticed at the end.
  struct stat before {};
  ASSERT_EQ(::stat(vault_path().c_str(), &before), 0);
  fs::create_directories(dir_ / "elsewhere");
  fs::create_symlink(vault_path(), dir_ / "elsewhere" / "link.quorvault");
  // A hard link shares the vault's inode but no part of its path, so comparing or resolving names
  // cannot reveal it.
  fs::create_hard_link(vault_path(), dir_ / "elsewhere" / "second-name.db");
  // The vault's files are reached by their plain names, through "..", by a symbolic link and by a
  // second hard link. The ".restoring" name is refused too, although no such file exists, because
  // a restore stages its database there.
  const fs::path destinations[] = {vault_path(),
                                   wal_path(),
                                   fs::path(vault_path().string() + "-shm"),
                                   dir_ / "current" / "vault-cat.db.restoring",
                                   dir_ / "elsewhere" / ".." / "current" / "vault-cat.db",
                                   dir_ / "elsewhere" / "link.quorvault",
                                   dir_ / "elsewhere" / "second-name.db"};
  for (const fs::path& destination : destinations) {
    SCOPED_TRACE(destination.string());
    auto written = export_encrypted_backup(current_, kBackupPassphrase, destination);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().to_string(), fmt::format("invalid workspace operation: {}", kOwnFileRefusal));
  }
  struct stat after {};
  ASSERT_EQ(::stat(vault_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Moving a finished export onto this path would have replaced the link with a regular file.
  EXPECT_TRUE(fs::is_symlink(dir_ / "elsewhere" / "link.quorvault"));
  EXPECT_FALSE(fs::exists(dir_ / "current" / "vault-cat.db.restoring"));
  EXPECT_EQ(testing::count_rows(current_, "SELECT COUNT(*) FROM messages WHERE id = 'own'"), 1);
  // Beside them is fine.
  EXPECT_TRUE(export_encrypted_backup(current_, kBackupPassphrase, dir_ / "current" / "cat.quorvault"));
}

TEST_F(Backup, ARestoreReadsOnlyARegularFile) {
  const fs::path small = dir_ / "small.quorvault";
  ASSERT_TRUE(write_private_file(small, export_bytes()));
  auto read = read_backup_file(small);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, file_bytes(small));

  // A pipe with no writer would block a plain open; a device never ends.
  const fs::path pipe = dir_ / "pipe.quorvault";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string refusal = "invalid workspace operation: Not a backup file: choose a regular file";
  // The directory stands for sources that can be opened but are no file; all three must give the
  // same answer.
  for (const fs::path& source : {pipe, fs::path("/dev/zero"), dir_.path()}) {
    SCOPED_TRACE(source.string());
    auto refused = read_backup_file(source);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), refusal);
  }
  // A missing file keeps its own I/O error, so a mistyped path is told apart from a wrong kind of
  // file.
  auto missing = read_backup_file(dir_ / "missing.quorvault");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "io error: No such file or directory");
}

// Bytes this process has read through read(2) so far.
std::uint64_t bytes_read_by_process() {
  // On Linux, rchar counts the bytes passed to read calls, cached or not. Skipping the 7
  // characters of "rchar: " leaves the number, and stoull stops at the newline after it. If the
  // counter cannot be read the result is 0 both before and after, and the refusal text is then the
  // part that decides.
  const auto io = read_file_bytes("/proc/self/io");
  const std::string text = io ? text_of(*io) : std::string();
  const std::size_t at = text.find("rchar: ");
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + 7));
}

// A video picked by mistake (here 256 MiB of zeros, sparse on disk) is
// refused from its first bytes, as the reader would refuse the whole file:
// the rest is never read, nor room made for it.
TEST_F(Backup, AFileThatCannotBeginABackupIsRefusedFromItsHead) {
  const fs::path zeros = dir_ / "holiday.mp4";
  {
    const int fd = ::open(zeros.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Extending an empty file leaves a hole that reads as zeros, so the test needs next to no disk
    // space.
    ASSERT_EQ(::ftruncate(fd, 256LL * 1024 * 1024), 0);
    ::close(fd);
  }
  const fs::path text = dir_ / "notes.txt";
  std::string lines;
  // 200,000 bytes exceed the 128 KiB allowed below, so reading this file whole would break the
  // bound as well.
  while (lines.size() < 200'000) {
    lines += "{\"magic\": \"QUORVANE_BACKUP_V1\" and not JSON after all\n";
  }
  ASSERT_TRUE(write_private_file(text, lines));
  // The columns can be counted from the text: the opening brace, the key and its colon take 9
  // characters, a space makes 10, the quoted magic 30 and another space 31, so the "a" of "and" is
  // at column 32. The file of zeros fails on its very first byte.
  const struct {
    fs::path file;
    std::string refusal;
  } cases[] = {
      {zeros, "serialization error: expected value at line 1 column 1"},
      {text, "serialization error: expected `,` or `}` at line 1 column 32"},
  };
  for (const auto& [file, refusal] : cases) {
    SCOPED_TRACE(file.string());
    const std::uint64_t before = bytes_read_by_process();
    auto refused = read_backup_file(file);
    const std::uint64_t read = bytes_read_by_process() - before;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), refusal);
    // The head is 64 KiB; the rest of the allowance leaves room for what reading the counter
    // itself adds.
    EXPECT_LE(read, 128u * 1024) << "bytes read before the refusal";
  }
}

// However the first 64 KiB end inside a real backup's envelope, its head
// is taken, and the file is read whole.
TEST_F(Backup, EveryHeadOfARealBackupIsTaken) {
  const std::vector<std::uint8_t> backup = export_bytes();
  // A smaller backup would fit into the head entirely, and no cut would fall inside it.
  ASSERT_GT(backup.size(), 64u * 1024);
  const std::string envelope = text_of(backup);
  const std::size_t ciphertext_at = envelope.find("\"ciphertext_b64\"");
  ASSERT_NE(ciphertext_at, std::string::npos);
  const fs::path file = dir_ / "padded.quorvault";
  // Blanks before the envelope move the end of the head to each byte of it.
  for (std::size_t cut = 1; cut <= ciphertext_at + 24; ++cut) {
    // The padding is 64 KiB less the cut, so the head holds exactly that many bytes of the
    // envelope: one byte, the opening brace, on the first pass. The last cut is 24 bytes past the
    // start of the final member's key; the key, colon, space and opening quote take 19, so it ends
    // 5 characters into the Base64 text.
    const std::string padded = std::string(64 * 1024 - cut, '\n') + envelope;
    ASSERT_TRUE(write_private_file(file, padded));
    auto read = read_backup_file(file);
    ASSERT_TRUE(read) << "head ending after " << cut << " bytes of the envelope: " << read.error();
    ASSERT_EQ(read->size(), padded.size());
  }
  // The last padded file must also decrypt, which shows that the leading newlines pass as JSON
  // whitespace all the way through.
  auto database = open_encrypted_backup(kBackupPassphrase, read_backup_file(file).value());
  EXPECT_TRUE(database) << database.error();
}

// An export killed while SQLite writes its snapshot (here by the file size
// limit) leaves a copy of the whole vault: owner-only from its first byte,
// and gone at the next start.
TEST_F(Backup, AnExportKilledMidSnapshotLeavesOnlyAPrivateCopyThatTheNextStartSweeps) {
  const fs::path vault_path = dir_ / "source" / "vault-ann.db";
  { const ChatVault closed = std::move(source_); }
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::umask(022);
    // Opened and unlocked before the size limit is set, so that the limit takes effect during the
    // export.
    auto vault = ChatVault::open(vault_path, options());
    if (!vault || !vault->unlock(kVaultPassphrase)) {
      ::_exit(3);
    }
    // SIGXFSZ dumps core by default; a core size of zero avoids that file.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // 8192 bytes is enough for the snapshot to be started but not finished. The signal keeps its
    // default action here, so the write past the limit ends the process and leaves no chance to
    // clean up.
    const rlimit limit{8192, 8192};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      ::_exit(2);
    }
    // The child should die inside this call. If it returns, the normal exit that follows fails the
    // parent's WIFSIGNALED check.
    static_cast<void>(export_encrypted_backup_bytes(*vault, kBackupPassphrase));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

  std::vector<fs::path> leftovers;
  for (const auto& entry : fs::directory_iterator(vault_path.parent_path())) {
    if (entry.path().filename().string().starts_with(".backup-snap-")) {
      leftovers.push_back(entry.path());
    }
  }
  // Without a leftover, the mode and removal checks below would loop over nothing and pass.
  ASSERT_FALSE(leftovers.empty());
  for (const fs::path& file : leftovers) {
    // The child set its umask to 022, under which a file created with mode 0666 would end up as
    // 0644. Finding 0600 shows that the narrow mode was asked for.
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
  // A snapshot that a running export holds stays.
  const fs::path running = vault_path.parent_path() / ".backup-snap-0123456789abcdef0123456789abcdef.db";
  ASSERT_TRUE(write_private_file(running, std::string_view("")));
  const int held = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock lock belongs to the open file description and not to the process, so it also stands
  // against another open of the same file made by the sweep in this process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  sweep_vault_leftovers(vault_path);
  for (const fs::path& file : leftovers) {
    EXPECT_FALSE(fs::exists(file)) << file;
  }
  EXPECT_TRUE(fs::exists(running));
  ::close(held);
  ChatVault reopened = open_vault(vault_path, options());
  EXPECT_TRUE(reopened.unlock(kVaultPassphrase));
}

// A restore killed at any step, then the next start: the swap is settled as
// its own rules say (not committed: the old vault; committed: the new one),
// and no copy of either vault is left beside it.
TEST_F(Backup, TheNextStartSettlesARestoreKilledAtAnyStep) {
  const std::vector<std::uint8_t> backup = export_bytes();
  const std::string source_peer = source_.profile_summary().value().peer_id;
  std::vector<std::string> found_peers;
  int steps_in_all = 0;
  for (int kill_after = 0;; ++kill_after) {
    SCOPED_TRACE(fmt::format("killed after step {}", kill_after));
    // A directory of its own for each pass, because the child creates a new vault there and
    // nothing from an earlier kill may interfere.
    const fs::path vault_path = dir_ / fmt::format("settled-{}", kill_after) / "vault-cat.db";
    const bool killed = restore_in_child_killed_after(vault_path, backup, kill_after);

    // Runs before the vault is opened, as at a start: settling an interrupted swap decides which
    // database the path holds.
    sweep_vault_leftovers(vault_path);
    for (const auto& entry : fs::directory_iterator(vault_path.parent_path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "vault-cat.db" || name == "vault-cat.db-wal" || name == "vault-cat.db-shm") << name;
    }
    ChatVault after = open_vault(vault_path, options());
    EXPECT_EQ(query_text(after.connection(), "PRAGMA integrity_check"), "ok");
    // The peer id can be read while the vault is locked, so the test learns which vault survived
    // before it chooses the passphrase.
    found_peers.push_back(after.status().value().peer_id.value_or(""));
    if (found_peers.back() == source_peer) {
      expect_source_content(after);
    } else {
      ASSERT_TRUE(after.unlock("cat passphrase"));
      EXPECT_EQ(after.get_meta("mark").value(), "old");
    }
    if (!killed) {
      // The first pass without a kill gives the number of steps. With six steps, passes 0 to 5 are
      // killed and pass 6 finishes, leaving seven entries in found_peers.
      steps_in_all = kill_after;
      break;
    }
  }
  ASSERT_GE(steps_in_all, 4);
  // Only a swap that reached its commit (the last step) keeps the restored vault.
  for (int step = 0; step < steps_in_all; ++step) {
    SCOPED_TRACE(step);
    // With six steps, entries 0 to 4 must be the old vault and entry 5, killed after the commit,
    // the restored one.
    EXPECT_EQ(found_peers[static_cast<std::size_t>(step)] == source_peer, step == steps_in_all - 1);
  }
  EXPECT_EQ(found_peers.back(), source_peer);
}

// A restore killed at any step on disk leaves a vault file that SQLite finds
// whole and that opens: the old vault (with what its log held) or the
// restored one, never a mix; the next restore clears what was left.
TEST_F(Backup, ARestoreKilledAtEveryStepLeavesAWholeVault) {
  const std::vector<std::uint8_t> backup = export_bytes();
  const std::string source_peer = source_.profile_summary().value().peer_id;
  for (int kill_after = 0;; ++kill_after) {
    SCOPED_TRACE(fmt::format("killed after step {}", kill_after));
    const fs::path vault_path = dir_ / fmt::format("target-{}", kill_after) / "vault-cat.db";
    const bool killed = restore_in_child_killed_after(vault_path, backup, kill_after);

    {
      // No sweep comes first in this test: the file is judged by plain SQLite exactly as the kill
      // left it. The block closes this connection before the vault is opened.
      auto raw = testing::raw_connection(vault_path);
      EXPECT_EQ(query_text(raw, "PRAGMA integrity_check"), "ok");
    }
    ChatVault after = open_vault(vault_path, options());
    const VaultStatus found = after.status().value();
    ASSERT_TRUE(found.peer_id.has_value());
    if (*found.peer_id == source_peer) {
      expect_source_content(after);
    } else {
      ASSERT_TRUE(after.unlock("cat passphrase"));
      // Finding the row shows that the old main file was still paired with its own log.
      EXPECT_EQ(after.get_meta("mark").value(), "old");
    }
    // Whatever was left aside is cleared by the next restore, which succeeds.
    ASSERT_TRUE(restore_encrypted_backup_bytes(after, kBackupPassphrase, backup));
    expect_source_content(after);
    for (const auto& entry : fs::directory_iterator(vault_path.parent_path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.starts_with("vault-cat.db") && !name.ends_with(".replaced") && !name.ends_with(".restoring"))
          << name;
    }
    if (!killed) {
      EXPECT_EQ(*found.peer_id, source_peer);
      EXPECT_GE(kill_after, 4);  // staging, close, the swap's steps, open, commit
      break;
    }
  }
}

TEST(VaultFileSwap, RollsBackUnlessCommitted) {
  TempDir dir;
  const fs::path vault = dir / "vault.db";
  ASSERT_TRUE(write_private_file(vault, std::string_view("old main")));
  ASSERT_TRUE(write_private_file(fs::path(vault.string() + "-wal"), std::string_view("old wal")));
  ASSERT_TRUE(write_private_file(dir / "new.db", std::string_view("new main")));
  {
    // The swap object holds the rollback: leaving the block without a commit destroys it and puts
    // the old files back.
    auto swap = VaultFileSwap::begin(vault, dir / "new.db");
    ASSERT_TRUE(swap) << swap.error();
    EXPECT_EQ(text_of(file_bytes(vault)), "new main");
    // The old log has to go with the old main file, since SQLite takes a log beside a database as
    // that database's own.
    EXPECT_FALSE(fs::exists(vault.string() + "-wal"));
    // SQLite grew side files for the new database meanwhile.
    ASSERT_TRUE(write_private_file(fs::path(vault.string() + "-shm"), std::string_view("new shm")));
  }
  EXPECT_EQ(text_of(file_bytes(vault)), "old main");
  EXPECT_EQ(text_of(file_bytes(fs::path(vault.string() + "-wal"))), "old wal");
  // Side files that grew beside the replacement must go in the rollback, or they would end up next
  // to the old main file.
  EXPECT_FALSE(fs::exists(vault.string() + "-shm"));
  EXPECT_FALSE(fs::exists(set_aside_path(vault)));

  // A replacement that cannot be moved in changes nothing.
  auto missing = VaultFileSwap::begin(vault, dir / "missing.db");
  // By now the old files may already have been set aside, so a failed begin has to undo its own
  // moves before it returns.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<StoreError::Io>());
  EXPECT_EQ(text_of(file_bytes(vault)), "old main");
  EXPECT_EQ(text_of(file_bytes(fs::path(vault.string() + "-wal"))), "old wal");
}

// A crash at any point of a swap leaves a vault file in place, the old one
// or the new one whole, and never the new file beside the old side files; a
// later swap (which clears what an interrupted one left) keeps it.
TEST(VaultFileSwap, AVaultFileSurvivesAKillAtEveryStep) {
  for (int kill_after = 0;; ++kill_after) {
    SCOPED_TRACE(fmt::format("killed after step {}", kill_after));
    TempDir dir;
    const fs::path vault = dir / "vault.db";
    const fs::path shm = fs::path(vault.string() + "-shm");
    ASSERT_TRUE(write_private_file(vault, std::string_view("old main")));
    ASSERT_TRUE(write_private_file(fs::path(vault.string() + "-wal"), std::string_view("")));
    ASSERT_TRUE(write_private_file(shm, std::string_view("old shm")));
    ASSERT_TRUE(write_private_file(dir / "new.db", std::string_view("new main")));

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      int steps = 0;
      auto swap = VaultFileSwap::begin(vault, dir / "new.db", [&] {
        if (steps++ == kill_after) {
          ::raise(SIGKILL);
        }
      });
      // Exit code 0 means that begin succeeded and the commit ran, which is what the parent
      // requires when no kill took place.
      if (swap) {
        swap->commit();
      }
      ::_exit(swap ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool killed = WIFSIGNALED(status);
    if (!killed) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::string main_after = text_of(file_bytes(vault));
    // A missing vault file reads as empty text and matches neither value, so this also proves that
    // a file is in place.
    ASSERT_TRUE(main_after == "old main" || main_after == "new main") << main_after;
    if (main_after == "new main") {
      // A missing side file passes, since it reads as empty; what must not happen is the old one
      // lying beside the new main file.
      EXPECT_NE(text_of(file_bytes(shm)), "old shm");
    }
    {
      // The next swap clears the leftovers and gives up; the vault stays.
      auto next = VaultFileSwap::begin(vault, dir / "missing.db");
      EXPECT_FALSE(next);
    }
    EXPECT_EQ(text_of(file_bytes(vault)), main_after);
    if (!killed) {
      // A swap that ran to its end was committed, so only the replacement is right here, and the
      // loop has covered all the steps.
      EXPECT_EQ(main_after, "new main");
      break;
    }
  }
}

}  // namespace
}  // namespace quorvane::store
