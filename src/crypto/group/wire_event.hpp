#pragma once
// Everything one workspace member sends another, as one tagged JSON record
// carried inside a pairwise-encrypted direct message: "event_type" first,
// then the record's own members. The text itself is not signed; every
// signature covers an input rebuilt from the record's values.

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/codec.hpp"
#include "crypto/group/group_ciphertext.hpp"
#include "crypto/group/signed_channel_events.hpp"
#include "crypto/group/signed_commit.hpp"
#include "crypto/group/tagged_union.hpp"

namespace quorvane::crypto::group {

struct SpaceWireEvent {
  using Alternatives = std::variant<SpaceWelcomeBundle, SignedSpaceCommit, GroupCiphertext, SignedSpaceReaction,
                                    SignedSpaceMessageEdit, SignedSpaceMessageDelete, SignedSpaceFileChunk,
                                    SignedSpaceHuddleSignal>;
  Alternatives value;

  // The tag this event is written with ("welcome", "commit", "message", ...).
  std::string_view event_type() const { return json_tags[value.index()]; }

  // The member the event names as its author (inviter, actor or sender): the
  // one whose stored key its signature must verify under.
  const std::string& signer_peer_id() const {
    return std::visit([](const auto& record) -> const std::string& { return record.signer_peer_id(); }, value);
  }

  bool operator==(const SpaceWireEvent&) const = default;

  static constexpr std::string_view json_tag = "event_type";
  static constexpr std::string_view json_expected = "internally tagged enum SpaceWireEvent";
  static constexpr std::array<std::string_view, 8> json_tags = {
      "welcome", "commit", "message", "reaction", "edit_message", "delete_message", "file_chunk", "huddle_signal"};
};

// The compact text of an event, as the direct-message body nests it.
std::string to_compact_json(const SpaceWireEvent& event);

}  // namespace quorvane::crypto::group

// Read and written by any record that holds an event, e.g. with
// `json::field("event", &Holder::event)`; errors are the strict reader's texts.
namespace quorvane::json {
template <>
struct Codec<crypto::group::SpaceWireEvent> : crypto::group::TaggedUnionCodec<crypto::group::SpaceWireEvent> {};
}  // namespace quorvane::json
