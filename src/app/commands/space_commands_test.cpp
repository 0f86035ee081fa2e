// The workspace commands of one profile through the dispatcher, on a real
// vault: defaults, answers, notices, log lines and refusals. With no other
// member nothing is sent, so every delivery answers "local".

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "app/commands/space_command_testkit.hpp"
#include "app/relay_defaults.hpp"
#include "store/space/space_reading.hpp"

namespace quorvane::app {
namespace {

using testing::Json;

// Both notice helpers of the fixture filter the recorded page events by this name. Events under
// other names don't count, so the difference between two readings of `notices()` is exactly the
// workspace notices emitted between them.
constexpr std::string_view kUpdated = "quorvane://space-updated";

// gtest builds a new fixture for each test, so no workspace, notice or log line carries over from
// one test to another. Within a test the steps share one vault and often depend on the ones
// before.
class SoloSpace : public ::testing::Test {
 protected:
  Json create(Json args) { return me_.ok("create_space", args); }
  // A LAN-only workspace: nothing in these tests reaches for a server.
  std::string create_lan_only() {
    const Json space = create({{"name", "Solo"}, {"transportPolicy", "lan_only"}});
    // Besides returning the workspace id, this leaves the id of its first channel in `channel_`.
    // That field is empty until then, so a test must call this before it builds arguments from
    // `channel_`; a second call would overwrite it.
    channel_ = space["channels"][0]["channel_id"];
    return space["space_id"];
  }
  // Needs at least one notice to have been emitted: `back()` on an empty list is undefined
  // behaviour. It returns a copy, because the list itself is a temporary.
  Json last_notice() { return me_.events(kUpdated).back(); }
  std::size_t notices() { return me_.events(kUpdated).size(); }

  // Declared before `me_`, whose initializer uses its path. Members are destroyed in reverse
  // order, so the application also goes before the directory object it was started in.
  testing::TempDir dir_;
  testing::SpaceProfile me_{dir_.path(), "solo", "Solo"};
  std::string channel_;
};

TEST_F(SoloSpace, CreateAppliesThePolicyDefaults) {
  // Only the name is given, so every other value checked below is a default.
  const Json plain = create({{"name", "Team"}});
  EXPECT_EQ(plain["transport_policy"], "zinthoral_server");
  EXPECT_EQ(plain["relay_url"], kDefaultHostedRelayUrl);
  EXPECT_EQ(plain["description"], "");
  EXPECT_EQ(plain["allow_lan_hybrid"], false);
  EXPECT_EQ(plain["has_custom_relay_token"], false);
  ASSERT_EQ(plain["channels"].size(), 1u);
  EXPECT_EQ(plain["channels"][0]["name"], "genel");
  // The whole payload is compared here, so an additional field would fail the test too; most later
  // checks look at the summary alone.
  EXPECT_EQ(last_notice(), Json({{"space_id", plain["space_id"]}, {"summary", "Workspace 'Team' created"}}));
  EXPECT_TRUE(me_.logged(fmt::format("Created MLS encrypted workspace {} (policy=zinthoral_server, epoch=1)",
                                     plain["space_id"].get<std::string>())));

  // `relay_url` is Json rather than a string because some policies must answer null, which is
  // different from an empty address.
  struct Case {
    Json args;
    Json relay_url;
    bool lan;
  };
  // A blank address under `custom_server` counts as none, and a padded one is trimmed. `lan_only`
  // drops the address it was given and turns LAN on even with a null `allowLanHybrid`. `hybrid`
  // with a null address falls back to the hosted default.
  const std::vector<Case> cases = {
      {{{"transportPolicy", "custom_server"}, {"relayUrl", "   "}}, nullptr, false},
      {{{"transportPolicy", "custom_server"}, {"relayUrl", " http://127.0.0.1:9 "}, {"allowLanHybrid", true}},
       "http://127.0.0.1:9", true},
      {{{"transportPolicy", "lan_only"}, {"relayUrl", "http://127.0.0.1:9"}, {"allowLanHybrid", nullptr}}, nullptr,
       true},
      {{{"transportPolicy", "hybrid"}, {"relayUrl", nullptr}}, kDefaultHostedRelayUrl, true},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["name"] = "Case";
    const Json space = create(args);
    EXPECT_EQ(space["relay_url"], c.relay_url) << args.dump();
    EXPECT_EQ(space["allow_lan_hybrid"], c.lan) << args.dump();
  }
  // One plain workspace plus the four cases. All four cases are named "Case", so this also shows
  // that equal names are accepted and kept as separate workspaces.
  EXPECT_EQ(me_.ok("list_spaces").size(), 5u);
}

TEST_F(SoloSpace, RefusalsAnswerTheirTextAndNotifyNothing) {
  // Two spaces rather than an empty string: a name made of blanks counts as empty.
  EXPECT_EQ(me_.error("create_space", {{"name", "  "}}),
            "invalid workspace operation: Workspace name cannot be empty");
  EXPECT_EQ(me_.error("create_space_channel", {{"spaceId", "spc_0000000000000000"}, {"name", "x"}}),
            "workspace spc_0000000000000000 not found");
  const std::string space = create_lan_only();
  // Read after the workspace is created, since creation emits a notice of its own. The refusals
  // that follow must leave this number unchanged.
  const std::size_t before = notices();
  // This is the only channel the workspace has. The check requires some failure text without
  // fixing its wording.
  EXPECT_EQ(me_.error("delete_space_channel", {{"spaceId", space}, {"channelId", channel_}}).empty(), false);
  EXPECT_EQ(me_.error("invite_space_member", {{"spaceId", space}, {"peerId", "quor_000000000000000000000000"}}),
            "Peer is not in your contacts yet and this workspace is LAN-only. Add the contact via Invite URI or LAN "
            "first.");
  // The query is empty as well, yet the answer names the LAN-only policy, so that is the refusal a
  // caller sees first.
  EXPECT_EQ(me_.error("search_space_directory", {{"spaceId", space}, {"query", ""}}),
            "This workspace is configured as LAN-Only (no external server directory).");
  // Only the beginning is compared: it must name the argument and the command, while the reason
  // after it may be worded freely.
  EXPECT_EQ(me_.error("create_space_channel", {{"spaceId", space}, {"name", "x"}, {"writePolicy", "everyone"}})
                .starts_with("invalid args `writePolicy` for command `create_space_channel`: "),
            true);
  EXPECT_EQ(notices(), before);
}

// The steps build on one another: the channel made first is renamed, given a timer and deleted,
// then the workspace itself is renamed, rotated and left. Moving a step changes the counts and
// names expected after it.
TEST_F(SoloSpace, AdministrationAnswersLocalDeliveryAndNotifies) {
  const std::string space = create_lan_only();
  const Json channel = me_.ok("create_space_channel", {{"spaceId", space}, {"name", "Dev Ops"}, {"topic", nullptr}});
  // Creation turns "Dev Ops" into lower case with a hyphen, and the null topic into an empty
  // string. The notice uses the converted name.
  EXPECT_EQ(channel["channel"]["name"], "dev-ops");
  EXPECT_EQ(channel["channel"]["topic"], "");
  EXPECT_EQ(channel["channel"]["write_policy"], "all_members");
  // The author is not a recipient of its own change, so a workspace of one member gives 0 of 0.
  EXPECT_EQ(channel["delivered_to"], 0);
  EXPECT_EQ(channel["total_recipients"], 0);
  EXPECT_FALSE(channel.contains("transport"));
  EXPECT_EQ(last_notice()["summary"], "Channel #dev-ops created");
  const std::string dev = channel["channel"]["channel_id"];

  const Json renamed = me_.ok("update_space_channel", {{"spaceId", space},
                                                       {"channelId", dev},
                                                       {"name", "Dev Team"},
                                                       {"topic", "t"},
                                                       {"writePolicy", "Moderators_And_Above"}});
  // Index 1 is the new channel, listed after the default one. This spelling of `writePolicy` is
  // not refused as "everyone" is on creation; the channel simply answers `all_members`.
  EXPECT_EQ(renamed["channels"][1]["write_policy"], "all_members");
  EXPECT_EQ(last_notice()["summary"], "Updated channel #Dev Team");

  EXPECT_EQ(me_.ok("set_channel_disappearing_timer", {{"spaceId", space}, {"channelId", dev}, {"ttlSecs", 3600}}),
            nullptr);
  EXPECT_EQ(last_notice()["summary"], "Channel disappearing timer set (3600s)");

  const Json removed = me_.ok("delete_space_channel", {{"spaceId", space}, {"channelId", dev}});
  // Compares the serialized text, not the parsed value, so it fixes the key order: `space` has to
  // come first. The expected prefix is exactly 10 characters long.
  EXPECT_EQ(removed.dump().substr(0, 10), R"({"space":{)");
  EXPECT_EQ(removed["transport"], "local");
  EXPECT_EQ(removed["space"]["channels"].size(), 1u);
  EXPECT_EQ(last_notice()["summary"], "Channel removed");

  const Json settings = me_.ok("update_space_settings",
                               {{"spaceId", space}, {"name", "Renamed"}, {"transportPolicy", "lan_only"}});
  EXPECT_EQ(settings["space"]["name"], "Renamed");
  EXPECT_EQ(settings["delivered_to"], 0);
  EXPECT_EQ(settings["transport"], "local");
  EXPECT_EQ(last_notice()["summary"], "Settings updated (Renamed)");

  const Json rotated = me_.ok("rotate_space_epoch", {{"spaceId", space}});
  // A workspace starts at epoch 1 and this is the first rotation, so 2 also shows that the channel
  // and settings changes above did not advance the epoch.
  EXPECT_EQ(rotated["space"]["current_epoch"], 2);
  EXPECT_EQ(last_notice()["summary"], "MLS Epoch #2 active");
  EXPECT_TRUE(me_.logged(fmt::format("Rotated MLS Epoch for {} to #2 (tag={})", space,
                                     rotated["space"]["confirmation_tag_short"].get<std::string>())));

  // Leaving for an invitation that was never refused here leaves nothing.
  EXPECT_EQ(me_.error("leave_or_delete_space", {{"spaceId", space}, {"acceptInvitationFrom", "quor_x"}}),
            "invalid workspace operation: No refused invitation from this peer");
  // The refused call must not have fallen through to an ordinary leave, so the workspace is still
  // listed.
  EXPECT_EQ(me_.ok("list_spaces").size(), 1u);

  EXPECT_EQ(me_.ok("leave_or_delete_space", {{"spaceId", space}}), nullptr);
  EXPECT_EQ(last_notice(), Json({{"space_id", space}, {"summary", "Left workspace"}}));
  EXPECT_TRUE(me_.ok("list_spaces").empty());
  EXPECT_EQ(me_.error("leave_or_delete_space", {{"spaceId", space}}), fmt::format("workspace {} not found", space));

  // The log file outlives the workspace: it names it by its id alone.
  std::ifstream log_file(me_.state().log_path);
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  // This check also gives the loop below its meaning: if the log could not be read, `log` would be
  // empty and every search for a name would pass.
  EXPECT_NE(log.find(space), std::string::npos);
  // "Solo" is both the workspace's first name and the profile's display name. The search is
  // case-sensitive, so the lower-case profile name "solo" in the log would not fail it.
  for (const std::string_view name : {"Solo", "Renamed", "dev-ops", "Dev Team"}) {
    EXPECT_EQ(log.find(name), std::string::npos) << name;
  }
}

// A member the device has neither a pairwise session nor a bundle for is
// left out of the fan-out: the answers and the log say the change missed it.
TEST_F(SoloSpace, AChangeThatCannotReachAMemberSaysSo) {
  const std::string space = create_lan_only();
  const crypto::IdentityKeyPair stranger = crypto::IdentityKeyPair::generate();
  {
    // The inner scope releases the vault lock before the commands below run, since they need the
    // same lock.
    auto vault = me_.state().vault->lock();
    ASSERT_TRUE(vault);
    // The row goes straight into the store because `invite_space_member` refuses a peer who is not
    // a contact in a LAN-only workspace. Nothing here sets up a session with the stranger or
    // stores a bundle.
    auto added = store::space::upsert_space_member_row(
        **vault, space,
        crypto::group::SpaceMemberRecord{.peer_id = stranger.peer_id(),
                                         .display_name = "Unreachable",
                                         .ik_sign_pub = stranger.ik_sign_pub(),
                                         .ik_dh_pub = stranger.ik_dh_pub(),
                                         .role = crypto::group::SpaceRole::Member,
                                         .joined_epoch = 1,
                                         .joined_at_ms = 0});
    ASSERT_TRUE(added) << added.error();
  }
  // The rotation succeeds even though nobody received it. The shortfall shows only in the counts,
  // 0 of 1, so a caller has to compare them.
  const Json rotated = me_.ok("rotate_space_epoch", {{"spaceId", space}});
  EXPECT_EQ(rotated["delivered_to"], 0);
  EXPECT_EQ(rotated["total_recipients"], 1);
  const Json channel = me_.ok("create_space_channel", {{"spaceId", space}, {"name", "later"}});
  EXPECT_EQ(channel["delivered_to"], 0);
  EXPECT_EQ(channel["total_recipients"], 1);

  // Leaving answers null whether or not the notice arrived, so the log line checked next is where
  // the missed member shows.
  EXPECT_EQ(me_.ok("leave_or_delete_space", {{"spaceId", space}}), nullptr);
  EXPECT_TRUE(me_.logged(fmt::format("Leaving workspace {}: the notice did not reach 1 of 1 members", space)));
}

TEST_F(SoloSpace, MessagesThreadsAndChanges) {
  const std::string space = create_lan_only();
  // The common arguments. Later payloads start as copies of this, so a field added for one command
  // does not leak into another.
  const Json where = {{"spaceId", space}, {"channelId", channel_}};
  Json post = where;
  post["text"] = "hello";
  const Json root = me_.ok("send_space_message", post);
  EXPECT_EQ(root["text"], "hello");
  EXPECT_EQ(root["transport"], "local");
  const std::string root_id = root["id"];

  Json reply = where;
  reply["text"] = "in thread";
  reply["threadRootId"] = root_id;
  // Each slash of the filename becomes an underscore while the dots stay, so the name can't point
  // into another folder. A blank type becomes the generic binary one, and blanks around the base64
  // text are tolerated.
  reply["attachment"] = {{"filename", "../a/b.txt"}, {"mime_type", " "}, {"data_b64", " aGk= "}};
  const Json replied = me_.ok("send_space_message_rich", reply);
  EXPECT_EQ(replied["thread_root_id"], root_id);
  EXPECT_EQ(replied["attachment"]["filename"], ".._a_b.txt");
  EXPECT_EQ(replied["attachment"]["mime_type"], "application/octet-stream");
  reply["attachment"]["data_b64"] = "not base64!";
  EXPECT_TRUE(me_.error("send_space_message_rich", reply).starts_with("Invalid attachment base64: "));

  Json thread = where;
  thread["threadRootId"] = root_id;
  // Still one reply, so the post with the bad attachment stored nothing. The channel list below
  // also holds one message, because replies are left out of it.
  EXPECT_EQ(me_.ok("list_thread_replies", thread).size(), 1u);
  EXPECT_EQ(me_.ok("list_space_messages", where).size(), 1u);

  const std::size_t before = notices();
  Json target = where;
  target["msgId"] = root_id;
  Json edit = target;
  edit["newText"] = "hello again";
  EXPECT_EQ(me_.ok("edit_space_message", edit), nullptr);
  EXPECT_EQ(last_notice()["summary"], "Message edited");
  Json pin = target;
  // The message was not pinned before, yet unpinning it is accepted and notified.
  pin["pinned"] = false;
  EXPECT_EQ(me_.ok("pin_space_message", pin), nullptr);
  EXPECT_EQ(last_notice()["summary"], "Message unpinned");
  Json react = target;
  react["emoji"] = " 👍 ";
  EXPECT_EQ(me_.ok("toggle_space_reaction", react), true);
  // The emoji keeps its own blanks, and the sentence adds one on either side, which makes two
  // spaces in a row. The toggle answers true when the reaction is added and false when the same
  // call removes it.
  EXPECT_EQ(last_notice()["summary"], "Reaction  👍  updated");
  EXPECT_EQ(me_.ok("toggle_space_reaction", react), false);
  Json huddle = where;
  huddle["kind"] = "join";
  huddle["muted"] = false;
  EXPECT_EQ(me_.ok("send_space_huddle_signal", huddle), 0);
  EXPECT_EQ(me_.ok("delete_space_message", target), nullptr);
  EXPECT_EQ(last_notice()["summary"], "Message deleted");
  // Edit, unpin, two reaction toggles and delete make the five.
  EXPECT_EQ(notices(), before + 5);  // the post, the huddle and the lists notify nothing

  const Json listed = me_.ok("list_space_messages", where);
  // A deleted message keeps its place in the list and is only marked.
  EXPECT_TRUE(listed[0]["is_deleted"].get<bool>());
  // An unknown channel id is not an error for this command.
  EXPECT_EQ(me_.ok("mark_space_channel_read", {{"spaceId", space}, {"channelId", "ch_nothere"}}), nullptr);
}

// A busy channel and a long thread open on what was said last; the page
// reads further back a window at a time. Posts sent within one millisecond
// keep their order across a window's edge.
TEST_F(SoloSpace, BusyChannelAndLongThreadListTheirNewestThenOlderWindows) {
  const std::string space = create_lan_only();
  const Json where = {{"spaceId", space}, {"channelId", channel_}};
  // A null `root` makes an ordinary channel post; a message id makes a reply in that message's
  // thread.
  const auto send = [&](const std::string& text, const Json& root) {
    Json post = where;
    post["text"] = text;
    post["threadRootId"] = root;
    return me_.ok("send_space_message", post);
  };
  const auto texts = [](const Json& listed) {
    std::vector<std::string> out;
    for (const auto& message : listed) out.push_back(message["text"].get<std::string>());
    return out;
  };
  // The range is half open: from 60 to 560 gives "post 60" up to "post 559", 500 texts.
  const auto numbered = [](std::string_view prefix, int from, int to) {
    std::vector<std::string> out;
    for (int n = from; n < to; ++n) out.push_back(fmt::format("{} {}", prefix, n));
    return out;
  };
  const auto window = [&](std::string_view command, Json args, const Json& before) {
    args["before"] = before;
    return me_.ok(command, args);
  };

  std::string root_id;
  // `root_id` ends as the id of the last post, number 559. The thread therefore hangs on the
  // newest message, which is why `newest.back()` carries the reply count.
  for (int n = 0; n < 560; ++n) root_id = send(fmt::format("post {}", n), nullptr)["id"].get<std::string>();
  Json thread = where;
  thread["threadRootId"] = root_id;
  for (int n = 0; n < 520; ++n) send(fmt::format("reply {}", n), root_id);

  const Json newest = me_.ok("list_space_messages", where);
  // The channel window holds 500 messages: 560 posts less 500 leaves 60, the first number shown.
  // The 520 replies take no place in it.
  EXPECT_EQ(texts(newest), numbered("post", 60, 560));
  EXPECT_EQ(newest.back()["reply_count"], 520);
  // The cursor is exclusive. `newest[0]` is post 60, so the older window ends at post 59 and the
  // two neither overlap nor leave a gap.
  const Json older = window("list_space_messages", where, newest[0]["id"]);
  EXPECT_EQ(texts(older), numbered("post", 0, 60));
  EXPECT_EQ(window("list_space_messages", where, older[0]["id"]), Json::array());
  // A null cursor means the same as none.
  EXPECT_EQ(window("list_space_messages", where, nullptr), newest);

  const Json replies = me_.ok("list_thread_replies", thread);
  // The thread window is smaller, 300 replies: 520 less 300 makes 220 the first one shown.
  EXPECT_EQ(texts(replies), numbered("reply", 220, 520));
  const Json earlier = window("list_thread_replies", thread, replies[0]["id"]);
  EXPECT_EQ(texts(earlier), numbered("reply", 0, 220));
  EXPECT_EQ(window("list_thread_replies", thread, earlier[0]["id"]), Json::array());

  // A cursor that is no message of the list asks for nothing.
  EXPECT_EQ(window("list_space_messages", where, replies[0]["id"]), Json::array());
  EXPECT_EQ(window("list_thread_replies", thread, newest[0]["id"]), Json::array());
  EXPECT_EQ(window("list_space_messages", where, "msg_nothere"), Json::array());

  // A transcript still reads the channel from its first post.
  Json transcript = where;
  transcript["format"] = "markdown";
  transcript["destPath"] = (dir_.path() / "busy.md").string();
  // 560 is more than one list window, so the export is not cut to the newest 500, and the replies
  // are not in the count.
  EXPECT_EQ(me_.ok("export_channel_transcript", transcript), 560);
}

TEST_F(SoloSpace, TranscriptGoesWhereAskedOwnerOnlyAndWhole) {
  const std::string space = create_lan_only();
  me_.ok("send_space_message", {{"spaceId", space}, {"channelId", channel_}, {"text", "kept"}});
  const auto target = dir_.path() / "out.json";
  // The format is given in capitals and the path with blanks around it. The `stat` call below uses
  // the bare path, so it succeeds only if the blanks were trimmed.
  const Json args = {{"spaceId", space}, {"channelId", channel_}, {"format", "JSON"},
                     {"destPath", "  " + target.string() + " "}};
  EXPECT_EQ(me_.ok("export_channel_transcript", args), 1);
  // The `struct` keyword is required because the function `stat` has the same name as the type.
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file-type bits; what remains must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(target);
  const Json written = Json::parse(in);
  EXPECT_EQ(written["messages"].size(), 1u);
  EXPECT_TRUE(me_.logged("Exported 1 channel message(s) as JSON transcript"));

  // A missing folder is made, as for a direct-message transcript, and
  // nothing else appears beside the target.
  Json elsewhere = args;
  const auto nested = dir_.path() / "missing" / "t.md";
  elsewhere["destPath"] = nested.string();
  EXPECT_EQ(me_.ok("export_channel_transcript", elsewhere), 1);
  ASSERT_EQ(::stat(nested.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path() / "missing")) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(SoloSpace, PoisonedVaultLockAnswersEveryKind) {
  // Has to come before the lock is poisoned, since creating a workspace fails afterwards.
  const std::string space = create_lan_only();
  try {
    // The exception unwinds this block while `held` is alive, so the guard is released during a
    // failure, and that poisons the lock. The catch is empty because only the unwinding matters.
    auto held = me_.state().vault->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(me_.error("list_spaces"), "vault lock poisoned");
  EXPECT_EQ(me_.error("create_space", {{"name", "x"}}), "vault lock poisoned");
  EXPECT_EQ(me_.error("send_space_message", {{"spaceId", space}, {"channelId", channel_}, {"text", "x"}}),
            "vault lock poisoned");
  // The same search on a LAN-only workspace otherwise answers with the policy text, so the lock
  // failure takes precedence over the policy.
  EXPECT_EQ(me_.error("search_space_directory", {{"spaceId", space}, {"query", ""}}), "vault lock poisoned");
}

}  // namespace
}  // namespace quorvane::app
