#pragma once
// The records and enumerations that describe a workspace: settings, channels,
// members, roles, write and transport policies and huddle signal kinds. Their
// compact JSON enters signed texts, so every peer must write them alike:
// members in declaration order, an absent relay URL as null, keys as arrays
// of 32 byte numbers, enumerations as their snake_case names.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/codec.hpp"
#include "crypto/kdf.hpp"

namespace quorvane::crypto::group {

// A member's role; the order is the rank, highest first.
enum class SpaceRole : std::uint8_t { Owner, Admin, Moderator, Member, Guest };
constexpr std::array<std::string_view, 5> json_enum_names(SpaceRole) {
  return {"owner", "admin", "moderator", "member", "guest"};
}

// Who may post top-level messages in a channel.
enum class ChannelWritePolicy : std::uint8_t { AllMembers, ModeratorsAndAbove };
constexpr std::array<std::string_view, 2> json_enum_names(ChannelWritePolicy) {
  return {"all_members", "moderators_and_above"};
}

// How a workspace's envelopes travel.
enum class SpaceTransportPolicy : std::uint8_t { ZinthoralServer, Hybrid, CustomServer, LanOnly };
constexpr std::array<std::string_view, 4> json_enum_names(SpaceTransportPolicy) {
  return {"zinthoral_server", "hybrid", "custom_server", "lan_only"};
}

// The kind of one signal of a channel huddle.
enum class HuddleSignalKind : std::uint8_t { Join, Leave, Offer, Answer, IceCandidate, MuteState };
constexpr std::array<std::string_view, 6> json_enum_names(HuddleSignalKind) {
  return {"join", "leave", "offer", "answer", "ice_candidate", "mute_state"};
}

// The name of an enumeration value, as written everywhere.
template <json::JsonEnum E>
std::string_view name_of(E value) {
  return json::enum_name(value);
}

// The value with exactly this name (same case, no surrounding spaces), or none.
template <json::JsonEnum E>
std::optional<E> from_name(std::string_view name) {
  constexpr auto names = json_enum_names(E{});
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      return static_cast<E>(i);
    }
  }
  return std::nullopt;
}

// Owner, admin and moderator.
constexpr bool is_moderator_or_above(SpaceRole role) { return static_cast<int>(role) < 3; }

// The settings of one workspace.
struct SpaceMetadata {
  std::string space_id;
  std::string name;
  std::string description;
  SpaceTransportPolicy transport_policy = SpaceTransportPolicy::ZinthoralServer;
  std::optional<std::string> relay_url;  // absent when the workspace has no relay of its own
  bool allow_lan_hybrid = false;
  std::uint64_t epoch = 0;
  std::int64_t created_at_ms = 0;
  std::string created_by;

  bool operator==(const SpaceMetadata&) const = default;

  static constexpr std::string_view json_name = "SpaceMetadata";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("space_id", &SpaceMetadata::space_id),
                      field("name", &SpaceMetadata::name),
                      field("description", &SpaceMetadata::description),
                      field("transport_policy", &SpaceMetadata::transport_policy),
                      field("relay_url", &SpaceMetadata::relay_url),
                      field("allow_lan_hybrid", &SpaceMetadata::allow_lan_hybrid),
                      field("epoch", &SpaceMetadata::epoch),
                      field("created_at_ms", &SpaceMetadata::created_at_ms),
                      field("created_by", &SpaceMetadata::created_by)};
  }
};

// One channel.
struct SpaceChannelMeta {
  std::string channel_id;
  std::string name;
  std::string topic;
  ChannelWritePolicy write_policy = ChannelWritePolicy::AllMembers;
  std::int64_t created_at_ms = 0;
  std::string created_by;

  bool operator==(const SpaceChannelMeta&) const = default;

  static constexpr std::string_view json_name = "SpaceChannelMeta";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("channel_id", &SpaceChannelMeta::channel_id),
                      field("name", &SpaceChannelMeta::name),
                      field("topic", &SpaceChannelMeta::topic),
                      field("write_policy", &SpaceChannelMeta::write_policy),
                      field("created_at_ms", &SpaceChannelMeta::created_at_ms),
                      field("created_by", &SpaceChannelMeta::created_by)};
  }
};

// One member, with the identity keys every peer hashes into the epoch.
struct SpaceMemberRecord {
  std::string peer_id;
  std::string display_name;
  PublicKey32 ik_sign_pub{};
  PublicKey32 ik_dh_pub{};
  SpaceRole role = SpaceRole::Member;
  std::uint64_t joined_epoch = 0;
  std::int64_t joined_at_ms = 0;

  bool operator==(const SpaceMemberRecord&) const = default;

  static constexpr std::string_view json_name = "SpaceMemberRecord";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("peer_id", &SpaceMemberRecord::peer_id),
                      field("display_name", &SpaceMemberRecord::display_name),
                      field("ik_sign_pub", &SpaceMemberRecord::ik_sign_pub),
                      field("ik_dh_pub", &SpaceMemberRecord::ik_dh_pub),
                      field("role", &SpaceMemberRecord::role),
                      field("joined_epoch", &SpaceMemberRecord::joined_epoch),
                      field("joined_at_ms", &SpaceMemberRecord::joined_at_ms)};
  }
};

}  // namespace quorvane::crypto::group
