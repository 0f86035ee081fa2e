/*
 * Makes the channel changes that need a moderator's role or higher, and prepares the envelopes
 * that tell the other members. Each change follows one path inside atomically: begin_change checks
 * the role and gives a frame, the local tables are altered, and announce_commit turns the same
 * change into a commit using that frame. The envelopes are returned for the caller to send. Where
 * a workspace summary is returned as well, it is read last, so that it shows the change.
 */
#include "store/space/space_channels_admin.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <utility>

#include "common/text.hpp"
#include "store/space/space_erasure.hpp"
#include "store/space/space_post_ids.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

using crypto::group::SpaceControlAction;

// The returned check keeps only a view of the refusal text, so that text must outlive it. The
// callers pass string literals, which last as long as the program; a temporary std::string would
// be gone before the check ran.
auto moderators_only(std::string_view refusal) {
  return [refusal](SpaceRole role) -> StoreResult<void> {
    if (!is_moderator_or_above(role)) {
      return std::unexpected(permission_denied(std::string(refusal)));
    }
    return {};
  };
}

// Takes the finished result of announce_commit. Arguments are evaluated before the body runs, so
// require_space here reads the workspace as it stands after the commit. A failed announcement is
// passed on without reading it.
StoreResult<SpaceChange> with_summary(ChatVault& vault, std::string_view space_id,
                                      StoreResult<std::vector<OutgoingSpaceEnvelope>> envelopes) {
  if (!envelopes) {
    return std::unexpected(std::move(envelopes.error()));
  }
  auto space = require_space(vault, space_id);
  if (!space) {
    return std::unexpected(std::move(space.error()));
  }
  return SpaceChange{std::move(*space), std::move(*envelopes)};
}

}  // namespace

// Lowers and trims the name, keeps letters, numbers and underscores, and turns every other
// character into a hyphen. Hyphens in a row are not merged: "Team & Fun!" becomes "team---fun-"
// and, once its ends are trimmed, "team---fun". A name with nothing to keep comes back empty,
// which update_space_channel refuses.
std::string normalize_channel_rename(std::string_view name) {
  const std::string lowered = text::to_lower(text::trim(text::decode_utf8_lossy(name)));
  std::string out;
  std::int32_t offset = 0;
  const auto length = static_cast<std::int32_t>(lowered.size());
  while (offset < length) {
    const std::int32_t start = offset;
    UChar32 c = 0;
    // Moves offset past one whole UTF-8 character, so the bytes from start to offset are that
    // character. For malformed bytes c is negative, which is why the property lookups below are
    // guarded by c >= 0.
    U8_NEXT(lowered.data(), offset, length, c);
    const bool keep = c == '_' || (c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0 ||
                                              u_charType(c) == U_DECIMAL_DIGIT_NUMBER ||
                                              u_charType(c) == U_LETTER_NUMBER || u_charType(c) == U_OTHER_NUMBER));
    if (keep) {
      out.append(lowered, static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start));
    } else {
      out += '-';
    }
  }
  const auto first = out.find_first_not_of('-');
  // Covers both an empty result and one made only of hyphens. Without this return, substr would be
  // given npos as its start and throw.
  if (first == std::string::npos) {
    return {};
  }
  // For "--a-b-" the first kept index is 2 and the last is 4, giving a length of 3 and the result
  // "a-b".
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

StoreResult<ChannelCreated> create_space_channel(ChatVault& vault, std::string_view space_id, std::string_view name,
                                                 std::string_view topic, ChannelWritePolicy write_policy) {
  return atomically(vault, "create_space_channel", [&]() -> StoreResult<ChannelCreated> {
    auto frame = begin_change(vault, space_id, moderators_only("Only Owner, Admin, or Moderator can create channels"));
    if (!frame) {
      return std::unexpected(std::move(frame.error()));
    }
    // This one value fills both the local row and the announced action, so the members receive the
    // same id, name and creation time that are stored here. The name goes through
    // slugify_channel_name, not the rename rule above, so a change to one does not reach the
    // other.
    const crypto::group::SpaceChannelMeta channel{.channel_id = new_channel_id(vault.random()),
                                                  .name = slugify_channel_name(name),
                                                  .topic = text::trim(topic),
                                                  .write_policy = write_policy,
                                                  .created_at_ms = frame->now_ms,
                                                  .created_by = frame->local_peer_id};
    auto inserted = sql::execute(vault.connection(),
                                 "INSERT INTO space_channels (channel_id, space_id, name, topic, write_policy, "
                                 "unread_count, created_at_ms, created_by) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7)",
                                 channel.channel_id, space_id, channel.name, channel.topic,
                                 crypto::group::name_of(write_policy), channel.created_at_ms, channel.created_by);
    if (!inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    auto change = with_summary(
        vault, space_id,
        announce_commit(vault, space_id, *frame, SpaceControlAction{SpaceControlAction::CreateChannel{channel}}));
    if (!change) {
      return std::unexpected(std::move(change.error()));
    }
    // The summary was read after the insert, so the new channel is expected in it, and its absence
    // is reported as an error.
    const auto& channels = change->space.channels;
    const auto found = std::find_if(channels.begin(), channels.end(), [&](const SpaceChannelSummary& c) {
      return c.channel_id == channel.channel_id;
    });
    if (found == channels.end()) {
      return std::unexpected(channel_not_found(channel.channel_id));
    }
    // Copied out first, because found points into the very list that the next line moves away.
    SpaceChannelSummary created = *found;
    return ChannelCreated{std::move(change->space), std::move(created), std::move(change->envelopes)};
  });
}

StoreResult<SpaceChange> update_space_channel(ChatVault& vault, std::string_view space_id,
                                              std::string_view channel_id, std::string_view name,
                                              std::string_view topic, ChannelWritePolicy write_policy) {
  return atomically(vault, "update_space_channel", [&]() -> StoreResult<SpaceChange> {
    const std::string new_name = normalize_channel_rename(name);
    // The role is checked before the name, so a member without the right is told that, whatever
    // name was given. Both checks run before any row is touched.
    auto frame = begin_change(vault, space_id, [&](SpaceRole role) -> StoreResult<void> {
      if (auto allowed = moderators_only("Only Owner, Admin, or Moderator can edit channel settings")(role);
          !allowed) {
        return allowed;
      }
      if (new_name.empty()) {
        return std::unexpected(invalid_operation("Channel name cannot be empty"));
      }
      return {};
    });
    if (!frame) {
      return std::unexpected(std::move(frame.error()));
    }
    const std::string new_topic = text::trim(topic);
    auto updated = sql::execute(vault.connection(),
                                "UPDATE space_channels SET name = ?3, topic = ?4, write_policy = ?5 "
                                "WHERE space_id = ?1 AND channel_id = ?2",
                                space_id, channel_id, new_name, new_topic, crypto::group::name_of(write_policy));
    if (!updated) {
      return std::unexpected(std::move(updated.error()));
    }
    // Has to be read straight after the UPDATE, before announce_commit can run statements of its
    // own. SQLite counts matched rows even if their values stay the same, so saving unchanged
    // settings is not mistaken for a missing channel.
    if (vault.connection().changes() == 0) {
      return std::unexpected(channel_not_found(channel_id));
    }
    // Announces the normalized name and trimmed topic, the same values as in the row, so that the
    // members do not end up with the raw input.
    return with_summary(vault, space_id,
                        announce_commit(vault, space_id, *frame,
                                        SpaceControlAction{SpaceControlAction::UpdateChannel{
                                            std::string(channel_id), new_name, new_topic, write_policy}}));
  });
}

StoreResult<SpaceChange> delete_space_channel(ChatVault& vault, std::string_view space_id,
                                              std::string_view channel_id) {
  return atomically(vault, "delete_space_channel", [&]() -> StoreResult<SpaceChange> {
    auto frame = begin_change(vault, space_id, [&](SpaceRole role) -> StoreResult<void> {
      if (auto allowed = moderators_only("Only Owner, Admin, or Moderator can delete channels")(role); !allowed) {
        return allowed;
      }
      auto channels = list_space_channel_metas(vault, space_id);
      if (!channels) {
        return std::unexpected(std::move(channels.error()));
      }
      // With two channels one may go and one is left; with a single one the deletion is refused.
      // This comes before the id is looked up, so in a workspace with one channel an unknown id
      // gets this refusal too.
      if (channels->size() < 2) {
        return std::unexpected(invalid_operation("Workspace must keep at least one channel"));
      }
      // An unknown id has to stop here, before anything is erased or announced to the members.
      if (std::none_of(channels->begin(), channels->end(),
                       [&](const crypto::group::SpaceChannelMeta& c) { return c.channel_id == channel_id; })) {
        return std::unexpected(channel_not_found(channel_id));
      }
      return {};
    });
    if (!frame) {
      return std::unexpected(std::move(frame.error()));
    }
    // Erased before the announcement and the summary, so the workspace handed back no longer lists
    // the channel.
    if (auto erased = erase_space_channel(vault, space_id, channel_id); !erased) {
      return std::unexpected(std::move(erased.error()));
    }
    return with_summary(vault, space_id,
                        announce_commit(vault, space_id, *frame,
                                        SpaceControlAction{SpaceControlAction::DeleteChannel{std::string(channel_id)}}));
  });
}

StoreResult<std::vector<OutgoingSpaceEnvelope>> set_channel_disappearing_timer(ChatVault& vault,
                                                                               std::string_view space_id,
                                                                               std::string_view channel_id,
                                                                               std::uint64_t ttl_secs) {
  return atomically(vault, "set_channel_timer", [&]() -> StoreResult<std::vector<OutgoingSpaceEnvelope>> {
    auto frame = begin_change(
        vault, space_id, moderators_only("Only Owner, Admin, or Moderator can configure channel disappearing timer"));
    if (!frame) {
      return std::unexpected(std::move(frame.error()));
    }
    // SQLite integers are signed, so the unsigned seconds pass through as_db_int for the row,
    // while the announced action carries the value as given.
    if (auto updated = sql::execute(vault.connection(),
                                    "UPDATE space_channels SET disappearing_ttl_secs = ?3 "
                                    "WHERE space_id = ?1 AND channel_id = ?2",
                                    space_id, channel_id, as_db_int(ttl_secs));
        !updated) {
      return std::unexpected(std::move(updated.error()));
    }
    return announce_commit(vault, space_id, *frame,
                           SpaceControlAction{SpaceControlAction::SetChannelTimer{std::string(channel_id), ttl_secs}});
  });
}

StoreResult<std::vector<OutgoingSpaceEnvelope>> pin_space_message(ChatVault& vault, std::string_view space_id,
                                                                  std::string_view channel_id,
                                                                  std::string_view message_id, bool pinned) {
  return atomically(vault, "pin_space_message", [&]() -> StoreResult<std::vector<OutgoingSpaceEnvelope>> {
    auto frame =
        begin_change(vault, space_id, moderators_only("Only Owner, Admin, or Moderator can pin messages"));
    if (!frame) {
      return std::unexpected(std::move(frame.error()));
    }
    // The commit carries the reference made here in place of the plain message_id. It is made
    // before the update, so a message that cannot be named leaves the row as it was.
    auto named = outgoing_reference(vault, message_id, space_id, channel_id, frame->local_peer_id);
    if (!named) {
      return std::unexpected(std::move(named.error()));
    }
    // One statement both pins and unpins, by writing 1 or 0. The is_deleted condition keeps a
    // deleted message from gaining a pin.
    if (auto updated = sql::execute(vault.connection(),
                                    "UPDATE space_messages SET is_pinned = ?4 WHERE id = ?1 AND space_id = ?2 "
                                    "AND channel_id = ?3 AND is_deleted = 0",
                                    message_id, space_id, channel_id, std::int64_t{pinned ? 1 : 0});
        !updated) {
      return std::unexpected(std::move(updated.error()));
    }
    return announce_commit(vault, space_id, *frame,
                           SpaceControlAction{SpaceControlAction::PinMessage{std::string(channel_id),
                                                                             std::move(*named), pinned}});
  });
}

}  // namespace quorvane::store::space
