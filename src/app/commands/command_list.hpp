/*
 * A compile-time table that ties each command name to an argument record, a run mode and a handle
 * flag. BodyOf turns the mode into the signature a body must have, and read_arguments walks
 * json_fields from first to last, stopping at the first failure, so the order of a tuple decides
 * which error the page sees. CommandBodies keeps one slot for each type in AllCommands and finds
 * it by position, so a new row must also be entered in that list before a body can be installed
 * for it.
 */
#pragma once
// The page's 78 commands: for each, its name, whether it runs on the
// calling thread (sync) or as a task of the run time (async), whether it
// receives the application handle, and its arguments with their JSON keys
// in reading order. Bodies are elsewhere (commands/*.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/commands/command_args.hpp"
#include "common/json/codec.hpp"
#include "crypto/group/model.hpp"
#include "crypto/message_body.hpp"
#include "store/models.hpp"

namespace quorvane::app::commands {

// Chooses the body's signature. Sync gives a function that borrows its context and answers a
// CommandResult directly; Async gives one that takes context and arguments by value and returns an
// awaitable. A row's mode and its installed body must therefore change together.
enum class Mode { Sync, Async };
// Second argument of CommandRow. Rows that leave it out get false, and their bodies find
// context.events null, so a body may use events only if its row passes this.
inline constexpr bool kHandle = true;

// Base that gives a row its two flags as static constants. It holds no data, because the table
// uses rows as types and never needs an object of one.
template <Mode M, bool Handle = false>
struct CommandRow {
  // BodyOf and unavailable_body both branch on this, so the placeholder and the real body of a row
  // have the same signature.
  static constexpr Mode mode = M;
  // The compiler does not hold a body to this flag: both kinds of row receive the same
  // CommandContext, and only its events pointer differs.
  static constexpr bool takes_handle = Handle;
};

// IndexOf peels types off the front and adds one for each until it meets the wanted row:
// ChangeVaultPassphrase stands first and gets 0, CompactVault gets 1 + 0 = 1. Asking for a type
// that is not listed does not compile. A type listed twice would be found at its first place only,
// leaving the second slot out of reach.
template <class... C>
struct CommandList {
  // Valid indexes run from 0 to size - 1.
  static constexpr std::size_t size = sizeof...(C);
};

// ---- vault, profile and maintenance ----

struct ChangeVaultPassphrase : CommandRow<Mode::Sync> {
  // The string is what the page knows the command by, and it also appears in error texts, as in:
  // command change_vault_passphrase is not available yet. The C++ type can be renamed freely; this
  // text cannot.
  static constexpr std::string_view name = "change_vault_passphrase";
  // Both passphrases are optional, so all four combinations of present and absent reach the body.
  // A missing one arrives as nullopt, which is not the same as an empty string.
  struct Args {
    std::optional<std::string> current_passphrase;
    std::optional<std::string> new_passphrase;
    // The same text as the row's name, declared again on the record; keep the two alike.
    static constexpr std::string_view json_name = "change_vault_passphrase";
    // Pairs each JSON key with a pointer to the member that read_arguments assigns. Keys are
    // camelCase and members snake_case, so the pairing is kept by hand. A member left out of the
    // tuple would never be filled, and no error would tell. It is constexpr because the reader
    // stores the tuple in a constexpr variable.
    static constexpr auto json_fields() {
      return std::tuple{json::field("currentPassphrase", &Args::current_passphrase),
                        json::field("newPassphrase", &Args::new_passphrase)};
    }
  };
};

// NoArgs has an empty field tuple, so read_arguments returns before it parses anything. Stray
// keys, text that is not JSON and even a bytes payload are accepted here, as in the other NoArgs
// rows.
struct CompactVault : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "compact_vault";
  using Args = NoArgs;
};

// With no arguments and no handle, the body has only the shared AppState and the executor of its
// context to work from.
struct GetAppDiagnostics : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "get_app_diagnostics";
  using Args = NoArgs;
};

struct GetProfile : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "get_profile";
  using Args = NoArgs;
};

struct GetVaultStatus : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "get_vault_status";
  using Args = NoArgs;
};

struct GetVaultStorageStats : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "get_vault_storage_stats";
  using Args = NoArgs;
};

// Without the handle the body cannot announce the lock through context.events, whereas
// unlock_vault does receive it.
struct LockVault : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "lock_vault";
  using Args = NoArgs;
};

struct SetReadReceiptsEnabled : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "set_read_receipts_enabled";
  // The page sends the wanted state and not a request to flip it, so repeating a call asks for the
  // same result.
  struct Args {
    // The braces start the flag at false, so a record built without the reader holds no
    // indeterminate value.
    bool enabled{};
    static constexpr std::string_view json_name = "set_read_receipts_enabled";
    static constexpr auto json_fields() {
      return std::tuple{json::field("enabled", &Args::enabled)};
    }
  };
};

// ---- vault set-up, unlock and settings ----

struct InitializeVault : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "initialize_vault";
  // Only the display name is a plain string. A payload with nothing but displayName fills that
  // member and leaves the other five at nullopt, so the body has to supply what they stand for.
  struct Args {
    std::string display_name;
    std::optional<std::string> passphrase;
    // Read by the type's own codec, so a value the codec refuses is answered with an invalid args
    // text before the body runs.
    std::optional<store::TransportMode> transport_mode;
    std::optional<std::string> relay_url;
    std::optional<std::string> relay_token;
    // Three states: absent, false and true. Testing the optional itself asks whether the key was
    // sent, not whether the answer was yes.
    std::optional<bool> start_embedded_server;
    static constexpr std::string_view json_name = "initialize_vault";
    static constexpr auto json_fields() {
      return std::tuple{json::field("displayName", &Args::display_name),
                        json::field("passphrase", &Args::passphrase),
                        json::field("transportMode", &Args::transport_mode),
                        json::field("relayUrl", &Args::relay_url),
                        json::field("relayToken", &Args::relay_token),
                        json::field("startEmbeddedServer", &Args::start_embedded_server)};
    }
  };
};

// Mode and handle are independent: this body may co_await, yet its context.events is null.
struct ReplenishPrekeys : CommandRow<Mode::Async> {
  static constexpr std::string_view name = "replenish_prekeys";
  using Args = NoArgs;
};

struct UnlockVault : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "unlock_vault";
  struct Args {
    // A missing passphrase is not refused while reading; the body receives nullopt and decides
    // whether it can go on without one.
    std::optional<std::string> passphrase;
    static constexpr std::string_view json_name = "unlock_vault";
    static constexpr auto json_fields() {
      return std::tuple{json::field("passphrase", &Args::passphrase)};
    }
  };
};

struct UpdateSettings : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "update_settings";
  // Each member is optional, so the page can send only what changed: {"lanEnabled":false} fills
  // one member and leaves the other seven at nullopt. The body must keep an explicit false apart
  // from a missing key.
  struct Args {
    std::optional<std::string> display_name;
    std::optional<store::TransportMode> transport_mode;
    std::optional<std::string> relay_url;
    std::optional<std::string> relay_token;
    // A key of its own, because a missing relayToken only says that no new token was sent. Both
    // keys can arrive together, and nothing in this record says which one wins.
    std::optional<bool> clear_relay_token;
    std::optional<bool> server_discoverable;
    std::optional<bool> lan_enabled;
    // The type limits the port to 0 through 65535. Zero counts as a value that was sent, distinct
    // from nullopt.
    std::optional<std::uint16_t> embedded_relay_port;
    static constexpr std::string_view json_name = "update_settings";
    static constexpr auto json_fields() {
      return std::tuple{json::field("displayName", &Args::display_name),
                        json::field("transportMode", &Args::transport_mode),
                        json::field("relayUrl", &Args::relay_url),
                        json::field("relayToken", &Args::relay_token),
                        json::field("clearRelayToken", &Args::clear_relay_token),
                        json::field("serverDiscoverable", &Args::server_discoverable),
                        json::field("lanEnabled", &Args::lan_enabled),
                        json::field("embeddedRelayPort", &Args::embedded_relay_port)};
    }
  };
};

// ---- network and relays ----

struct GetNetworkStatus : CommandRow<Mode::Sync> {
  // A sync body cannot co_await, so this one has to answer from what the state already holds;
  // waiting on the network here would hold up the calling thread.
  static constexpr std::string_view name = "get_network_status";
  using Args = NoArgs;
};

struct SearchServerDirectory : CommandRow<Mode::Async> {
  static constexpr std::string_view name = "search_server_directory";
  struct Args {
    // An empty string is a valid value to the reader, so an empty query reaches the body.
    std::string query;
    static constexpr std::string_view json_name = "search_server_directory";
    static constexpr auto json_fields() {
      return std::tuple{json::field("query", &Args::query)};
    }
  };
};

struct StartEmbeddedRelay : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "start_embedded_relay";
  struct Args {
    // Not optional here, unlike embeddedRelayPort in update_settings, where a missing key can mean
    // that the port was not changed.
    std::uint16_t port{};
    std::optional<std::string> access_token;
    // A plain bool, unlike startEmbeddedServer in initialize_vault, so the body has no third state
    // to deal with.
    bool connect_self{};
    static constexpr std::string_view json_name = "start_embedded_relay";
    static constexpr auto json_fields() {
      return std::tuple{json::field("port", &Args::port),
                        json::field("accessToken", &Args::access_token),
                        json::field("connectSelf", &Args::connect_self)};
    }
  };
};

// The one sync row that takes the handle. Its body may use context.events, but it borrows the
// context by reference, so a task it leaves running must copy what it needs.
struct StopEmbeddedRelay : CommandRow<Mode::Sync, kHandle> {
  static constexpr std::string_view name = "stop_embedded_relay";
  using Args = NoArgs;
};

struct TestRelayServer : CommandRow<Mode::Async> {
  static constexpr std::string_view name = "test_relay_server";
  // The relay to try is described by the call itself and not looked up in the saved settings. If
  // relayToken is left out the body sees nullopt, not a stored token.
  struct Args {
    std::string relay_url;
    std::optional<std::string> relay_token;
    static constexpr std::string_view json_name = "test_relay_server";
    static constexpr auto json_fields() {
      return std::tuple{json::field("relayUrl", &Args::relay_url),
                        json::field("relayToken", &Args::relay_token)};
    }
  };
};

// ---- contacts ----

struct AddContactByInvite : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "add_contact_by_invite";
  // The invite travels as one unparsed string. Reading checks only that it is a string, so a
  // malformed invite is an error of the body and does not carry the invalid args wording.
  struct Args {
    std::string invite_uri;
    static constexpr std::string_view json_name = "add_contact_by_invite";
    static constexpr auto json_fields() {
      return std::tuple{json::field("inviteUri", &Args::invite_uri)};
    }
  };
};

// Async, unlike the invite row above. A body that awaits between reading the id and storing the
// contact must expect the shared state to have changed in the meantime.
struct AddContactByPeerId : CommandRow<Mode::Async> {
  static constexpr std::string_view name = "add_contact_by_peer_id";
  struct Args {
    std::string peer_id;
    static constexpr std::string_view json_name = "add_contact_by_peer_id";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id)};
    }
  };
};

struct AddContactFromLan : CommandRow<Mode::Async> {
  static constexpr std::string_view name = "add_contact_from_lan";
  struct Args {
    // Only an address is given, so the peer's id is not known from the arguments and the body has
    // to find it out.
    std::string endpoint_url;
    static constexpr std::string_view json_name = "add_contact_from_lan";
    static constexpr auto json_fields() {
      return std::tuple{json::field("endpointUrl", &Args::endpoint_url)};
    }
  };
};

struct DeleteContact : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "delete_contact";
  // Reading does not check that the id belongs to a contact; an unknown one reaches the body like
  // any other string.
  struct Args {
    std::string peer_id;
    static constexpr std::string_view json_name = "delete_contact";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id)};
    }
  };
};

struct ListContacts : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "list_contacts";
  using Args = NoArgs;
};

struct OpenSelfNotes : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "open_self_notes";
  using Args = NoArgs;
};

struct RenameContact : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "rename_contact";
  // peerId is read before displayName. For {"peerId":1,"displayName":2} the answer names peerId
  // alone, since no further key is read after a failure.
  struct Args {
    std::string peer_id;
    std::string display_name;
    static constexpr std::string_view json_name = "rename_contact";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id),
                        json::field("displayName", &Args::display_name)};
    }
  };
};

struct SetContactBlocked : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "set_contact_blocked";
  // Blocking reaches beyond the contact list: once the store marks a contact blocked,
  // send_call_signal answers permission denied for it, as the call tests check.
  struct Args {
    std::string peer_id;
    bool blocked{};
    static constexpr std::string_view json_name = "set_contact_blocked";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id),
                        json::field("blocked", &Args::blocked)};
    }
  };
};

struct SetContactMuted : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "set_contact_muted";
  // The contact flags share one shape, peerId and then a bool, but each has its own key.
  // {"peerId":"p","blocked":true} sent to this command fails for want of muted and does not set
  // the wrong flag.
  struct Args {
    std::string peer_id;
    bool muted{};
    static constexpr std::string_view json_name = "set_contact_muted";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id),
                        json::field("muted", &Args::muted)};
    }
  };
};

struct SetContactPinned : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "set_contact_pinned";
  struct Args {
    std::string peer_id;
    // Says on or off only; an order among pinned contacts cannot be expressed through this call.
    bool pinned{};
    static constexpr std::string_view json_name = "set_contact_pinned";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id),
                        json::field("pinned", &Args::pinned)};
    }
  };
};

struct SetContactVerified : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "set_contact_verified";
  // The payload holds the outcome alone, with no fingerprint or code, so any comparison has to
  // happen before the call.
  struct Args {
    std::string peer_id;
    bool verified{};
    static constexpr std::string_view json_name = "set_contact_verified";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id),
                        json::field("verified", &Args::verified)};
    }
  };
};

// ---- sending direct messages ----

struct RetryDmMessage : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "retry_dm_message";
  // The text is not sent again. The message is named by conversation and id, so the body must take
  // its content from what is stored.
  struct Args {
    std::string peer_id;
    std::string msg_id;
    static constexpr std::string_view json_name = "retry_dm_message";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id),
                        json::field("msgId", &Args::msg_id)};
    }
  };
};

struct SendDmRich : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "send_dm_rich";
  // Begins with the two keys of send_message and adds two that may be left out. With only peerId
  // and text, both rows receive the same information.
  struct Args {
    std::string peer_id;
    // Not optional, so a message that is only an attachment still sends this key; an empty string
    // passes the reader.
    std::string text;
    std::optional<std::string> reply_to_msg_id;
    // A nested record with its own field list. A fault inside it is reported under the key
    // attachment, because invalid_args is given the outer field's name. The Base64 in data_b64 is
    // still undecoded text at this point.
    std::optional<AttachmentUploadInput> attachment;
    static constexpr std::string_view json_name = "send_dm_rich";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id),
                        json::field("text", &Args::text),
                        json::field("replyToMsgId", &Args::reply_to_msg_id),
                        json::field("attachment", &Args::attachment)};
    }
  };
};

struct SendMessage : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "send_message";
  // A bytes payload fails at the first field, so the answer begins: invalid args, then peerId,
  // then the command's name. The text key is not mentioned.
  struct Args {
    std::string peer_id;
    std::string text;
    static constexpr std::string_view json_name = "send_message";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id),
                        json::field("text", &Args::text)};
    }
  };
};

// ---- direct-message changes and conversation state ----

struct ClearDmHistory : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "clear_dm_history";
  // This row is sync while delete_dm_message is async: its body has no way to wait for a delivery
  // to the peer.
  struct Args {
    std::string peer_id;
    static constexpr std::string_view json_name = "clear_dm_history";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id)};
    }
  };
};

struct DeleteDmMessage : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "delete_dm_message";
  // Both ids are plain strings, so a body that swaps them still compiles. Take them by member name
  // and not by position.
  struct Args {
    std::string peer_id;
    std::string msg_id;
    static constexpr std::string_view json_name = "delete_dm_message";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id),
                        json::field("msgId", &Args::msg_id)};
    }
  };
};

struct EditDmMessage : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "edit_dm_message";
  struct Args {
    std::string peer_id;
    std::string msg_id;
    // Holds the full new text and not a difference from the old one. An empty string gets through
    // reading.
    std::string new_text;
    static constexpr std::string_view json_name = "edit_dm_message";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id),
                        json::field("msgId", &Args::msg_id),
                        json::field("newText", &Args::new_text)};
    }
  };
};

struct ListMessages : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "list_messages";
  // No length is taken: the page can choose where the window ends through before, but not how many
  // messages it holds.
  struct Args {
    std::string peer_id;
    // A message of the conversation: the window then ends just before it.
    std::optional<std::string> before;
    static constexpr std::string_view json_name = "list_messages";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id), json::field("before", &Args::before)};
    }
  };
};

struct MarkAllConversationsRead : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "mark_all_conversations_read";
  using Args = NoArgs;
};

// Async, whereas mark_all_conversations_read above is sync: only this body can co_await a send. It
// still has no handle, so context.events is null.
struct MarkConversationRead : CommandRow<Mode::Async> {
  static constexpr std::string_view name = "mark_conversation_read";
  struct Args {
    std::string peer_id;
    static constexpr std::string_view json_name = "mark_conversation_read";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id)};
    }
  };
};

// Sync although it sends: the body cannot co_await the delivery. Sending in the background takes
// context.executor, and the task must own the arguments it uses.
struct SendTypingIndicator : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "send_typing_indicator";
  struct Args {
    std::string peer_id;
    // One command serves both the start and the end of typing.
    bool is_typing{};
    static constexpr std::string_view json_name = "send_typing_indicator";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id),
                        json::field("isTyping", &Args::is_typing)};
    }
  };
};

struct SetDmDisappearingTimer : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "set_dm_disappearing_timer";
  struct Args {
    std::string peer_id;
    // Whole seconds, so one day is 86400. The value is neither signed nor optional, so turning the
    // timer off needs a number of its own and cannot be said by leaving the key out.
    std::uint64_t ttl_secs{};
    static constexpr std::string_view json_name = "set_dm_disappearing_timer";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id),
                        json::field("ttlSecs", &Args::ttl_secs)};
    }
  };
};

struct ToggleDmReaction : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "toggle_dm_reaction";
  // Names the emoji but not whether it should end up on or off, so the body works out the new
  // state from the stored one. Sending the same call twice is therefore not the same as sending it
  // once.
  struct Args {
    std::string peer_id;
    std::string msg_id;
    std::string emoji;
    static constexpr std::string_view json_name = "toggle_dm_reaction";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id),
                        json::field("msgId", &Args::msg_id),
                        json::field("emoji", &Args::emoji)};
    }
  };
};

// ---- forwarding and stars ----

struct ForwardMessage : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "forward_message";
  // The target is spread over three optional keys, and the reader checks each alone. None of them,
  // all of them, or a channel without its workspace pass reading, so the body must check that the
  // combination names one target.
  struct Args {
    // A plain string, so its form is checked by the body and not while reading.
    std::string source_scope;
    std::string source_msg_id;
    std::optional<std::string> target_peer_id;
    std::optional<std::string> target_space_id;
    std::optional<std::string> target_channel_id;
    static constexpr std::string_view json_name = "forward_message";
    static constexpr auto json_fields() {
      return std::tuple{json::field("sourceScope", &Args::source_scope),
                        json::field("sourceMsgId", &Args::source_msg_id),
                        json::field("targetPeerId", &Args::target_peer_id),
                        json::field("targetSpaceId", &Args::target_space_id),
                        json::field("targetChannelId", &Args::target_channel_id)};
    }
  };
};

struct ListStarredMessages : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "list_starred_messages";
  using Args = NoArgs;
};

struct ToggleStarredMessage : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "toggle_starred_message";
  // Sync and without the handle, unlike the reaction toggles, so the body changes the star without
  // waiting for a delivery. Like them it carries no wanted state.
  struct Args {
    std::string scope;
    std::string msg_id;
    static constexpr std::string_view json_name = "toggle_starred_message";
    static constexpr auto json_fields() {
      return std::tuple{json::field("scope", &Args::scope),
                        json::field("msgId", &Args::msg_id)};
    }
  };
};

// ---- backup and device transfer ----

struct ExportEncryptedBackup : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "export_encrypted_backup";
  // The backup passphrase is not optional, unlike the vault passphrases above, so leaving the key
  // out is refused while reading. An empty string still reaches the body.
  struct Args {
    std::string backup_passphrase;
    std::string dest_path;
    static constexpr std::string_view json_name = "export_encrypted_backup";
    static constexpr auto json_fields() {
      return std::tuple{json::field("backupPassphrase", &Args::backup_passphrase),
                        json::field("destPath", &Args::dest_path)};
    }
  };
};

// Takes the handle: after a swap that failed it brings the old vault's transports back.
struct ReceiveDeviceTransfer : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "receive_device_transfer";
  struct Args {
    // Takes either form in one string; telling them apart is left to the body.
    std::string transfer_uri_or_url;
    // When no code is sent the body sees nullopt, and has to judge whether the first string gives
    // it enough to go on.
    std::optional<std::string> pairing_code;
    static constexpr std::string_view json_name = "receive_device_transfer";
    static constexpr auto json_fields() {
      return std::tuple{json::field("transferUriOrUrl", &Args::transfer_uri_or_url),
                        json::field("pairingCode", &Args::pairing_code)};
    }
  };
};

// The arguments have the same shape as those of the export, but the export is sync without the
// handle and this is async with it, so the two bodies have different signatures.
struct RestoreEncryptedBackup : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "restore_encrypted_backup";
  struct Args {
    std::string backup_passphrase;
    std::string src_path;
    static constexpr std::string_view json_name = "restore_encrypted_backup";
    static constexpr auto json_fields() {
      return std::tuple{json::field("backupPassphrase", &Args::backup_passphrase),
                        json::field("srcPath", &Args::src_path)};
    }
  };
};

// Nothing comes from the page, so whatever the receiving device needs to connect must be produced
// by the body and handed back in its answer or through the handle.
struct StartDeviceTransfer : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "start_device_transfer";
  using Args = NoArgs;
};

// Names no transfer: the body has to find the running one through the state, and must also cope
// with there being none.
struct StopDeviceTransfer : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "stop_device_transfer";
  using Args = NoArgs;
};

// ---- search, purge, transcripts and attachment files ----

struct ExportDmTranscript : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "export_dm_transcript";
  struct Args {
    std::string peer_id;
    // A string and not an enum, so an unknown format passes reading and has to be refused by the
    // body.
    std::string format;
    std::string dest_path;
    static constexpr std::string_view json_name = "export_dm_transcript";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id),
                        json::field("format", &Args::format),
                        json::field("destPath", &Args::dest_path)};
    }
  };
};

// No cut-off time is passed, so the page cannot choose what counts as expired; that is judged on
// the native side.
struct PurgeExpiredMessages : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "purge_expired_messages";
  using Args = NoArgs;
};

struct SaveAttachmentToPath : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "save_attachment_to_path";
  // The attachment is named by its id alone, without a conversation or channel, so the id must be
  // enough for the body to find it.
  struct Args {
    std::string attachment_id;
    std::string dest_path;
    static constexpr std::string_view json_name = "save_attachment_to_path";
    static constexpr auto json_fields() {
      return std::tuple{json::field("attachmentId", &Args::attachment_id),
                        json::field("destPath", &Args::dest_path)};
    }
  };
};

// Sync, unlike the two directory searches, so the whole search runs on the calling thread and a
// slow one holds it up.
struct SearchLocalVault : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "search_local_vault";
  struct Args {
    std::string query;
    static constexpr std::string_view json_name = "search_local_vault";
    static constexpr auto json_fields() {
      return std::tuple{json::field("query", &Args::query)};
    }
  };
};

// ---- calls ----

struct RecordCallLog : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "record_call_log";
  // Direction, media and outcome are free strings, while send_call_signal reads media as an enum.
  // An unexpected spelling is therefore not refused: the call tests send Incoming and VIDEO and
  // get an entry marked outgoing and audio.
  struct Args {
    std::string peer_id;
    std::string direction;
    std::string media;
    std::string outcome;
    // The full 64-bit range is kept: the tests send 18446744073709551615 and find the same digits
    // in the stored text.
    std::uint64_t duration_secs{};
    static constexpr std::string_view json_name = "record_call_log";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id),
                        json::field("direction", &Args::direction),
                        json::field("media", &Args::media),
                        json::field("outcome", &Args::outcome),
                        json::field("durationSecs", &Args::duration_secs)};
    }
  };
};

struct SendCallSignal : CommandRow<Mode::Async> {
  static constexpr std::string_view name = "send_call_signal";
  // One record serves each kind of signal, so the parts that only some kinds carry are optional.
  // The reader does not check that the kind and its parts belong together.
  struct Args {
    std::string peer_id;
    std::string call_id;
    // Checked while reading: the tests send ring and get an invalid args text for signalKind,
    // before the vault is opened for sealing.
    crypto::CallSignalKind signal_kind{};
    // The spelling must match exactly; Audio with a capital letter is refused.
    crypto::CallMediaKind media{};
    std::optional<std::string> sdp;
    // JSON inside a JSON string: it is read as text here and not parsed.
    std::optional<std::string> candidate_json;
    static constexpr std::string_view json_name = "send_call_signal";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peerId", &Args::peer_id),
                        json::field("callId", &Args::call_id),
                        json::field("signalKind", &Args::signal_kind),
                        json::field("media", &Args::media),
                        json::field("sdp", &Args::sdp),
                        json::field("candidateJson", &Args::candidate_json)};
    }
  };
};

// ---- workspaces ----

struct CreateSpace : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "create_space";
  struct Args {
    // Inside Args this member hides the row's static name. &Args::name below points to the
    // workspace's name, while CreateSpace::name remains the name of the command.
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> initial_channel_name;
    // Optional here but plain in update_space_settings: creation can leave the choice to the body,
    // while an update has to state a policy each time.
    std::optional<crypto::group::SpaceTransportPolicy> transport_policy;
    std::optional<std::string> relay_url;
    std::optional<std::string> relay_token;
    std::optional<bool> allow_lan_hybrid;
    static constexpr std::string_view json_name = "create_space";
    static constexpr auto json_fields() {
      return std::tuple{json::field("name", &Args::name),
                        json::field("description", &Args::description),
                        json::field("initialChannelName", &Args::initial_channel_name),
                        json::field("transportPolicy", &Args::transport_policy),
                        json::field("relayUrl", &Args::relay_url),
                        json::field("relayToken", &Args::relay_token),
                        json::field("allowLanHybrid", &Args::allow_lan_hybrid)};
    }
  };
};

struct CreateSpaceChannel : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "create_space_channel";
  struct Args {
    std::string space_id;
    std::string name;
    std::optional<std::string> topic;
    // The same key is a plain string in update_space_channel. A wrong spelling is refused by the
    // reader here but reaches the body there, so the two commands answer it with different texts.
    std::optional<crypto::group::ChannelWritePolicy> write_policy;
    static constexpr std::string_view json_name = "create_space_channel";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("name", &Args::name),
                        json::field("topic", &Args::topic),
                        json::field("writePolicy", &Args::write_policy)};
    }
  };
};

struct DeleteSpaceChannel : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "delete_space_channel";
  // The reader does not check that the channel belongs to the workspace; the body has to look the
  // pair up together.
  struct Args {
    std::string space_id;
    std::string channel_id;
    static constexpr std::string_view json_name = "delete_space_channel";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("channelId", &Args::channel_id)};
    }
  };
};

struct DeleteSpaceMessage : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "delete_space_message";
  // The ids run from the widest scope to the narrowest. An empty object {} is answered with an
  // error about spaceId alone, although all three keys are missing.
  struct Args {
    std::string space_id;
    std::string channel_id;
    std::string msg_id;
    static constexpr std::string_view json_name = "delete_space_message";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("channelId", &Args::channel_id),
                        json::field("msgId", &Args::msg_id)};
    }
  };
};

struct EditSpaceMessage : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "edit_space_message";
  // The keys of the deletion with newText added at the end, so a bad id is reported before a bad
  // text.
  struct Args {
    std::string space_id;
    std::string channel_id;
    std::string msg_id;
    std::string new_text;
    static constexpr std::string_view json_name = "edit_space_message";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("channelId", &Args::channel_id),
                        json::field("msgId", &Args::msg_id),
                        json::field("newText", &Args::new_text)};
    }
  };
};

struct ExportChannelTranscript : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "export_channel_transcript";
  // The channel counterpart of export_dm_transcript: two ids take the place of peerId, while
  // format and destPath keep their keys and come last again.
  struct Args {
    std::string space_id;
    std::string channel_id;
    std::string format;
    std::string dest_path;
    static constexpr std::string_view json_name = "export_channel_transcript";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("channelId", &Args::channel_id),
                        json::field("format", &Args::format),
                        json::field("destPath", &Args::dest_path)};
    }
  };
};

struct InviteSpaceMember : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "invite_space_member";
  struct Args {
    std::string space_id;
    std::string peer_id;
    // nullopt when the page names no role, which leaves the choice to the body.
    // set_space_member_role takes it as a plain value, since a change of role without a role would
    // say nothing.
    std::optional<crypto::group::SpaceRole> role;
    static constexpr std::string_view json_name = "invite_space_member";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("peerId", &Args::peer_id),
                        json::field("role", &Args::role)};
    }
  };
};

struct LeaveOrDeleteSpace : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "leave_or_delete_space";
  // One command covers both outcomes, and no key says which is meant, so the body must settle it
  // from what it knows of the workspace.
  struct Args {
    std::string space_id;
    // Join again through this peer's invitation, refused while the workspace was held.
    std::optional<std::string> accept_invitation_from;
    static constexpr std::string_view json_name = "leave_or_delete_space";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("acceptInvitationFrom", &Args::accept_invitation_from)};
    }
  };
};

struct ListSpaceMessages : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "list_space_messages";
  // Paging goes by a known post and not by a page number, so posts that arrive between two calls
  // do not shift the end of the window.
  struct Args {
    std::string space_id;
    std::string channel_id;
    // A post of the channel: the window then ends just before it.
    std::optional<std::string> before;
    static constexpr std::string_view json_name = "list_space_messages";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id), json::field("channelId", &Args::channel_id),
                        json::field("before", &Args::before)};
    }
  };
};

struct ListSpaces : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "list_spaces";
  using Args = NoArgs;
};

struct ListThreadReplies : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "list_thread_replies";
  struct Args {
    std::string space_id;
    std::string channel_id;
    // The send commands for workspaces use the same key, but there it is optional, because a post
    // need not belong to a thread.
    std::string thread_root_id;
    // A reply of the thread: the window then ends just before it.
    std::optional<std::string> before;
    static constexpr std::string_view json_name = "list_thread_replies";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id), json::field("channelId", &Args::channel_id),
                        json::field("threadRootId", &Args::thread_root_id), json::field("before", &Args::before)};
    }
  };
};

struct MarkSpaceChannelRead : CommandRow<Mode::Sync> {
  static constexpr std::string_view name = "mark_space_channel_read";
  // Sync, unlike mark_conversation_read for direct messages, so the body cannot co_await a send.
  struct Args {
    std::string space_id;
    std::string channel_id;
    static constexpr std::string_view json_name = "mark_space_channel_read";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("channelId", &Args::channel_id)};
    }
  };
};

struct PinSpaceMessage : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "pin_space_message";
  struct Args {
    std::string space_id;
    std::string channel_id;
    std::string msg_id;
    // The wanted state, so one command both pins and unpins, and a repeated call asks for nothing
    // new.
    bool pinned{};
    static constexpr std::string_view json_name = "pin_space_message";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("channelId", &Args::channel_id),
                        json::field("msgId", &Args::msg_id),
                        json::field("pinned", &Args::pinned)};
    }
  };
};

struct RemoveSpaceMember : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "remove_space_member";
  // Any string passes as peerId, the local user's own id included. Leaving has a command of its
  // own, so the body must decide what such a call means.
  struct Args {
    std::string space_id;
    std::string peer_id;
    static constexpr std::string_view json_name = "remove_space_member";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("peerId", &Args::peer_id)};
    }
  };
};

struct RotateSpaceEpoch : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "rotate_space_epoch";
  struct Args {
    std::string space_id;
    // Free text that may be left out; the reader puts no default in its place.
    std::optional<std::string> reason;
    static constexpr std::string_view json_name = "rotate_space_epoch";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("reason", &Args::reason)};
    }
  };
};

struct SearchSpaceDirectory : CommandRow<Mode::Async> {
  static constexpr std::string_view name = "search_space_directory";
  // Limited to one workspace by spaceId, where search_server_directory takes the query alone.
  struct Args {
    std::string space_id;
    std::string query;
    static constexpr std::string_view json_name = "search_space_directory";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("query", &Args::query)};
    }
  };
};

struct SendSpaceHuddleSignal : CommandRow<Mode::Async> {
  static constexpr std::string_view name = "send_space_huddle_signal";
  // Resembles send_call_signal, but a signal here belongs to a channel and may name no single
  // peer, which is why targetPeerId is optional. A body must handle nullopt there before it
  // addresses anyone.
  struct Args {
    std::string space_id;
    std::string channel_id;
    std::optional<std::string> target_peer_id;
    // The key is kind, not signalKind as in send_call_signal, and its type is separate from the
    // one used for direct calls.
    crypto::group::HuddleSignalKind kind{};
    // Not optional, so the page states it with each signal, whatever the kind.
    bool muted{};
    std::optional<std::string> sdp;
    std::optional<std::string> candidate_json;
    static constexpr std::string_view json_name = "send_space_huddle_signal";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("channelId", &Args::channel_id),
                        json::field("targetPeerId", &Args::target_peer_id),
                        json::field("kind", &Args::kind),
                        json::field("muted", &Args::muted),
                        json::field("sdp", &Args::sdp),
                        json::field("candidateJson", &Args::candidate_json)};
    }
  };
};

struct SendSpaceMessage : CommandRow<Mode::Async> {
  static constexpr std::string_view name = "send_space_message";
  // Unlike send_message this row has no handle: context.events is null, and the body cannot
  // announce the new post through it.
  struct Args {
    std::string space_id;
    std::string channel_id;
    std::string text;
    std::optional<std::string> thread_root_id;
    static constexpr std::string_view json_name = "send_space_message";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("channelId", &Args::channel_id),
                        json::field("text", &Args::text),
                        json::field("threadRootId", &Args::thread_root_id)};
    }
  };
};

struct SendSpaceMessageRich : CommandRow<Mode::Async> {
  static constexpr std::string_view name = "send_space_message_rich";
  struct Args {
    std::string space_id;
    std::string channel_id;
    std::string text;
    std::optional<std::string> thread_root_id;
    // Read last, so a missing spaceId is answered before the upload is turned into a record. The
    // payload's text has by then already been parsed as a whole.
    std::optional<AttachmentUploadInput> attachment;
    static constexpr std::string_view json_name = "send_space_message_rich";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("channelId", &Args::channel_id),
                        json::field("text", &Args::text),
                        json::field("threadRootId", &Args::thread_root_id),
                        json::field("attachment", &Args::attachment)};
    }
  };
};

struct SetChannelDisappearingTimer : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "set_channel_disappearing_timer";
  struct Args {
    std::string space_id;
    std::string channel_id;
    // The same unit and width as ttlSecs in set_dm_disappearing_timer.
    std::uint64_t ttl_secs{};
    static constexpr std::string_view json_name = "set_channel_disappearing_timer";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("channelId", &Args::channel_id),
                        json::field("ttlSecs", &Args::ttl_secs)};
    }
  };
};

struct SetSpaceMemberRole : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "set_space_member_role";
  struct Args {
    std::string space_id;
    std::string peer_id;
    // Uses the same type as the role of an invitation, so both commands accept the same spellings.
    crypto::group::SpaceRole role{};
    static constexpr std::string_view json_name = "set_space_member_role";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("peerId", &Args::peer_id),
                        json::field("role", &Args::role)};
    }
  };
};

struct ToggleSpaceReaction : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "toggle_space_reaction";
  // The payload does not say who reacts; the body has to take the local identity from the state.
  struct Args {
    std::string space_id;
    std::string channel_id;
    std::string msg_id;
    std::string emoji;
    static constexpr std::string_view json_name = "toggle_space_reaction";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("channelId", &Args::channel_id),
                        json::field("msgId", &Args::msg_id),
                        json::field("emoji", &Args::emoji)};
    }
  };
};

struct UpdateSpaceChannel : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "update_space_channel";
  // Nothing here is optional, so the editable fields are sent as a set. To change only the topic,
  // the page must send the current name and write policy along with it.
  struct Args {
    std::string space_id;
    std::string channel_id;
    std::string name;
    // A plain string, unlike the topic in create_space_channel, so having no topic can only be
    // said with an empty one.
    std::string topic;
    // Arrives unchecked, so the body has to turn it into a policy and refuse a spelling it does
    // not know.
    std::string write_policy;
    static constexpr std::string_view json_name = "update_space_channel";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("channelId", &Args::channel_id),
                        json::field("name", &Args::name),
                        json::field("topic", &Args::topic),
                        json::field("writePolicy", &Args::write_policy)};
    }
  };
};

struct UpdateSpaceSettings : CommandRow<Mode::Async, kHandle> {
  static constexpr std::string_view name = "update_space_settings";
  // Mixes two styles: spaceId, name and transportPolicy are sent each time, while the other five
  // keys may be left out and then arrive as nullopt.
  struct Args {
    std::string space_id;
    std::string name;
    // nullopt and an empty string stay distinct, so the body can tell a description that was not
    // sent from one that was emptied.
    std::optional<std::string> description;
    crypto::group::SpaceTransportPolicy transport_policy{};
    std::optional<std::string> relay_url;
    std::optional<std::string> relay_token;
    // Kept apart from relayToken as in update_settings, and here too both keys can arrive in one
    // call.
    std::optional<bool> clear_relay_token;
    std::optional<bool> allow_lan_hybrid;
    static constexpr std::string_view json_name = "update_space_settings";
    static constexpr auto json_fields() {
      return std::tuple{json::field("spaceId", &Args::space_id),
                        json::field("name", &Args::name),
                        json::field("description", &Args::description),
                        json::field("transportPolicy", &Args::transport_policy),
                        json::field("relayUrl", &Args::relay_url),
                        json::field("relayToken", &Args::relay_token),
                        json::field("clearRelayToken", &Args::clear_relay_token),
                        json::field("allowLanHybrid", &Args::allow_lan_hybrid)};
    }
  };
};

// Every command, in table order; a command's index is its place here.
using AllCommands = CommandList<ChangeVaultPassphrase,
                                CompactVault,
                                GetAppDiagnostics,
                                GetProfile,
                                GetVaultStatus,
                                GetVaultStorageStats,
                                LockVault,
                                SetReadReceiptsEnabled,
                                InitializeVault,
                                ReplenishPrekeys,
                                UnlockVault,
                                UpdateSettings,
                                GetNetworkStatus,
                                SearchServerDirectory,
                                StartEmbeddedRelay,
                                StopEmbeddedRelay,
                                TestRelayServer,
                                AddContactByInvite,
                                AddContactByPeerId,
                                AddContactFromLan,
                                DeleteContact,
                                ListContacts,
                                OpenSelfNotes,
                                RenameContact,
                                SetContactBlocked,
                                SetContactMuted,
                                SetContactPinned,
                                SetContactVerified,
                                RetryDmMessage,
                                SendDmRich,
                                SendMessage,
                                ClearDmHistory,
                                DeleteDmMessage,
                                EditDmMessage,
                                ListMessages,
                                MarkAllConversationsRead,
                                MarkConversationRead,
                                SendTypingIndicator,
                                SetDmDisappearingTimer,
                                ToggleDmReaction,
                                ForwardMessage,
                                ListStarredMessages,
                                ToggleStarredMessage,
                                ExportEncryptedBackup,
                                ReceiveDeviceTransfer,
                                RestoreEncryptedBackup,
                                StartDeviceTransfer,
                                StopDeviceTransfer,
                                ExportDmTranscript,
                                PurgeExpiredMessages,
                                SaveAttachmentToPath,
                                SearchLocalVault,
                                RecordCallLog,
                                SendCallSignal,
                                CreateSpace,
                                CreateSpaceChannel,
                                DeleteSpaceChannel,
                                DeleteSpaceMessage,
                                EditSpaceMessage,
                                ExportChannelTranscript,
                                InviteSpaceMember,
                                LeaveOrDeleteSpace,
                                ListSpaceMessages,
                                ListSpaces,
                                ListThreadReplies,
                                MarkSpaceChannelRead,
                                PinSpaceMessage,
                                RemoveSpaceMember,
                                RotateSpaceEpoch,
                                SearchSpaceDirectory,
                                SendSpaceHuddleSignal,
                                SendSpaceMessage,
                                SendSpaceMessageRich,
                                SetChannelDisappearingTimer,
                                SetSpaceMemberRole,
                                ToggleSpaceReaction,
                                UpdateSpaceChannel,
                                UpdateSpaceSettings>;

}  // namespace quorvane::app::commands
