/*
 * Turns one workspace event into sealed direct-message envelopes, either for a single peer or for
 * the membership of a workspace. The single-peer wrap does the work: it checks that the vault is
 * unlocked, obtains a sending session, seals a freshly numbered body over it, then looks up where
 * the peer can be reached on the local network. The two batch functions repeat that wrap inside
 * one atomic step, so the session changes belong to one unit of work. They treat a failed wrap
 * differently: the list of events for one peer stops at the first error, while the fan-out drops
 * that member and goes on.
 */
#include "store/space/space_fanout.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "common/uuid.hpp"
#include "store/dm_sealing.hpp"
#include "store/message_size.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {

namespace {

// The direct-message body an event travels in.
crypto::DecryptedMessageBody body_of(std::string id, const crypto::group::SpaceWireEvent& event,
                                     std::int64_t sent_at_ms) {
  // The event travels in the kind alone, so the text stays empty and no reply, attachment or
  // expiry is set.
  return crypto::DecryptedMessageBody{.client_msg_id = std::move(id),
                                      .kind = crypto::message_kind::SpaceEvent{event},
                                      .text = {},
                                      .sent_at_ms = sent_at_ms,
                                      .reply_to_msg_id = std::nullopt,
                                      .attachment = std::nullopt,
                                      .expires_at_ms = std::nullopt};
}

}  // namespace

// A wrap's own id is a UUID with the same 36 characters, and a 13-digit millisecond time lasts
// until the year 2286, so the answer depends on the event and not on the moment of asking.
bool fits_one_envelope(const crypto::group::SpaceWireEvent& event) {
  // Measured with a stand-in id and time as long as any a wrap writes.
  return store::fits_one_envelope(body_of("00000000-0000-4000-8000-000000000000", event, 9'999'999'999'999));
}

StoreResult<OutgoingSpaceEnvelope> wrap_space_event_for_peer(ChatVault& vault, std::string_view peer_id,
                                                             const crypto::group::SpaceWireEvent& event) {
  // Only the lock state matters here and the material goes unused; a locked vault returns before a
  // session is obtained.
  if (auto material = unlocked(vault); !material) {
    return std::unexpected(std::move(material.error()));
  }
  auto session = obtain_sending_session(vault, peer_id);
  if (!session) {
    return std::unexpected(std::move(session.error()));
  }
  // The address below copies id and time from this body, so the envelope and its sealed content
  // name the same message.
  crypto::DecryptedMessageBody body = body_of(uuid::v4(vault.random()), event, vault.clock().now_ms());
  const EnvelopeAddress address{.id = body.client_msg_id, .to_peer_id = std::string(peer_id),
                                .sent_at_ms = body.sent_at_ms};
  auto sealed = seal_body_for_peer(vault, std::move(*session), body, address);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  auto endpoint = sql::query_optional(
      vault.connection(), "SELECT lan_endpoint FROM contacts WHERE peer_id = ?1",
      [](RowReader& row) { return row.optional_text(0); }, peer_id);
  if (!endpoint) {
    return std::unexpected(std::move(endpoint.error()));
  }
  // The lookup result is an optional inside an optional: the outer one is empty without a contact
  // row, the inner one for a NULL column. Both end up as no endpoint, and neither fails the wrap.
  return OutgoingSpaceEnvelope{.peer_id = std::string(peer_id),
                               .envelope = std::move(sealed->envelope),
                               .lan_endpoint = endpoint->value_or(std::nullopt)};
}

StoreResult<std::vector<OutgoingSpaceEnvelope>> wrap_space_events_for_peer(
    ChatVault& vault, std::string_view peer_id, std::span<const crypto::group::SpaceWireEvent> events) {
  return atomically(vault, "wrap_space_events", [&]() -> StoreResult<std::vector<OutgoingSpaceEnvelope>> {
    std::vector<OutgoingSpaceEnvelope> envelopes;
    envelopes.reserve(events.size());
    for (const auto& event : events) {
      auto wrapped = wrap_space_event_for_peer(vault, peer_id, event);
      if (!wrapped) {
        // With three events and a failure on the second, the caller gets the error and not the
        // envelope already made for the first.
        return std::unexpected(std::move(wrapped.error()));
      }
      envelopes.push_back(std::move(*wrapped));
    }
    return envelopes;
  });
}

StoreResult<std::vector<OutgoingSpaceEnvelope>> fanout_space_event(ChatVault& vault, std::string_view space_id,
                                                                   const crypto::group::SpaceWireEvent& event,
                                                                   std::optional<std::string_view> exclude) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const std::string me = (*material)->peer_id;
  return atomically(vault, "fanout_space_event", [&]() -> StoreResult<std::vector<OutgoingSpaceEnvelope>> {
    auto members = list_space_member_records(vault, space_id);
    if (!members) {
      return std::unexpected(std::move(members.error()));
    }
    // Blocking is about direct messages: a blocked member still gets every
    // event, or it would fall off the workspace's epochs unnoticed.
    std::vector<OutgoingSpaceEnvelope> envelopes;
    for (const auto& member : *members) {
      if (member.peer_id == me || (exclude && member.peer_id == *exclude)) {
        continue;
      }
      // The error is dropped and the lambda still succeeds, so one unreachable member does not
      // undo the sessions advanced for the others.
      if (auto wrapped = wrap_space_event_for_peer(vault, member.peer_id, event)) {
        envelopes.push_back(std::move(*wrapped));
      }
    }
    return envelopes;
  });
}

}  // namespace quorvane::store::space
