// The backup and device-transfer commands through the dispatcher, with real
// vault files and transfers between two profiles over 127.0.0.1.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "app/app_testkit.hpp"
#include "app/commands/backup_commands.hpp"
#include "app/embedded_relay.hpp"
#include "app/peers_testkit.hpp"
#include "common/hex.hpp"
#include "crypto/kdf.hpp"
#include "net/cut_short_server_testkit.hpp"
#include "store/message_history.hpp"
#include "store/backup.hpp"
#include "store/backup_testkit.hpp"
#include "store/moved_vault.hpp"
#include "store/private_file.hpp"
#include "store/sql_steps.hpp"
#include "store/test_messages.hpp"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// This has 17 characters, well over the minimum of six that ExportDestinations tests with "12345".
constexpr std::string_view kBackupPassphrase = "backup passphrase";
// Seeded messages go into the conversation with this peer, and texts() reads that same
// conversation, so create() and texts() have to use the same id or every history check would see
// an empty list.
const std::string kPeer = "quor_0123456789abcdef01234567";

// The mask drops the file type bits that stat puts in st_mode, so a regular file with mode 0100600
// compares equal to 0600. The path is followed through symlinks. If stat fails, the expectation
// records it and the zeroed struct gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777u;
}

// A file that can't be read comes back as an empty string, the same as an empty file, and records
// no failure of its own.
std::string file_text(const fs::path& path) {
  auto bytes = store::read_file_bytes(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// One profile in a directory of its own, with the transfer kept on loopback.
class Profile {
 public:
  // The bodies must be installed into the settings before start_app takes them. Port 0 lets the
  // system pick a free port, so several profiles can offer transfers at once. Tests that wait for
  // an offer to end by itself pass a short after_download; the default of 5 s leaves the server up
  // long enough for a later receiver to be told the transfer is used up.
  explicit Profile(std::string name, std::chrono::milliseconds after_download = 5s) : name_(std::move(name)) {
    net::TransferSettings transfer;
    transfer.after_download = after_download;
    transfer.max_wrong_pairing_codes = 3;
    ApplicationSettings settings;
    commands::install_backup_commands(settings.bodies,
                                      {.transfer_bind_address = "127.0.0.1:0",
                                       .transfer_advertised_host = "127.0.0.1",
                                       .transfer = transfer,
                                       .fetch = {}});
    app_ = testing::start_app(dir_.path(), std::move(settings), emitter_, name_);
  }

  // The payloads of the page events of that name so far.
  std::vector<Json> events_named(std::string_view name) const {
    // Payloads stay in the order they were emitted, which ThePageHearsWhenAnOfferEnds relies on
    // when it compares the whole list. An event that has not arrived yet is simply missing, so
    // callers poll.
    std::vector<Json> out;
    for (const auto& [event, payload] : emitter_->events()) {
      if (event == name) out.push_back(Json::parse(payload));
    }
    return out;
  }

  AppState& state() { return app_->state(); }
  boost::asio::any_io_executor executor() { return app_->executor(); }
  const fs::path& dir() const { return dir_.path(); }

  // Returns the raw answer, for callers that only need success or the exact text, such as "null".
  // The bound is how long to wait for the answer; the test with 80 MiB of photos raises it.
  CommandAnswer run(std::string_view command, const Json& payload = Json::object(),
                    std::chrono::milliseconds bound = testing::kAnswerBound) {
    return testing::answer_of(*app_, command, payload.dump(), bound);
  }
  Json value(std::string_view command, const Json& payload = Json::object(),
             std::chrono::milliseconds bound = testing::kAnswerBound) {
    return testing::success_value(command, run(command, payload, bound));
  }
  std::string error(std::string_view command, const Json& payload = Json::object(),
                    std::chrono::milliseconds bound = testing::kAnswerBound) {
    return testing::failure_text(command, run(command, payload, bound));
  }

  // A profile with an identity and messages of its own.
  void create(std::optional<std::string_view> passphrase, std::vector<std::string> texts) {
    // The vault lock is held to the end, so the identity, the settings and the messages go in
    // without a command in between. An ASSERT here leaves only this function, not the test that
    // called it, and works only because the function returns void.
    auto vault = state().vault->lock();
    ASSERT_TRUE(vault);
    ASSERT_TRUE((*vault)->initialize_identity(name_, passphrase, std::nullopt));
    // No relay and no LAN: a vault that unlocks itself after a restore starts no network activity.
    store::SettingsUpdate quiet;
    quiet.transport_mode = store::TransportMode::ServerOnly;
    quiet.lan_enabled = false;
    ASSERT_TRUE((*vault)->update_settings(quiet));
    // Ids and times come from the position: ann with {"first", "second"} stores ann-0 at 1000 ms
    // and ann-1 at 1001 ms. The rising times give the messages a definite order, since tests
    // compare texts() with the list in sequence.
    for (std::size_t i = 0; i < texts.size(); ++i) {
      store::testing::insert_message(**vault, {.id = fmt::format("{}-{}", name_, i),
                                               .peer_id = kPeer,
                                               .text = texts[i],
                                               .sent_at_ms = static_cast<std::int64_t>(1000 + i)});
    }
  }
  // Pass nullopt for a vault that has no passphrase. Such a vault still needs this call after a
  // device transfer, which leaves it locked.
  void unlock(std::optional<std::string_view> passphrase) {
    auto vault = state().vault->lock();
    ASSERT_TRUE(vault);
    ASSERT_TRUE((*vault)->unlock(passphrase));
  }
  // The texts of the conversation, read (and decrypted) through the vault.
  std::vector<std::string> texts() {
    // The vault must be unlocked. At most 100 messages are asked for, far above what a test here
    // stores. A failed read is recorded and gives an empty list.
    auto vault = state().vault->lock();
    EXPECT_TRUE(vault);
    auto messages = store::list_messages(**vault, kPeer, 100);
    EXPECT_TRUE(messages) << messages.error();
    std::vector<std::string> out;
    for (const auto& message : messages.value_or(std::vector<store::StoredMessage>{})) out.push_back(message.text);
    return out;
  }
  // Gives an empty string when the vault has no identity yet or its lock can't be taken, so take
  // the value after create().
  std::string peer_id() {
    auto vault = state().vault->lock();
    return vault ? (*vault)->status().value().peer_id.value_or("") : "";
  }
  // Stands for running transports: stopping them shows as "disconnected".
  void mark_transports_running() {
    *state().relay_status->lock().value() = RelayStatus{.state = "connected", .error = std::nullopt};
  }
  // After mark_transports_running() this is only a label with no connection behind it, and a
  // change to "disconnected" shows that a command stopped the transports. In the test with an
  // embedded relay it reports a real connection.
  std::string relay_state() { return state().relay_status->lock().value()->state; }
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (const auto& entry : *state().log_history->lock().value()) out.push_back(entry.message);
    return out;
  }

  // Still the profile it was: unlocked, its messages readable, a new one stored.
  void expect_usable_as(std::vector<std::string> texts) {
    // Each lock taken inside an expression is released at the end of its statement, before texts()
    // takes the lock again. The last step stores an extra message under a fixed id, so call this
    // once per profile and after any check of the exact history or file bytes.
    EXPECT_TRUE(state().vault->lock().value()->is_unlocked());
    EXPECT_EQ(this->texts(), texts);
    auto vault = state().vault->lock();
    ASSERT_TRUE(vault);
    store::testing::insert_message(**vault, {.id = name_ + "-later", .peer_id = kPeer, .text = "later"});
  }

 private:
  std::string name_;
  std::shared_ptr<testing::RecordingEmitter> emitter_ = std::make_shared<testing::RecordingEmitter>();
  testing::TempDir dir_;
  // Declared last so that it is destroyed first: the application is gone before the directory
  // holding its vault is removed, and before this profile lets go of the emitter.
  std::unique_ptr<RunningApplication> app_;
};

// The order of the members matters: Json keeps insertion order, and two such objects are equal
// only when their members come in the same sequence.
Json status_json(bool initialized, bool unlocked, bool protected_, const std::string& peer_id,
                 const std::string& name) {
  return Json{{"initialized", initialized},
              {"unlocked", unlocked},
              {"passphrase_protected", protected_},
              {"peer_id", peer_id},
              {"display_name", name}};
}

TEST(BackupCommands, ExportThenRestoreIntoAFreshProfile) {
  struct Case {
    const char* what;
    std::optional<std::string_view> vault_passphrase;
  };
  // The same round trip is made for a vault locked by a passphrase and for one without. They
  // differ at the end: the first comes back locked, the second unlocks itself.
  for (const Case& c : {Case{"passphrase", "ann passphrase"}, Case{"device key", std::nullopt}}) {
    SCOPED_TRACE(c.what);
    Profile ann("ann");
    ann.create(c.vault_passphrase, {"first", "second"});
    const fs::path file = ann.dir() / "exports" / "ann.quorvault";
    // The padding around the path must be trimmed by the command, because the size below is read
    // from the path without it. The "exports" folder does not exist yet, so the export also has to
    // create it.
    const Json written = ann.value("export_encrypted_backup", {{"backupPassphrase", kBackupPassphrase},
                                                               {"destPath", "  " + file.string() + "\n"}});
    EXPECT_EQ(written.get<std::uint64_t>(), fs::file_size(file));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(ann.logged().back(),
              fmt::format("Exported Argon2id encrypted vault backup ({} bytes)", fs::file_size(file)));

    Profile fresh("fresh");
    const Json status = fresh.value("restore_encrypted_backup",
                                    {{"backupPassphrase", kBackupPassphrase}, {"srcPath", " " + file.string()}});
    // With "ann passphrase" the expected status is unlocked false and protected true, and the test
    // unlocks by hand before reading. With no passphrase it is unlocked true and protected false,
    // and the messages are readable at once.
    const bool protected_ = c.vault_passphrase.has_value();
    EXPECT_EQ(status, status_json(true, !protected_, protected_, ann.peer_id(), "ann"));
    EXPECT_EQ(fresh.logged().back(), "Restored encrypted vault from .quorvault backup");
    if (protected_) {
      fresh.unlock(c.vault_passphrase);
    }
    EXPECT_EQ(fresh.texts(), (std::vector<std::string>{"first", "second"}));
  }
}

// Twenty 4 MiB photos make a vault well over what a transfer carries: its
// backup file holds it whole and restores whole in another profile, and a
// transfer of it is refused before any offer, pointing to a backup file.
TEST(BackupCommands, AVaultOfAnySizeBacksUpWholeButIsTooLargeToMove) {
  Profile ann("ann");
  ann.create(std::nullopt, {"with photos"});
  // Reduces each photo to its id and a hash, so two vaults compare as twenty short strings and not
  // as 80 MiB of data. A failed query gives an empty list, which would match another empty list;
  // the check for 20 entries rules that out.
  const auto photos = [](Profile& profile) {
    auto vault = profile.state().vault->lock();
    EXPECT_TRUE(vault);
    return store::sql::query_rows(
               (*vault)->connection(),
               "SELECT attachment_id, data_ciphertext FROM attachments ORDER BY 1",
               [](store::RowReader& columns) {
                 return columns.text(0) + ":" + hex::encode(crypto::sha256(columns.blob(1)));
               })
        .value_or(std::vector<std::string>{});
  };
  {
    // The enclosing block gives the vault lock back before the export command runs, which needs
    // the vault as well.
    auto vault = ann.state().vault->lock();
    ASSERT_TRUE(vault);
    // Each blob is 4 * 1024 * 1024 = 4194304 random bytes, which compression could not shrink, so
    // the total is 83886080 bytes. The number is padded to two digits (att_00 to att_19) so that
    // ordering by text is also ordering by number.
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(store::sql::execute((*vault)->connection(),
                                      "INSERT INTO attachments (attachment_id, filename, mime_type, size_bytes, "
                                      "sha256_hex, data_ciphertext, created_at_ms) "
                                      "VALUES (?1, 'photo.jpg', 'image/jpeg', 4194304, '', randomblob(4194304), 1)",
                                      fmt::format("att_{:02}", i)));
    }
  }
  const fs::path file = ann.dir() / "ann.quorvault";
  // Sealing and opening 80 MiB is slow under a sanitizer on a busy machine.
  constexpr auto kBigVaultBound = 300s;
  const Json written = ann.value("export_encrypted_backup",
                                 {{"backupPassphrase", kBackupPassphrase}, {"destPath", file.string()}}, kBigVaultBound);
  // The photos alone are exactly 80 MiB, so a backup that holds them all has to be larger than
  // that.
  EXPECT_GT(written.get<std::uint64_t>(), 80u * 1024 * 1024);
  EXPECT_EQ(written.get<std::uint64_t>(), fs::file_size(file));

  Profile fresh("fresh");
  const Json status = fresh.value("restore_encrypted_backup",
                                  {{"backupPassphrase", kBackupPassphrase}, {"srcPath", file.string()}}, kBigVaultBound);
  EXPECT_EQ(status, status_json(true, true, false, ann.peer_id(), "ann"));
  const std::vector<std::string> restored = photos(fresh);
  EXPECT_EQ(restored.size(), 20u);
  EXPECT_EQ(restored, photos(ann));
  EXPECT_EQ(fresh.texts(), std::vector<std::string>{"with photos"});

  // The refusal must also leave no offer in the state, which the next check reads directly, since
  // a kept offer would mean that a server had been started.
  EXPECT_EQ(ann.error("start_device_transfer", Json::object(), kBigVaultBound), fmt::format("invalid workspace operation: {}", store::kVaultTooLargeToMove));
  EXPECT_FALSE(ann.state().device_transfer.lock().value()->has_value());
}

// Every refusal comes before anything stops: the vault stays unlocked and in
// use, and the transports keep running.
TEST(BackupCommands, RefusedBackupsLeaveTheVaultAsItWas) {
  Profile ann("ann");
  ann.create("ann passphrase", {"from ann"});
  const fs::path file = ann.dir() / "ann.quorvault";
  ASSERT_TRUE(ann.run("export_encrypted_backup", {{"backupPassphrase", kBackupPassphrase}, {"destPath", file}}));
  const std::string good = file_text(file);

  Profile bob("bob");
  bob.create("bob passphrase", {"from bob"});
  // Sets the state to "connected" so that a refusal which stopped the transports first would show
  // up as "disconnected" in the loop below.
  bob.mark_transports_running();
  const std::string bob_peer = bob.peer_id();
  const fs::path vault_file = bob.state().data_dir / "vault-bob.db";
  // These are the bytes of the main database file, compared again after each refusal. Nothing in
  // the loop may write to bob's vault, or the comparison would fail for the wrong reason.
  const std::string vault_before = file_text(vault_file);

  const auto written = [&](std::string name, std::string content) {
    const fs::path path = bob.dir() / name;
    EXPECT_TRUE(store::write_private_file(path, std::string_view(content)));
    return path;
  };
  std::string tampered = good;
  // The searched text is 19 characters long, so an offset of 40 lands 21 characters into the
  // base64 value. Swapping one base64 letter for another keeps the JSON and the encoding valid, so
  // the failure comes from opening the sealed data and reads as "invalid passphrase".
  const std::size_t inside = tampered.find("\"ciphertext_b64\": \"") + 40;
  tampered[inside] = tampered[inside] == 'A' ? 'B' : 'A';
  fs::create_directories(bob.dir() / "a folder");
  const std::string not_regular = "invalid workspace operation: Not a backup file: choose a regular file";
  struct Case {
    const char* what;
    fs::path source;
    std::string_view passphrase;
    std::string error;
  };
  // An empty error stands for a serialization error whose details are not compared; half a backup
  // file is no longer complete JSON. /dev/zero never ends, so the kind of file has to be checked
  // before its content is read, or the command would never finish.
  const Case cases[] = {
      {"wrong passphrase", file, "not the passphrase", "invalid passphrase"},
      {"truncated", written("truncated.quorvault", good.substr(0, good.size() / 2)), kBackupPassphrase, ""},
      {"tampered", written("tampered.quorvault", tampered), kBackupPassphrase, "invalid passphrase"},
      {"missing", bob.dir() / "missing.quorvault", kBackupPassphrase, "io error: No such file or directory"},
      {"a folder", bob.dir() / "a folder", kBackupPassphrase, not_regular},
      {"endless", "/dev/zero", kBackupPassphrase, not_regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string error =
        bob.error("restore_encrypted_backup", {{"backupPassphrase", c.passphrase}, {"srcPath", c.source}});
    if (c.error.empty()) {
      EXPECT_TRUE(error.starts_with("serialization error: ")) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // The checks run after every case, not once at the end, so the trace names the refusal that
    // changed something.
    EXPECT_EQ(bob.relay_state(), "connected");
    EXPECT_EQ(bob.peer_id(), bob_peer);
    EXPECT_EQ(file_text(vault_file), vault_before);
    EXPECT_TRUE(bob.state().vault->lock().value()->is_unlocked());
    EXPECT_EQ(bob.texts(), std::vector<std::string>{"from bob"});
  }
  // Kept out of the loop because it stores a message, which would change both the history and the
  // vault that each case compares.
  bob.expect_usable_as({"from bob"});
  EXPECT_NE(bob.logged().back(), "Restored encrypted vault from .quorvault backup");
}

TEST(BackupCommands, ExportDestinations) {
  Profile ann("ann");
  // Runs before create(), so there is no identity yet, and the export reports this as a locked
  // vault.
  EXPECT_EQ(
      ann.error("export_encrypted_backup", {{"backupPassphrase", kBackupPassphrase}, {"destPath", ann.dir() / "x"}}),
      "vault is locked; unlock with your passphrase first");
  ann.create(std::nullopt, {"one"});
  EXPECT_EQ(ann.error("export_encrypted_backup", {{"backupPassphrase", "12345"}, {"destPath", ann.dir() / "x"}}),
            "invalid workspace operation: Backup passphrase must be at least 6 characters");

  fs::create_directories(ann.dir() / "folder");
  ASSERT_TRUE(store::write_private_file(ann.dir() / "plain", std::string_view("x")));
  struct Case {
    fs::path destination;
    std::string error;
  };
  // The three cases are an existing folder, a path that runs through a regular file, and a blank
  // path that is empty once trimmed and so names no file.
  for (const Case& c : {Case{ann.dir() / "folder", "io error: Is a directory"},
                        Case{ann.dir() / "plain" / "ann.quorvault", "io error: Not a directory"},
                        Case{"   ", "io error: No such file or directory"}}) {
    SCOPED_TRACE(c.destination.string());
    EXPECT_EQ(
        ann.error("export_encrypted_backup", {{"backupPassphrase", kBackupPassphrase}, {"destPath", c.destination}}),
        c.error);
  }
  // An export that fails on a folder must not leave a temporary file inside it.
  EXPECT_TRUE(fs::is_empty(ann.dir() / "folder"));

  // Never over one of the program's own files, by name or through a link.
  const fs::path vault = ann.state().data_dir / "vault-ann.db";
  const std::string vault_before = file_text(vault);
  // The link has a harmless name and sits outside the data directory, so comparing names is not
  // enough: the destination has to be resolved to the file it leads to.
  fs::create_symlink(vault, ann.dir() / "link.quorvault");
  for (const fs::path& own : {vault, fs::path(vault.string() + "-wal"), ann.state().embedded_relay_db(),
                              ann.state().log_path, ann.dir() / "link.quorvault"}) {
    SCOPED_TRACE(own.string());
    EXPECT_EQ(ann.error("export_encrypted_backup", {{"backupPassphrase", kBackupPassphrase}, {"destPath", own}}),
              "invalid workspace operation: Destination is one of Quorvane's own files; choose another file");
  }
  EXPECT_EQ(file_text(vault), vault_before);
  // Replacing the destination by a rename would have turned the link into a regular file while
  // leaving the vault intact, so the unchanged vault bytes alone would not show it.
  EXPECT_TRUE(fs::is_symlink(ann.dir() / "link.quorvault"));
  ann.expect_usable_as({"one"});

  // An existing file is replaced whole, owner-only; nothing is left beside it.
  const fs::path existing = ann.dir() / "old" / "ann.quorvault";
  // The old file is opened up to mode 0744 first, so finding 0600 afterwards shows that the export
  // sets the mode itself and does not keep the old one.
  ASSERT_TRUE(store::write_private_file(existing, std::string(200'000, 'x')));
  fs::permissions(existing, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const Json written =
      ann.value("export_encrypted_backup", {{"backupPassphrase", kBackupPassphrase}, {"destPath", existing}});
  EXPECT_EQ(written.get<std::uint64_t>(), fs::file_size(existing));
  EXPECT_EQ(mode_of(existing), 0600u);
  // One entry in the folder means that only the backup is there, with no temporary file next to
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(existing.parent_path()), fs::directory_iterator()), 1);
}

// A hostile sender's transfer that opens with the code but holds no vault
// (here an empty database) is refused after the download, and the
// receiver's vault comes back as it was, unlocked and in use.
TEST(DeviceTransfer, ATransferHoldingNoVaultKeepsTheReceiversVault) {
  Profile bob("bob");
  bob.create("bob passphrase", {"bob's own"});
  const std::string bob_peer = bob.peer_id();
  const fs::path empty_file = bob.dir() / "empty.db";
  {
    // SQLite writes nothing to a new file until the first change, so a table is created and
    // dropped to get a real database file without tables. The block closes the database before its
    // bytes are read.
    auto db = sqlite::Database::open(empty_file).value();
    ASSERT_TRUE(db.exec("CREATE TABLE t (x INTEGER); DROP TABLE t;"));
  }
  auto empty = store::read_file_bytes(empty_file);
  ASSERT_TRUE(empty);
  const std::string code = net::generate_pairing_code();
  Profile sender("mallory");
  // Starts the server directly, since the command would only send the profile's own vault. The
  // content is sealed with the pairing code as its passphrase, so it opens properly and only the
  // check for an initialized vault can refuse it. The sender profile just lends its executor.
  auto offer = net::start_device_transfer_server_on(sender.executor(), "127.0.0.1:0", "127.0.0.1",
                                                    store::testing::seal_as_backup(*empty, code), code);
  ASSERT_TRUE(offer) << offer.error().to_string();

  EXPECT_EQ(bob.error("receive_device_transfer", {{"transferUriOrUrl", offer->offer().transfer_uri}}),
            "invalid workspace operation: Restored database holds no initialized vault");
  EXPECT_EQ(bob.peer_id(), bob_peer);
  bob.expect_usable_as({"bob's own"});
}

// What a crash left beside the vault (a snapshot of an export, a restore's
// staged or set-aside copies) is gone once the program has started.
TEST(BackupCommands, AStartSweepsWhatACrashLeft) {
  testing::TempDir dir;
  // Has to match the data directory the application uses under the test folder, and the "sweep" in
  // the file names has to match the profile name given to start_app, or the files would lie where
  // no sweep looks.
  const fs::path data = dir.path() / "Zinthoral" / "Quorvane";
  const fs::path leftovers[] = {data / ".backup-snap-00112233445566778899aabbccddeeff.db",
                                data / ".backup-snap-00112233445566778899aabbccddeeff.db-journal",
                                data / "vault-sweep.db.restoring", data / "vault-sweep.db-wal.replaced"};
  for (const fs::path& file : leftovers) {
    ASSERT_TRUE(store::write_private_file(file, std::string_view("a copy of the vault")));
  }
  const auto app = testing::start_app(dir.path(), {}, nullptr, "sweep");
  for (const fs::path& file : leftovers) {
    EXPECT_FALSE(fs::exists(file)) << file;
  }
  // The sweep must take only the copies: the vault's own name is the start of two of the leftover
  // names.
  EXPECT_TRUE(fs::exists(data / "vault-sweep.db"));
}

// The sender offers once; the receiver's wrong code is refused without any
// change on its side, the right one replaces its vault, and the offer is gone.
TEST(DeviceTransfer, MovesTheVaultBetweenTwoProfilesOnce) {
  Profile ann("ann");
  ann.create("ann passphrase", {"hello", "from the old laptop"});
  Profile bob("bob");
  bob.create("bob passphrase", {"bob's own"});
  bob.mark_transports_running();

  // Stopping with no offer running is a success, not an error.
  EXPECT_EQ(*ann.run("stop_device_transfer"), "null");
  const Json offer = ann.value("start_device_transfer");
  ASSERT_TRUE(offer.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, member] : offer.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"transfer_uri", "lan_url", "pairing_code", "expires_in_secs", "size_bytes"}));
  EXPECT_EQ(offer["expires_in_secs"], 180);
  EXPECT_TRUE(offer["lan_url"].get<std::string>().starts_with("http://127.0.0.1:"));
  // Eight groups of four characters and seven dashes make 8 * 4 + 7 = 39.
  EXPECT_EQ(offer["pairing_code"].get<std::string>().size(), 39u);
  EXPECT_EQ(ann.logged().back(), fmt::format("Started 1-shot encrypted LAN device transfer ({} bytes, TTL 180s)",
                                             offer["size_bytes"].get<std::uint64_t>()));

  // Has the same shape as a real code, so it reaches the sender and is refused there with 403. One
  // wrong try stays under the limit of three set in Profile, so the offer is still good for the
  // real receive.
  const std::string wrong_code = "0000-0000-0000-0000-0000-0000-0000-0000";
  EXPECT_EQ(bob.error("receive_device_transfer", {{"transferUriOrUrl", offer["lan_url"]}, {"pairingCode", wrong_code}}),
            "relay rejected request (403): invalid pairing code");
  EXPECT_EQ(bob.error("receive_device_transfer", {{"transferUriOrUrl", offer["lan_url"]}}),
            "invalid endpoint url: Pairing code is required");
  EXPECT_EQ(bob.relay_state(), "connected");
  EXPECT_EQ(bob.texts(), std::vector<std::string>{"bob's own"});

  const Json received = bob.value("receive_device_transfer", {{"transferUriOrUrl", offer["transfer_uri"]},
                                                              {"pairingCode", wrong_code}});  // the link's code wins
  // The vault brings its own passphrase along: bob now has ann's identity, locked, and it opens
  // with ann's passphrase and not with bob's.
  EXPECT_EQ(received, status_json(true, false, true, ann.peer_id(), "ann"));
  EXPECT_EQ(bob.relay_state(), "disconnected");
  EXPECT_EQ(bob.logged().back(), "Restored encrypted vault cleanly via 1-shot LAN device transfer");
  bob.unlock("ann passphrase");
  EXPECT_EQ(bob.texts(), (std::vector<std::string>{"hello", "from the old laptop"}));

  Profile carol("carol");
  // This must come while the sender's server is still up after the download. Once it has closed,
  // carol would get a connection error in place of the 410.
  EXPECT_EQ(carol.error("receive_device_transfer", {{"transferUriOrUrl", offer["transfer_uri"]}}),
            "relay rejected request (410): transfer already consumed");
  EXPECT_FALSE(carol.state().vault->lock().value()->status().value().initialized);

  // Stopping the offer closes its server.
  const auto port = static_cast<std::uint16_t>(
      std::stoi(offer["lan_url"].get<std::string>().substr(std::string("http://127.0.0.1:").size())));
  EXPECT_EQ(*ann.run("stop_device_transfer"), "null");
  // The port may close a little after the command has answered, so this polls for up to 5 s before
  // the final check.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (testing::accepts_connections(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(testing::accepts_connections(port));
}

// A new offer withdraws the one before it.
TEST(DeviceTransfer, ANewOfferReplacesTheOldOne) {
  Profile ann("ann");
  ann.create(std::nullopt, {"one"});
  const Json first = ann.value("start_device_transfer");
  const Json second = ann.value("start_device_transfer");
  EXPECT_NE(first["pairing_code"], second["pairing_code"]);
  Profile bob("bob");
  const std::string refused = bob.error("receive_device_transfer", {{"transferUriOrUrl", first["transfer_uri"]}});
  // Both refusals are right, depending on timing: the old server may already be closed, or may
  // still answer that its transfer is gone.
  EXPECT_TRUE(refused.starts_with("http error: ") || refused.starts_with("relay rejected request (410)")) << refused;
  const Json received = bob.value("receive_device_transfer", {{"transferUriOrUrl", second["transfer_uri"]}});
  // Unlike a restore from a file, a transfer leaves even a vault without a passphrase locked, so
  // unlocked is false here.
  EXPECT_EQ(received, status_json(true, false, false, ann.peer_id(), "ann"));
}

// The page hears when an offer's server stops, and why, so it stops showing it.
TEST(DeviceTransfer, ThePageHearsWhenAnOfferEnds) {
  Profile ann("ann", 20ms);
  ann.create(std::nullopt, {"one"});
  // Starting the second offer withdraws this one, which gives the "stopped" event; the completed
  // download of the second gives the other. The short 20 ms wait makes that one arrive soon after
  // the download.
  const Json withdrawn = ann.value("start_device_transfer");
  const Json taken = ann.value("start_device_transfer");
  Profile bob("bob");
  bob.value("receive_device_transfer", {{"transferUriOrUrl", taken["transfer_uri"]}});

  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ann.events_named("quorvane://transfer-ended").size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ann.events_named("quorvane://transfer-ended"),
            (std::vector<Json>{{{"lan_url", withdrawn["lan_url"]}, {"reason", "stopped"}},
                               {{"lan_url", taken["lan_url"]}, {"reason", "completed"}}}));
}

// Once the vault went out whole, the old device stands down: it leaves the
// relay at once and connects no more (a blip that restarts its roads brings
// nothing back), it sends nothing under the sessions the new device now
// holds, and its page hears why. The new device is not marked; moving the
// vault back makes the old device the live one again.
TEST(DeviceTransfer, TheOldDeviceStandsDownOnceTheVaultWentOutWhole) {
  // This profile only runs the relay, on loopback and a free port, and needs no identity of its
  // own.
  Profile host("host");
  auto relay = start_embedded_relay_server(host.state(), host.executor(), 0, std::nullopt,
                                           EmbeddedRelaySettings{.bind_host = "127.0.0.1"});
  ASSERT_TRUE(relay) << relay.error();
  const Json on_relay = {{"relayUrl", relay->loopback_url}};
  Profile bob("bob");
  bob.create(std::nullopt, {});
  Profile ann("ann", 20ms);
  ann.create(std::nullopt, {"hello"});
  // Makes bob a known contact, so the refused send_message further down is addressed to someone
  // ann could otherwise write to.
  ann.value("add_contact_by_invite", {{"inviteUri", bob.value("get_profile")["invite_uri"]}});
  ann.value("update_settings", on_relay);
  ASSERT_TRUE(testing::eventually([&] { return ann.relay_state() == "connected"; })) << ann.relay_state();
  EXPECT_FALSE(ann.value("get_network_status")["moved_away"].get<bool>());

  const Json offer = ann.value("start_device_transfer");
  Profile ann_new("ann-new");
  ann_new.value("receive_device_transfer", {{"transferUriOrUrl", offer["transfer_uri"]}});
  // Only the event is waited for. The checks after it don't poll, so the moved-away mark and the
  // disconnect must both be in place before the event is emitted.
  ASSERT_TRUE(testing::eventually([&] { return !ann.events_named("quorvane://transfer-ended").empty(); }));
  EXPECT_TRUE(ann.value("get_network_status")["moved_away"].get<bool>()) << "said before the offer's end is told";
  EXPECT_EQ(ann.relay_state(), "disconnected");
  EXPECT_FALSE(ann.events_named("quorvane://network-changed").empty());

  // Sending the same settings again restarts the transports, which is the step that must not
  // reconnect a device that has moved away.
  ann.value("update_settings", on_relay);
  EXPECT_EQ(ann.relay_state(), "disconnected");
  EXPECT_FALSE(ann.state().relay_ws->lock().value()->has_value()) << "a restart of the roads connects nothing";
  EXPECT_EQ(ann.error("send_message", {{"peerId", bob.peer_id()}, {"text", "from the old laptop"}}),
            fmt::format("permission denied: {}", store::kMovedAwayRefusal));
  EXPECT_EQ(ann.error("replenish_prekeys"), fmt::format("permission denied: {}", store::kMovedAwayRefusal));
  EXPECT_EQ(ann.texts(), std::vector<std::string>{"hello"}) << "the history stays readable";

  ann_new.unlock(std::nullopt);
  // The mark stays with the old device: the copy that was sent does not carry it.
  EXPECT_FALSE(ann_new.value("get_network_status")["moved_away"].get<bool>());
  const Json back = ann_new.value("start_device_transfer");
  // Receiving a vault replaces the marked one, so the mark is gone and the next settings update
  // can connect to the relay again.
  ann.value("receive_device_transfer", {{"transferUriOrUrl", back["transfer_uri"]}});
  ann.unlock(std::nullopt);
  EXPECT_FALSE(ann.value("get_network_status")["moved_away"].get<bool>());
  ann.value("update_settings", on_relay);
  EXPECT_TRUE(testing::eventually([&] { return ann.relay_state() == "connected"; })) << ann.relay_state();
}

// The sender goes away half-way through the download: the receiver keeps
// its vault, unlocked and in use.
TEST(DeviceTransfer, AnInterruptedDownloadKeepsTheReceiversVault) {
  Profile bob("bob");
  bob.create("bob passphrase", {"bob's own"});
  bob.mark_transports_running();

  const net::testing::CutShortServer sender(20'000, 10'000);
  ASSERT_NE(sender.port(), 0);
  const std::string error = bob.error(
      "receive_device_transfer", {{"transferUriOrUrl", fmt::format("http://127.0.0.1:{}/transfer/abc", sender.port())},
                                  {"pairingCode", "0000-0000-0000-0000-0000-0000-0000-0000"}});
  EXPECT_TRUE(error.starts_with("http error: ")) << error;
  // Still "connected", because the download has to be complete before the transports are stopped.
  EXPECT_EQ(bob.relay_state(), "connected");
  bob.expect_usable_as({"bob's own"});
}

}  // namespace
}  // namespace quorvane::app
