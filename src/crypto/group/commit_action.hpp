#pragma once
// The change a signed workspace commit carries. Its compact JSON ("type"
// first, then the variant's fields in order) is written on the wire and again
// into the commit's signing input, which a receiver rebuilds from the action
// it has read; so any accepted text reads back to a value that writes the one
// canonical text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "common/json/codec.hpp"
#include "crypto/group/model.hpp"
#include "crypto/group/secret_text.hpp"
#include "crypto/group/tagged_union.hpp"

namespace quorvane::crypto::group {

struct SpaceControlAction {
  // A new channel, described whole.
  struct CreateChannel {
    SpaceChannelMeta channel;
    bool operator==(const CreateChannel&) const = default;
    static constexpr std::string_view json_name = "variant SpaceControlAction::CreateChannel";
    static constexpr std::string_view json_length_expectation =
        "struct variant SpaceControlAction::CreateChannel with 1 elements";
    static constexpr auto json_fields() { return std::tuple{json::field("channel", &CreateChannel::channel)}; }
  };

  // New name, topic and write policy of an existing channel, all given.
  struct UpdateChannel {
    std::string channel_id;
    std::string name;
    std::string topic;
    ChannelWritePolicy write_policy = ChannelWritePolicy::AllMembers;
    bool operator==(const UpdateChannel&) const = default;
    static constexpr std::string_view json_name = "variant SpaceControlAction::UpdateChannel";
    static constexpr auto json_fields() {
      using json::field;
      return std::tuple{field("channel_id", &UpdateChannel::channel_id), field("name", &UpdateChannel::name),
                        field("topic", &UpdateChannel::topic),
                        field("write_policy", &UpdateChannel::write_policy)};
    }
  };

  // The channel is removed with its messages.
  struct DeleteChannel {
    std::string channel_id;
    bool operator==(const DeleteChannel&) const = default;
    static constexpr std::string_view json_name = "variant SpaceControlAction::DeleteChannel";
    static constexpr std::string_view json_length_expectation =
        "struct variant SpaceControlAction::DeleteChannel with 1 elements";
    static constexpr auto json_fields() { return std::tuple{json::field("channel_id", &DeleteChannel::channel_id)}; }
  };

  // A member joins; opens epoch `next_epoch`.
  struct AddMember {
    SpaceMemberRecord member;
    std::uint64_t next_epoch = 0;
    SecretText next_epoch_secret_b64;
    bool operator==(const AddMember&) const = default;
    static constexpr std::string_view json_name = "variant SpaceControlAction::AddMember";
    static constexpr auto json_fields() {
      using json::field;
      return std::tuple{field("member", &AddMember::member), field("next_epoch", &AddMember::next_epoch),
                        field("next_epoch_secret_b64", &AddMember::next_epoch_secret_b64)};
    }
  };

  // A member is removed; opens epoch `next_epoch`.
  struct RemoveMember {
    std::string peer_id;
    std::uint64_t next_epoch = 0;
    SecretText next_epoch_secret_b64;
    bool operator==(const RemoveMember&) const = default;
    static constexpr std::string_view json_name = "variant SpaceControlAction::RemoveMember";
    static constexpr auto json_fields() {
      using json::field;
      return std::tuple{field("peer_id", &RemoveMember::peer_id), field("next_epoch", &RemoveMember::next_epoch),
                        field("next_epoch_secret_b64", &RemoveMember::next_epoch_secret_b64)};
    }
  };

  // A member gets another role; opens epoch `next_epoch`.
  struct SetMemberRole {
    std::string peer_id;
    SpaceRole role = SpaceRole::Member;
    std::uint64_t next_epoch = 0;
    SecretText next_epoch_secret_b64;
    bool operator==(const SetMemberRole&) const = default;
    static constexpr std::string_view json_name = "variant SpaceControlAction::SetMemberRole";
    static constexpr auto json_fields() {
      using json::field;
      return std::tuple{field("peer_id", &SetMemberRole::peer_id), field("role", &SetMemberRole::role),
                        field("next_epoch", &SetMemberRole::next_epoch),
                        field("next_epoch_secret_b64", &SetMemberRole::next_epoch_secret_b64)};
    }
  };

  // A new epoch without a change of membership.
  struct RotateEpoch {
    std::uint64_t next_epoch = 0;
    SecretText next_epoch_secret_b64;
    std::string reason;
    bool operator==(const RotateEpoch&) const = default;
    static constexpr std::string_view json_name = "variant SpaceControlAction::RotateEpoch";
    static constexpr auto json_fields() {
      using json::field;
      return std::tuple{field("next_epoch", &RotateEpoch::next_epoch),
                        field("next_epoch_secret_b64", &RotateEpoch::next_epoch_secret_b64),
                        field("reason", &RotateEpoch::reason)};
    }
  };

  // The workspace's settings, all given together.
  struct UpdateSettings {
    std::string name;
    std::string description;
    SpaceTransportPolicy transport_policy = SpaceTransportPolicy::ZinthoralServer;
    std::optional<std::string> relay_url;
    bool allow_lan_hybrid = false;
    bool operator==(const UpdateSettings&) const = default;
    static constexpr std::string_view json_name = "variant SpaceControlAction::UpdateSettings";
    static constexpr auto json_fields() {
      using json::field;
      return std::tuple{field("name", &UpdateSettings::name), field("description", &UpdateSettings::description),
                        field("transport_policy", &UpdateSettings::transport_policy),
                        field("relay_url", &UpdateSettings::relay_url),
                        field("allow_lan_hybrid", &UpdateSettings::allow_lan_hybrid)};
    }
  };

  // A message is pinned or unpinned.
  struct PinMessage {
    std::string channel_id;
    std::string msg_id;
    bool pinned = false;
    bool operator==(const PinMessage&) const = default;
    static constexpr std::string_view json_name = "variant SpaceControlAction::PinMessage";
    static constexpr auto json_fields() {
      using json::field;
      return std::tuple{field("channel_id", &PinMessage::channel_id), field("msg_id", &PinMessage::msg_id),
                        field("pinned", &PinMessage::pinned)};
    }
  };

  // A channel's disappearing-message time, in seconds.
  struct SetChannelTimer {
    std::string channel_id;
    std::uint64_t ttl_secs = 0;
    bool operator==(const SetChannelTimer&) const = default;
    static constexpr std::string_view json_name = "variant SpaceControlAction::SetChannelTimer";
    static constexpr auto json_fields() {
      using json::field;
      return std::tuple{field("channel_id", &SetChannelTimer::channel_id),
                        field("ttl_secs", &SetChannelTimer::ttl_secs)};
    }
  };

  // The member leaves; always the commit's own actor.
  struct LeaveSpace {
    std::string peer_id;
    bool operator==(const LeaveSpace&) const = default;
    static constexpr std::string_view json_name = "variant SpaceControlAction::LeaveSpace";
    static constexpr auto json_fields() { return std::tuple{json::field("peer_id", &LeaveSpace::peer_id)}; }
  };

  using Alternatives = std::variant<CreateChannel, UpdateChannel, DeleteChannel, AddMember, RemoveMember,
                                    SetMemberRole, RotateEpoch, UpdateSettings, PinMessage, SetChannelTimer,
                                    LeaveSpace>;
  Alternatives value;

  bool operator==(const SpaceControlAction&) const = default;

  static constexpr std::string_view json_tag = "type";
  static constexpr std::string_view json_expected = "internally tagged enum SpaceControlAction";
  static constexpr std::array<std::string_view, 11> json_tags = {
      "create_channel", "update_channel", "delete_channel", "add_member",  "remove_member", "set_member_role",
      "rotate_epoch",   "update_settings", "pin_message",   "set_channel_timer", "leave_space"};
};

// The canonical compact text of an action: the form that is signed.
std::string to_compact_json(const SpaceControlAction& action);

}  // namespace quorvane::crypto::group

namespace quorvane::json {
template <>
struct Codec<crypto::group::SpaceControlAction> : crypto::group::TaggedUnionCodec<crypto::group::SpaceControlAction> {};
}  // namespace quorvane::json
