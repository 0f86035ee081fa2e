#pragma once
// The workspace records the vault hands to the page (summaries, channels,
// members, channel messages, huddle signals) and the ones that stay in
// memory (routing, outgoing envelopes), with the lenient readers of stored
// enumeration texts, identifiers and the channel-name slug.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/codec.hpp"
#include "common/random.hpp"
#include "crypto/envelope.hpp"
#include "crypto/group/epoch_state.hpp"
#include "crypto/group/group_ciphertext.hpp"
#include "crypto/group/model.hpp"
#include "store/models.hpp"

namespace quorvane::store::space {

using crypto::group::ChannelWritePolicy;
using crypto::group::HuddleSignalKind;
using crypto::group::SpaceRole;
using crypto::group::SpaceTransportPolicy;

// ---- stored texts, read leniently (a text outside the list never fails) ----

// Exactly one of the five names gives that role; anything else `Member`.
SpaceRole read_space_role(std::string_view text);
// "hybrid", "custom_server", "lan_only"; anything else `ZinthoralServer`.
SpaceTransportPolicy read_transport_policy(std::string_view text);
// Exactly "moderators_and_above"; anything else `AllMembers`.
ChannelWritePolicy read_write_policy(std::string_view text);
// Stored epochs below 1 read as 1.
std::uint64_t read_epoch(std::int64_t stored);

// The rank of a role: owner 0 ... guest 4; a lower rank carries more rights.
constexpr int role_rank(SpaceRole role) { return static_cast<int>(role); }
constexpr bool is_admin_or_above(SpaceRole role) { return role_rank(role) <= 1; }
using crypto::group::is_moderator_or_above;

// ---- identifiers ----

// "spc_" and the first 16 hex digits of a fresh UUID v4.
std::string new_space_id(RandomSource& random);
// "ch_" and the first 12 hex digits of a fresh UUID v4.
std::string new_channel_id(RandomSource& random);

// The first 8 bytes of an epoch's confirmation tag as 16 lowercase hex digits.
std::string short_confirmation_tag(const crypto::group::GroupEpochState& state);

// The slug of a channel name the store makes: trimmed, leading '#' skipped,
// letters and digits lower-cased, runs of separators (white space, '-',
// '_') one '-', other characters dropped, '-' trimmed, at most 48
// characters; "genel" when nothing is left. Never fails.
std::string slugify_channel_name(std::string_view name);

// ---- page records ----

struct SpaceChannelSummary {
  std::string channel_id{};
  std::string space_id{};
  std::string name{};
  std::string topic{};
  ChannelWritePolicy write_policy = ChannelWritePolicy::AllMembers;
  std::uint32_t unread_count = 0;
  std::int64_t created_at_ms = 0;
  std::string created_by{};
  std::optional<std::string> last_message_preview{};  // the newest top-level message's whole text
  std::optional<std::int64_t> last_message_at_ms{};
  std::uint64_t disappearing_ttl_secs = 0;

  bool operator==(const SpaceChannelSummary&) const = default;

  static constexpr std::string_view json_name = "SpaceChannelSummary";
  static constexpr auto json_fields() {
    using C = SpaceChannelSummary;
    return std::tuple{json::field("channel_id", &C::channel_id),
                      json::field("space_id", &C::space_id),
                      json::field("name", &C::name),
                      json::field("topic", &C::topic),
                      json::field("write_policy", &C::write_policy),
                      json::field("unread_count", &C::unread_count),
                      json::field("created_at_ms", &C::created_at_ms),
                      json::field("created_by", &C::created_by),
                      json::field("last_message_preview", &C::last_message_preview),
                      json::field("last_message_at_ms", &C::last_message_at_ms),
                      json::field("disappearing_ttl_secs", &C::disappearing_ttl_secs)};
  }
};

struct SpaceMemberDto {
  std::string peer_id{};
  std::string display_name{};
  std::string ik_sign_pub_hex{};
  SpaceRole role = SpaceRole::Member;
  std::uint64_t joined_epoch = 1;
  std::int64_t joined_at_ms = 0;
  bool is_self = false;

  bool operator==(const SpaceMemberDto&) const = default;

  static constexpr std::string_view json_name = "SpaceMemberDto";
  static constexpr auto json_fields() {
    using M = SpaceMemberDto;
    return std::tuple{json::field("peer_id", &M::peer_id),           json::field("display_name", &M::display_name),
                      json::field("ik_sign_pub_hex", &M::ik_sign_pub_hex), json::field("role", &M::role),
                      json::field("joined_epoch", &M::joined_epoch), json::field("joined_at_ms", &M::joined_at_ms),
                      json::field("is_self", &M::is_self)};
  }
};

// An invitation to a workspace already held here, refused and kept so the
// user sees the clash and may leave and take it instead.
struct RefusedSpaceInvitation {
  std::string inviter_peer_id{};
  std::string inviter_name{};
  std::int64_t received_at_ms = 0;

  bool operator==(const RefusedSpaceInvitation&) const = default;

  static constexpr std::string_view json_name = "RefusedSpaceInvitation";
  static constexpr auto json_fields() {
    using R = RefusedSpaceInvitation;
    return std::tuple{json::field("inviter_peer_id", &R::inviter_peer_id),
                      json::field("inviter_name", &R::inviter_name),
                      json::field("received_at_ms", &R::received_at_ms)};
  }
};

struct SpaceSummary {
  std::string space_id{};
  std::string name{};
  std::string description{};
  SpaceTransportPolicy transport_policy = SpaceTransportPolicy::ZinthoralServer;
  std::optional<std::string> relay_url{};
  bool has_custom_relay_token = false;  // the token itself never reaches the page
  bool allow_lan_hybrid = false;
  std::uint64_t current_epoch = 1;
  std::string confirmation_tag_short{};
  // The newest epoch other members' commits or messages showed beyond
  // `current_epoch`: this device missed a key change. Absent when in step.
  std::optional<std::uint64_t> ahead_epoch_seen{};
  // The key change others moved on with waited too long or aged out: this
  // device cannot catch up, and a fresh invitation is the way back.
  bool cannot_catch_up = false;
  // Events members sent while this device was behind that found no room to
  // wait and were refused (counted for a week after the last one).
  std::uint32_t held_events_refused = 0;
  SpaceRole my_role = SpaceRole::Member;
  std::int64_t created_at_ms = 0;
  std::string created_by{};
  std::uint32_t unread_total = 0;
  std::vector<SpaceChannelSummary> channels{};  // oldest first
  std::vector<SpaceMemberDto> members{};        // member order
  std::vector<RefusedSpaceInvitation> refused_invitations{};  // oldest first

  bool operator==(const SpaceSummary&) const = default;

  static constexpr std::string_view json_name = "SpaceSummary";
  static constexpr auto json_fields() {
    using S = SpaceSummary;
    return std::tuple{json::field("space_id", &S::space_id),
                      json::field("name", &S::name),
                      json::field("description", &S::description),
                      json::field("transport_policy", &S::transport_policy),
                      json::field("relay_url", &S::relay_url),
                      json::field("has_custom_relay_token", &S::has_custom_relay_token),
                      json::field("allow_lan_hybrid", &S::allow_lan_hybrid),
                      json::field("current_epoch", &S::current_epoch),
                      json::field("confirmation_tag_short", &S::confirmation_tag_short),
                      json::field("ahead_epoch_seen", &S::ahead_epoch_seen),
                      json::field("cannot_catch_up", &S::cannot_catch_up, json::defaulted),
                      json::field("held_events_refused", &S::held_events_refused, json::defaulted),
                      json::field("my_role", &S::my_role),
                      json::field("created_at_ms", &S::created_at_ms),
                      json::field("created_by", &S::created_by),
                      json::field("unread_total", &S::unread_total),
                      json::field("channels", &S::channels),
                      json::field("members", &S::members),
                      json::field("refused_invitations", &S::refused_invitations, json::defaulted)};
  }
};

// Puts members in member order: rank first, then the display name
// lower-cased (full mapping) compared as UTF-8 bytes; ties keep their order.
void sort_members(std::vector<SpaceMemberDto>& members);

// The short account of a channel message's group ciphertext, stored in
// `proof_json` and shown as `proof`.
struct SpaceCiphertextProof {
  std::string protocol{};
  std::uint64_t epoch = 0;
  std::uint32_t generation = 0;
  std::string confirmation_tag_short{};
  std::string sender_sig_short{};  // first 16 characters of the signature's Base64
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256{};  // first 16 hex digits
  std::string wire_preview_b64{};   // at most 72 characters, then "…"

  bool operator==(const SpaceCiphertextProof&) const = default;

  static constexpr std::string_view json_name = "SpaceCiphertextProof";
  static constexpr auto json_fields() {
    using P = SpaceCiphertextProof;
    return std::tuple{json::field("protocol", &P::protocol),
                      json::field("epoch", &P::epoch),
                      json::field("generation", &P::generation),
                      json::field("confirmation_tag_short", &P::confirmation_tag_short),
                      json::field("sender_sig_short", &P::sender_sig_short),
                      json::field("ciphertext_bytes", &P::ciphertext_bytes),
                      json::field("ciphertext_sha256", &P::ciphertext_sha256),
                      json::field("wire_preview_b64", &P::wire_preview_b64)};
  }
};

inline constexpr std::string_view kSpaceProofProtocol = "MLS Epoch-Ratchet (ChaCha20-Poly1305 + Ed25519)";

// The proof of a group ciphertext. Never fails.
SpaceCiphertextProof build_space_ciphertext_proof(const crypto::group::GroupCiphertext& message);

// One channel message as the page receives it.
struct StoredSpaceMessage {
  std::string id{};
  std::string space_id{};
  std::string channel_id{};
  std::optional<std::string> thread_root_id{};
  std::string sender_peer_id{};
  std::string sender_name{};
  SpaceRole sender_role = SpaceRole::Member;
  std::uint64_t epoch = 1;
  std::uint32_t generation = 0;
  std::string text{};
  std::int64_t sent_at_ms = 0;
  std::string transport{};
  std::uint32_t reply_count = 0;
  std::optional<std::int64_t> last_reply_at_ms{};
  SpaceCiphertextProof proof{};
  std::optional<AttachmentMeta> attachment{};
  std::optional<std::int64_t> edited_at_ms{};
  std::optional<std::int64_t> expires_at_ms{};
  bool is_deleted = false;
  bool is_pinned = false;
  bool is_starred = false;
  std::vector<ReactionSummary> reactions{};
  // An own post whose copy for some member no road confirmed yet; it goes
  // again by itself.
  bool delivery_pending = false;

  bool operator==(const StoredSpaceMessage&) const = default;

  static constexpr std::string_view json_name = "StoredSpaceMessage";
  static constexpr auto json_fields() {
    using M = StoredSpaceMessage;
    return std::tuple{json::field("id", &M::id),
                      json::field("space_id", &M::space_id),
                      json::field("channel_id", &M::channel_id),
                      json::field("thread_root_id", &M::thread_root_id),
                      json::field("sender_peer_id", &M::sender_peer_id),
                      json::field("sender_name", &M::sender_name),
                      json::field("sender_role", &M::sender_role),
                      json::field("epoch", &M::epoch),
                      json::field("generation", &M::generation),
                      json::field("text", &M::text),
                      json::field("sent_at_ms", &M::sent_at_ms),
                      json::field("transport", &M::transport),
                      json::field("reply_count", &M::reply_count),
                      json::field("last_reply_at_ms", &M::last_reply_at_ms),
                      json::field("proof", &M::proof),
                      json::field("attachment", &M::attachment),
                      json::field("edited_at_ms", &M::edited_at_ms),
                      json::field("expires_at_ms", &M::expires_at_ms),
                      json::field("is_deleted", &M::is_deleted),
                      json::field("is_pinned", &M::is_pinned),
                      json::field("is_starred", &M::is_starred),
                      json::field("reactions", &M::reactions),
                      json::field("delivery_pending", &M::delivery_pending)};
  }
};

// A received huddle signal as the page gets it ("quorvane://space-huddle").
struct SpaceHuddleEvent {
  std::string space_id{};
  std::string channel_id{};
  std::string actor_peer_id{};
  std::string actor_name{};
  std::optional<std::string> target_peer_id{};
  HuddleSignalKind kind = HuddleSignalKind::Join;
  bool muted = false;
  std::optional<std::string> sdp{};
  std::optional<std::string> candidate_json{};
  std::int64_t timestamp_ms = 0;

  bool operator==(const SpaceHuddleEvent&) const = default;

  static constexpr std::string_view json_name = "SpaceHuddleEvent";
  static constexpr auto json_fields() {
    using H = SpaceHuddleEvent;
    return std::tuple{json::field("space_id", &H::space_id),
                      json::field("channel_id", &H::channel_id),
                      json::field("actor_peer_id", &H::actor_peer_id),
                      json::field("actor_name", &H::actor_name),
                      json::field("target_peer_id", &H::target_peer_id),
                      json::field("kind", &H::kind),
                      json::field("muted", &H::muted),
                      json::field("sdp", &H::sdp),
                      json::field("candidate_json", &H::candidate_json),
                      json::field("timestamp_ms", &H::timestamp_ms)};
  }
};

// ---- in memory only ----

// How one workspace's traffic is routed. The token goes to the transport
// side only, never to the page.
struct SpaceRoutingConfig {
  SpaceTransportPolicy transport_policy = SpaceTransportPolicy::ZinthoralServer;
  std::optional<std::string> relay_url{};    // absent when none or blank
  std::optional<std::string> relay_token{};  // opened and trimmed; absent when none or blank
  bool allow_lan_hybrid = false;
};

// One member's pairwise envelope of a workspace event.
struct OutgoingSpaceEnvelope {
  std::string peer_id{};
  crypto::WireEnvelope envelope{};
  std::optional<std::string> lan_endpoint{};  // from the recipient's contact row
};

}  // namespace quorvane::store::space
