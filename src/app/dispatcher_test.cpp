// The dispatcher over every row of the command table: valid arguments reach
// the right body typed, each argument type's errors answer the shell's
// texts, unknown names are declined, sync rows answer on the caller's
// thread and async rows from the run time.

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "app/app_testkit.hpp"
#include "app/command_lookup.hpp"

namespace quorvane::app {
namespace {

using commands::CommandBodies;
using commands::CommandContext;
using commands::CommandResult;
using Json = nlohmann::ordered_json;

enum RowMode { Sync, Async };

// The command table as the page knows it: name, mode, whether the row gets
// the application handle, and its arguments in reading order as key:type,
// "?" marking an optional one.
struct Row {
  std::string_view name;
  RowMode mode;
  bool handle;
  std::string_view args;
};

// The rows stand in the order of the command numbering: row i must have the name kCommandNames[i],
// and the order of the arguments in a row is the order in which they are read and in which errors
// are found. A new command needs its row at the matching place, and the totals in the first test
// adjusted.
constexpr Row kRows[] = {
    {"change_vault_passphrase", Sync, false, "currentPassphrase:s? newPassphrase:s?"},
    {"compact_vault", Sync, false, ""},
    {"get_app_diagnostics", Sync, false, ""},
    {"get_profile", Sync, false, ""},
    {"get_vault_status", Sync, false, ""},
    {"get_vault_storage_stats", Sync, false, ""},
    {"lock_vault", Sync, false, ""},
    {"set_read_receipts_enabled", Sync, false, "enabled:b"},
    {"initialize_vault", Async, true, "displayName:s passphrase:s? transportMode:TransportMode? relayUrl:s? relayToken:s? startEmbeddedServer:b?"},
    {"replenish_prekeys", Async, false, ""},
    {"unlock_vault", Async, true, "passphrase:s?"},
    {"update_settings", Async, true, "displayName:s? transportMode:TransportMode? relayUrl:s? relayToken:s? clearRelayToken:b? serverDiscoverable:b? lanEnabled:b? embeddedRelayPort:u16?"},
    {"get_network_status", Sync, false, ""},
    {"search_server_directory", Async, false, "query:s"},
    {"start_embedded_relay", Async, true, "port:u16 accessToken:s? connectSelf:b"},
    {"stop_embedded_relay", Sync, true, ""},
    {"test_relay_server", Async, false, "relayUrl:s relayToken:s?"},
    {"add_contact_by_invite", Sync, false, "inviteUri:s"},
    {"add_contact_by_peer_id", Async, false, "peerId:s"},
    {"add_contact_from_lan", Async, false, "endpointUrl:s"},
    {"delete_contact", Sync, false, "peerId:s"},
    {"list_contacts", Sync, false, ""},
    {"open_self_notes", Sync, false, ""},
    {"rename_contact", Sync, false, "peerId:s displayName:s"},
    {"set_contact_blocked", Sync, false, "peerId:s blocked:b"},
    {"set_contact_muted", Sync, false, "peerId:s muted:b"},
    {"set_contact_pinned", Sync, false, "peerId:s pinned:b"},
    {"set_contact_verified", Sync, false, "peerId:s verified:b"},
    {"retry_dm_message", Async, true, "peerId:s msgId:s"},
    {"send_dm_rich", Async, true, "peerId:s text:s replyToMsgId:s? attachment:AttachmentUploadInput?"},
    {"send_message", Async, true, "peerId:s text:s"},
    {"clear_dm_history", Sync, false, "peerId:s"},
    {"delete_dm_message", Async, true, "peerId:s msgId:s"},
    {"edit_dm_message", Async, true, "peerId:s msgId:s newText:s"},
    {"list_messages", Sync, false, "peerId:s before:s?"},
    {"mark_all_conversations_read", Sync, false, ""},
    {"mark_conversation_read", Async, false, "peerId:s"},
    {"send_typing_indicator", Sync, false, "peerId:s isTyping:b"},
    {"set_dm_disappearing_timer", Async, true, "peerId:s ttlSecs:u64"},
    {"toggle_dm_reaction", Async, true, "peerId:s msgId:s emoji:s"},
    {"forward_message", Async, true, "sourceScope:s sourceMsgId:s targetPeerId:s? targetSpaceId:s? targetChannelId:s?"},
    {"list_starred_messages", Sync, false, ""},
    {"toggle_starred_message", Sync, false, "scope:s msgId:s"},
    {"export_encrypted_backup", Sync, false, "backupPassphrase:s destPath:s"},
    {"receive_device_transfer", Async, true, "transferUriOrUrl:s pairingCode:s?"},
    {"restore_encrypted_backup", Async, true, "backupPassphrase:s srcPath:s"},
    {"start_device_transfer", Async, true, ""},
    {"stop_device_transfer", Sync, false, ""},
    {"export_dm_transcript", Sync, false, "peerId:s format:s destPath:s"},
    {"purge_expired_messages", Sync, false, ""},
    {"save_attachment_to_path", Sync, false, "attachmentId:s destPath:s"},
    {"search_local_vault", Sync, false, "query:s"},
    {"record_call_log", Sync, false, "peerId:s direction:s media:s outcome:s durationSecs:u64"},
    {"send_call_signal", Async, false, "peerId:s callId:s signalKind:CallSignalKind media:CallMediaKind sdp:s? candidateJson:s?"},
    {"create_space", Async, true, "name:s description:s? initialChannelName:s? transportPolicy:SpaceTransportPolicy? relayUrl:s? relayToken:s? allowLanHybrid:b?"},
    {"create_space_channel", Async, true, "spaceId:s name:s topic:s? writePolicy:ChannelWritePolicy?"},
    {"delete_space_channel", Async, true, "spaceId:s channelId:s"},
    {"delete_space_message", Async, true, "spaceId:s channelId:s msgId:s"},
    {"edit_space_message", Async, true, "spaceId:s channelId:s msgId:s newText:s"},
    {"export_channel_transcript", Sync, false, "spaceId:s channelId:s format:s destPath:s"},
    {"invite_space_member", Async, true, "spaceId:s peerId:s role:SpaceRole?"},
    {"leave_or_delete_space", Async, true, "spaceId:s acceptInvitationFrom:s?"},
    {"list_space_messages", Sync, false, "spaceId:s channelId:s before:s?"},
    {"list_spaces", Sync, false, ""},
    {"list_thread_replies", Sync, false, "spaceId:s channelId:s threadRootId:s before:s?"},
    {"mark_space_channel_read", Sync, false, "spaceId:s channelId:s"},
    {"pin_space_message", Async, true, "spaceId:s channelId:s msgId:s pinned:b"},
    {"remove_space_member", Async, true, "spaceId:s peerId:s"},
    {"rotate_space_epoch", Async, true, "spaceId:s reason:s?"},
    {"search_space_directory", Async, false, "spaceId:s query:s"},
    {"send_space_huddle_signal", Async, false, "spaceId:s channelId:s targetPeerId:s? kind:HuddleSignalKind muted:b sdp:s? candidateJson:s?"},
    {"send_space_message", Async, false, "spaceId:s channelId:s text:s threadRootId:s?"},
    {"send_space_message_rich", Async, false, "spaceId:s channelId:s text:s threadRootId:s? attachment:AttachmentUploadInput?"},
    {"set_channel_disappearing_timer", Async, true, "spaceId:s channelId:s ttlSecs:u64"},
    {"set_space_member_role", Async, true, "spaceId:s peerId:s role:SpaceRole"},
    {"toggle_space_reaction", Async, true, "spaceId:s channelId:s msgId:s emoji:s"},
    {"update_space_channel", Async, true, "spaceId:s channelId:s name:s topic:s writePolicy:s"},
    {"update_space_settings", Async, true, "spaceId:s name:s description:s? transportPolicy:SpaceTransportPolicy relayUrl:s? relayToken:s? clearRelayToken:b? allowLanHybrid:b?"},
};

struct ArgSpec {
  std::string key;
  std::string type;
  bool optional = false;
};

// Splits a row's argument text at white space, so an empty text gives an empty list. For example
// "port:u16 accessToken:s? connectSelf:b" gives three entries, of which only accessToken is
// optional, with type s once its question mark is cut off.
std::vector<ArgSpec> parse_args(std::string_view spec) {
  std::vector<ArgSpec> out;
  std::istringstream words{std::string(spec)};
  std::string word;
  while (words >> word) {
    ArgSpec arg;
    // Each word needs its colon: without one, find returns npos, npos + 1 wraps to 0, and the
    // whole word would become both key and type.
    const auto colon = word.find(':');
    arg.key = word.substr(0, colon);
    arg.type = word.substr(colon + 1);
    if (arg.type.ends_with('?')) {
      arg.optional = true;
      arg.type.pop_back();
    }
    out.push_back(arg);
  }
  return out;
}

// A valid value of each argument type.
Json sample(const ArgSpec& arg) {
  // The text carries the key, so two string arguments that reach each other's fields show up:
  // peerId must come back as v-peerId and msgId as v-msgId.
  if (arg.type == "s") return "v-" + arg.key;
  if (arg.type == "b") return true;
  if (arg.type == "u16") return 65535;
  // 18446744073709551615 fits neither a signed 64-bit integer nor, exactly, a double, so a reader
  // that went through either would change it and fail the comparison.
  if (arg.type == "u64") return std::numeric_limits<std::uint64_t>::max();
  if (arg.type == "TransportMode") return "lan_only";
  if (arg.type == "SpaceTransportPolicy") return "custom_server";
  if (arg.type == "ChannelWritePolicy") return "moderators_and_above";
  if (arg.type == "SpaceRole") return "moderator";
  if (arg.type == "HuddleSignalKind") return "ice_candidate";
  if (arg.type == "CallSignalKind") return "hangup";
  if (arg.type == "CallMediaKind") return "video";
  if (arg.type == "AttachmentUploadInput") {
    return Json{{"filename", "a.txt"}, {"mime_type", "text/plain"}, {"data_b64", "aGk="}};
  }
  // A type added to kRows without a sample fails the test here, and the null lets the loop go on
  // to the other rows.
  ADD_FAILURE() << "unknown type " << arg.type;
  return nullptr;
}

// A value of the wrong kind for the type, and the reader's reason for it.
std::pair<Json, std::string> mismatch(const ArgSpec& arg) {
  if (arg.type == "s") return {5, "invalid type: integer `5`, expected a string"};
  if (arg.type == "b") return {"true", "invalid type: string \"true\", expected a boolean"};
  // 70000 is a well-formed integer above 65535, so this checks the range and not the kind; the -1
  // below does the same at the lower end of u64.
  if (arg.type == "u16") return {70000, "invalid value: integer `70000`, expected u16"};
  if (arg.type == "u64") return {-1, "invalid value: integer `-1`, expected u64"};
  if (arg.type == "AttachmentUploadInput") {
    return {"x", "invalid type: string \"x\", expected struct AttachmentUploadInput"};
  }
  // The enum types all end here. The reason stops before the list of names, which is why the test
  // compares only the start of the answer.
  return {"nope", "unknown variant `nope`, expected "};  // the rest lists the type's names
}

// Bodies that answer what they received: the command, whether the handle
// came along, and the typed arguments written back as JSON.
struct Recorder {
  // Atomic because async bodies count from the run time while the test reads the number from its
  // own thread.
  std::atomic<int> runs{0};
};

template <class C>
void install_recorder(CommandBodies& bodies, Recorder& recorder) {
  // The mode decides the shape of the body: a sync one returns its result, an async one is a
  // coroutine returning an awaitable. Both keep a reference to the recorder, which must outlive
  // the application that holds the bodies.
  if constexpr (C::mode == commands::Mode::Sync) {
    bodies.body<C>() = [&recorder](const CommandContext& context, typename C::Args args) -> CommandResult {
      ++recorder.runs;
      // C::name comes from the type the body was installed for, not from the name called, so the
      // answer reveals which runner was reached.
      return Json{{"command", std::string(C::name)},
                  {"handle", context.events != nullptr},
                  {"args", json::to_value(args)}};
    };
  } else {
    bodies.body<C>() = [&recorder](CommandContext context,
                                   typename C::Args args) -> boost::asio::awaitable<CommandResult> {
      ++recorder.runs;
      co_return Json{{"command", std::string(C::name)},
                     {"handle", context.events != nullptr},
                     {"args", json::to_value(args)}};
    };
  }
}

template <class... C>
CommandBodies recording_bodies(Recorder& recorder, commands::CommandList<C...>*) {
  CommandBodies bodies;
  (install_recorder<C>(bodies, recorder), ...);
  return bodies;
}

class DispatcherTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ApplicationSettings settings;
    settings.bodies = recording_bodies(recorder_, static_cast<commands::AllCommands*>(nullptr));
    app_ = testing::start_app(dir_.path(), std::move(settings));
  }

  // Calls and expects an error answer; the body must not have run.
  std::string expect_error(const Row& row, CommandPayload payload) {
    const int before = recorder_.runs.load();
    auto outcome = testing::call(*app_, row.name, std::move(payload));
    EXPECT_TRUE(outcome.dispatched);
    EXPECT_TRUE(outcome.answer.has_value()) << row.name;
    EXPECT_EQ(recorder_.runs.load(), before) << row.name;
    if (!outcome.answer || outcome.answer->has_value()) {
      ADD_FAILURE() << row.name << " answered a value";
      return {};
    }
    return outcome.answer->error();
  }

  // Calls, expects the body's answer, and checks where it ran.
  Json expect_value(const Row& row, CommandPayload payload) {
    auto outcome = testing::call(*app_, row.name, std::move(payload));
    EXPECT_TRUE(outcome.dispatched);
    if (!outcome.answer || !outcome.answer->has_value()) {
      ADD_FAILURE() << row.name << " gave no value: " << (outcome.answer ? outcome.answer->error() : "no answer");
      return nullptr;
    }
    // Checked both ways: a sync row answered from another thread fails, and so does an async row
    // answered on the caller's. The mode of the row passed in therefore has to be right here,
    // while expect_error does not look at it.
    EXPECT_EQ(outcome.answered_on_caller_thread, row.mode == Sync) << row.name;
    return Json::parse(**outcome.answer);
  }

  // Members are destroyed in reverse order, so the application goes first, while the recorder its
  // bodies refer to and the directory it was started on still exist. Keep app_ last.
  testing::TempDir dir_;
  Recorder recorder_;
  std::unique_ptr<RunningApplication> app_;
};

std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

TEST_F(DispatcherTable, TableHasTheRowsOfThePage) {
  // An assertion that ends the test, because the loop below indexes kRows up to kCommandCount and
  // would read past a shorter table.
  ASSERT_EQ(std::size(kRows), kCommandCount);
  int sync = 0, handle = 0;
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    EXPECT_EQ(kCommandNames[i], kRows[i].name);
    EXPECT_EQ(find_command(kRows[i].name), i);
    sync += kRows[i].mode == Sync;
    handle += kRows[i].handle;
  }
  // 37 sync rows out of 78 leave 41 async ones. The handle does not follow the mode:
  // stop_embedded_relay is sync and gets it, replenish_prekeys is async and does not.
  EXPECT_EQ(sync, 37);
  EXPECT_EQ(handle, 31);
}

TEST_F(DispatcherTable, ValidArgumentsReachTheirBodyTyped) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const auto args = parse_args(row.args);
    // Three payloads per row. For start_embedded_relay, all holds port, accessToken and
    // connectSelf; required_only leaves accessToken out; required_with_nulls has it as null, which
    // is also the form in which the recorder writes back an argument that was not given.
    Json all = Json::object();
    Json required_only = Json::object();
    Json required_with_nulls = Json::object();
    for (const auto& arg : args) {
      all[arg.key] = sample(arg);
      required_with_nulls[arg.key] = arg.optional ? Json(nullptr) : sample(arg);
      if (!arg.optional) required_only[arg.key] = sample(arg);
    }
    // The additional key is sent but is absent from the expected arguments, so it has to be
    // dropped without an error.
    Json extra = all;
    extra["unknownKey"] = "ignored";

    const Json answer = expect_value(row, extra.dump());
    EXPECT_EQ(answer["command"].get<std::string>(), row.name);
    EXPECT_EQ(answer["handle"].get<bool>(), row.handle);
    // Compared as text, and ordered_json keeps the order of insertion, so the arguments must come
    // back in the table's order as well as with equal values.
    EXPECT_EQ(answer["args"].dump(), all.dump());

    // Optional arguments absent or null are not given.
    EXPECT_EQ(expect_value(row, required_only.dump())["args"].dump(), required_with_nulls.dump());
    EXPECT_EQ(expect_value(row, required_with_nulls.dump())["args"].dump(), required_with_nulls.dump());
  }
}

TEST_F(DispatcherTable, EachArgumentErrorAnswersTheShellsText) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const auto args = parse_args(row.args);
    Json valid = Json::object();
    for (const auto& arg : args) valid[arg.key] = sample(arg);

    // One argument is broken at a time in an otherwise valid payload, so the error can only come
    // from that one.
    for (const auto& arg : args) {
      SCOPED_TRACE(arg.key);
      auto [bad_value, reason] = mismatch(arg);
      Json wrong = valid;
      wrong[arg.key] = bad_value;
      const std::string answer = expect_error(row, wrong.dump());
      EXPECT_TRUE(answer.starts_with(invalid(arg.key, row.name, reason))) << answer;
      // For an optional argument a missing key or a null is valid, which the previous test covers,
      // so both are errors for required ones only.
      if (!arg.optional) {
        Json missing = valid;
        missing.erase(arg.key);
        EXPECT_EQ(expect_error(row, missing.dump()),
                  invalid(arg.key, row.name, fmt::format("command {} missing required key {}", row.name, arg.key)));
        Json null_value = valid;
        null_value[arg.key] = nullptr;
        EXPECT_TRUE(expect_error(row, null_value.dump()).starts_with(invalid(arg.key, row.name, "invalid type: null")));
      }
    }

    // A bytes payload fails the first argument; a row without arguments ignores it.
    const CommandPayload bytes = std::vector<std::uint8_t>{1, 2, 3};
    if (args.empty()) {
      expect_value(row, bytes);
    } else {
      // The first argument fails even when it is optional: change_vault_passphrase has no required
      // one, yet bytes are refused at currentPassphrase. In contrast, text that is not an object,
      // tried below, counts as every key being absent.
      EXPECT_EQ(expect_error(row, bytes),
                invalid(args[0].key, row.name,
                        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    row.name, args[0].key)));
    }

    // A payload that is not an object gives no argument at all.
    const bool any_required = std::any_of(args.begin(), args.end(), [](const auto& a) { return !a.optional; });
    // An array, a JSON string and text that does not parse at all must be treated alike. A row
    // whose arguments are all optional, such as unlock_vault, still runs its body, here with none
    // of them given.
    for (const std::string payload : {"[1,2]", "\"text\"", "not json"}) {
      if (any_required) {
        // Optional arguments ahead of it read as not given, so the first required key is the one
        // reported as missing.
        const auto first = *std::find_if(args.begin(), args.end(), [](const auto& a) { return !a.optional; });
        const bool first_in_order = first.key == args[0].key || args[0].optional;
        EXPECT_TRUE(first_in_order);
        EXPECT_EQ(expect_error(row, payload),
                  invalid(first.key, row.name,
                          fmt::format("command {} missing required key {}", row.name, first.key)));
      } else {
        expect_value(row, payload);
      }
    }
  }
}

TEST_F(DispatcherTable, FirstFailingArgumentInReadingOrderAnswers) {
  const Row row{"set_contact_muted", Sync, false, ""};
  // Both arguments are faulty here, peerId absent and muted a string, and peerId is read first.
  // The next call supplies peerId, and only then does the fault of muted come out.
  EXPECT_EQ(expect_error(row, R"({"muted":"true"})"),
            invalid("peerId", "set_contact_muted", "command set_contact_muted missing required key peerId"));
  EXPECT_EQ(expect_error(row, R"({"peerId":"p","muted":"true"})"),
            invalid("muted", "set_contact_muted", "invalid type: string \"true\", expected a boolean"));
  const Row timer{"set_dm_disappearing_timer", Async, true, ""};
  EXPECT_EQ(expect_error(timer, R"({"peerId":"p","ttlSecs":1.5})"),
            invalid("ttlSecs", "set_dm_disappearing_timer", "invalid type: floating point `1.5`, expected u64"));
  const Row relay{"start_embedded_relay", Async, true, ""};
  EXPECT_EQ(expect_error(relay, R"({"connectSelf":true})"),
            invalid("port", "start_embedded_relay", "command start_embedded_relay missing required key port"));
  const Row update{"update_settings", Async, true, ""};
  // Every argument of this command is optional, but one that is present with an unknown name still
  // fails; left out, it would have been accepted.
  EXPECT_TRUE(expect_error(update, R"({"transportMode":"mesh"})")
                  .starts_with(invalid("transportMode", "update_settings",
                                       "unknown variant `mesh`, expected one of `hybrid`, `server_only`, `lan_only`")));
  const Row rich{"send_dm_rich", Async, true, ""};
  // The fault lies inside the nested object: the answer names the argument attachment, and the
  // reason names the field missing within it.
  EXPECT_EQ(expect_error(rich, R"({"peerId":"p","text":"t","attachment":{"filename":"a","mime_type":"b"}})"),
            invalid("attachment", "send_dm_rich", "missing field `data_b64`"));
}

TEST_F(DispatcherTable, UnknownNamesAreDeclinedUnanswered) {
  const std::string long_name(31, 'a');
  // Covers case, blanks at either end, the empty name and a mere prefix. No command has 26, 28, 29
  // or 31 characters, the longest being set_channel_disappearing_timer with 30, so those names
  // match nothing by length alone. The last one is lock_vault with a NUL behind it, 11 characters,
  // and must not be cut back to the valid 10.
  const std::vector<std::string> names{"LOCK_VAULT", "lock_vault ", " lock_vault", "", "lock",
                                       std::string(26, 'x'), std::string(28, 'x'), std::string(29, 'x'),
                                       long_name, "lock_vaulT", std::string("lock_vault\0", 11)};
  for (const std::string& name : names) {
    EXPECT_FALSE(testing::call(*app_, name, std::string("{}")).dispatched) << name;
  }
  EXPECT_EQ(recorder_.runs.load(), 0);
}

TEST_F(DispatcherTable, RepeatedKeyTakesTheLastValue) {
  const Row row{"delete_contact", Sync, false, ""};
  // Written as raw text, since a Json object holds a key only once and could not express the
  // repetition.
  EXPECT_EQ(expect_value(row, R"({"peerId":"a","peerId":"b"})")["args"]["peerId"].get<std::string>(), "b");
}

TEST(DispatcherDefaults, RowsWithoutABodyAnswerOnceNamingTheCommand) {
  testing::TempDir dir;
  ApplicationSettings settings;
  settings.bodies = CommandBodies{};
  auto app = testing::start_app(dir.path(), std::move(settings));
  for (const Row& row : kRows) {
    Json valid = Json::object();
    // The arguments have to be valid, or the reader would answer with its own error before the
    // body is reached.
    for (const auto& arg : parse_args(row.args)) valid[arg.key] = sample(arg);
    auto outcome = testing::call(*app, row.name, valid.dump());
    ASSERT_TRUE(outcome.answer.has_value()) << row.name;
    ASSERT_FALSE(outcome.answer->has_value()) << row.name;
    EXPECT_EQ(outcome.answer->error(), fmt::format("command {} is not available yet", row.name));
  }
}

}  // namespace
}  // namespace quorvane::app
