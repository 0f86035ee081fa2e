/*
 * Keeps a queue of sealed envelopes in the space_outbox table, one row per member and envelope,
 * and empties it as deliveries are confirmed. A row holds either a sealed envelope or the id of a
 * file whose chunks are still to be sealed for that member, and seq gives the order of sending.
 * Rows come in through keep_space_copies, are listed for sending, and leave through
 * settle_space_copy, which also updates the post's transport label. Functions that advance a
 * member's session run in a savepoint together with their row changes. Those that seal or open
 * envelopes need the vault key, the others read plain columns only.
 */
#include "store/space/space_outbox.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "crypto/attachment.hpp"
#include "store/attachments.hpp"
#include "store/sealed_json.hpp"
#include "store/space/space_fanout.hpp"
#include "store/space/space_messages.hpp"
#include "store/space/space_post_again.hpp"
#include "store/space/space_reading.hpp"

namespace quorvane::store::space {

namespace {

// What a kept row carries besides its envelope.
enum class Carries { Other, Post };

// Seals the envelope's JSON under the vault key, bound to the envelope id, and stores it as one
// row. The insert names no seq, so the order of calls becomes the order in which the member's
// copies are listed. The caller must supply the savepoint if several rows have to land together.
StoreResult<void> keep_copy(ChatVault& vault, const crypto::VaultKey& key, std::string_view space_id,
                            std::optional<std::string_view> post_id, const OutgoingSpaceEnvelope& outgoing,
                            Carries carries = Carries::Other) {
  const std::string text = outgoing.envelope.to_json();
  auto sealed = seal_bytes(key, space_copy_associated_data(outgoing.envelope.id), as_bytes(text), vault.random());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  return sql::execute(vault.connection(),
                      "INSERT INTO space_outbox (space_id, peer_id, post_id, envelope_id, envelope_ciphertext, "
                      "carries_post) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      space_id, outgoing.peer_id, post_id, outgoing.envelope.id, std::span<const std::uint8_t>(*sealed),
                      std::int64_t{carries == Carries::Post ? 1 : 0});
}

// The sealed copy of a listed row; none when it does not open as the
// envelope it was kept under.
std::optional<crypto::WireEnvelope> open_copy(const crypto::VaultKey& key, std::string_view envelope_id,
                                              std::span<const std::uint8_t> sealed) {
  auto plain = open_bytes(key, space_copy_associated_data(envelope_id), sealed);
  if (!plain) {
    return std::nullopt;
  }
  auto envelope =
      crypto::WireEnvelope::from_json(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // The id inside the envelope must match the row's id as well, since confirmations are looked up
  // by the column.
  if (!envelope || envelope->id != envelope_id) {
    return std::nullopt;
  }
  return std::move(*envelope);
}

// These are the same texts that space_messages.transport holds, so settle_space_copy can compare
// them directly.
std::string_view road_label(SpaceRoad road) { return road == SpaceRoad::Lan ? "lan" : "relay"; }

// Any row with the post's id counts: a member's copy, a file entry or a sealed chunk.
StoreResult<bool> post_waits(ChatVault& vault, std::string_view post_id) {
  return sql::exists(vault.connection(), "SELECT 1 FROM space_outbox WHERE post_id = ?1", post_id);
}

}  // namespace

// keep_copy and open_copy must build the same string. Changing the format would leave every row
// already kept impossible to open.
std::string space_copy_associated_data(std::string_view envelope_id) {
  return fmt::format("space_copy:{}", envelope_id);
}

// Opens no savepoint of its own: a failure halfway leaves the earlier rows in place unless the
// caller rolls back, as seal_and_keep does.
StoreResult<void> keep_space_copies(ChatVault& vault, std::string_view space_id, const SealedForMembers& sealed) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  for (const OutgoingSpaceEnvelope& outgoing : sealed.envelopes) {
    // The mark applies to the envelopes handed in here. Chunks sealed later carry the post's id
    // too, but not this mark.
    const Carries carries = sealed.post_id ? Carries::Post : Carries::Other;
    if (auto kept = keep_copy(vault, (*material)->vault_key, space_id, sealed.post_id, outgoing, carries); !kept) {
      return kept;
    }
    // For members A and B the rows run: copy A, file A, copy B, file B. The file entry needs the
    // post's id because seal_waiting_file finds it by post and member.
    if (sealed.file_attachment_id && sealed.post_id) {
      if (auto kept = sql::execute(vault.connection(),
                                   "INSERT INTO space_outbox (space_id, peer_id, post_id, file_attachment_id) "
                                   "VALUES (?1, ?2, ?3, ?4)",
                                   space_id, outgoing.peer_id, *sealed.post_id, *sealed.file_attachment_id);
          !kept) {
        return kept;
      }
    }
  }
  return {};
}

namespace {

// list_kept reads these columns by position, so their order must match the indexes there. The left
// join keeps a row listed when its member has no contact entry; it then simply has no LAN
// endpoint.
constexpr std::string_view kKeptColumns =
    "SELECT o.seq, o.peer_id, o.post_id, o.envelope_id, o.envelope_ciphertext, o.file_attachment_id, "
    "c.lan_endpoint FROM space_outbox o LEFT JOIN contacts c ON c.peer_id = o.peer_id ";

// The kept rows `where` picks (after `kKeptColumns`), each copy opened.
template <class... Args>
StoreResult<std::vector<KeptSpaceCopy>> list_kept(ChatVault& vault, std::string_view where, const Args&... args) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const crypto::VaultKey& key = (*material)->vault_key;
  std::vector<KeptSpaceCopy> listed;
  auto done = for_each_row(
      vault, std::string(kKeptColumns) + std::string(where),
      [&](RowReader& row) -> StoreResult<void> {
        KeptSpaceCopy entry{.seq = row.int64(0),
                            .peer_id = row.text(1),
                            .post_id = row.optional_text(2),
                            .copy = std::nullopt,
                            .file_attachment_id = std::nullopt};
        const auto envelope_id = row.optional_text(3);
        const auto sealed = row.optional_blob(4);
        const auto attachment_id = row.optional_text(5);
        auto endpoint = row.optional_text(6);
        // An envelope that does not open leaves both optional fields empty instead of failing the
        // list, so one bad row does not hide the rows behind it.
        if (envelope_id && sealed) {
          if (auto envelope = open_copy(key, *envelope_id, *sealed)) {
            entry.copy = OutgoingSpaceEnvelope{
                .peer_id = entry.peer_id, .envelope = std::move(*envelope), .lan_endpoint = std::move(endpoint)};
          }
        } else {
          entry.file_attachment_id = attachment_id;
        }
        listed.push_back(std::move(entry));
        return {};
      },
      args...);
  if (!done) {
    return std::unexpected(std::move(done.error()));
  }
  return listed;
}

}  // namespace

// The caller pages by handing back the last seq it saw. With rows 1, 2 and 5 and a limit of 2,
// starting after 0 gives 1 and 2, and starting after 2 gives 5.
StoreResult<std::vector<KeptSpaceCopy>> list_kept_space_copies(ChatVault& vault, std::string_view space_id,
                                                               std::int64_t after_seq, std::uint32_t limit) {
  return list_kept(vault, "WHERE o.space_id = ?1 AND o.seq > ?2 ORDER BY o.seq LIMIT ?3", space_id, after_seq,
                   std::int64_t{limit});
}

// Takes no starting point, so the same oldest entries come back until they are settled or dropped.
StoreResult<std::vector<KeptSpaceCopy>> list_member_kept_copies(ChatVault& vault, std::string_view space_id,
                                                                std::string_view peer_id, std::uint32_t limit) {
  return list_kept(vault, "WHERE o.space_id = ?1 AND o.peer_id = ?2 ORDER BY o.seq LIMIT ?3", space_id, peer_id,
                   std::int64_t{limit});
}

StoreResult<std::vector<std::string>> members_with_kept_copies(ChatVault& vault, std::string_view space_id) {
  return sql::query_rows(
      vault.connection(), "SELECT DISTINCT peer_id FROM space_outbox WHERE space_id = ?1 ORDER BY peer_id",
      [](RowReader& row) { return row.text(0); }, space_id);
}

// k is the row asked about and o the rows ahead of it. If the member has a copy at seq 4, a file
// entry at 5 and the asked copy at 6, the result is the id from 4 and then an empty value for 5.
StoreResult<std::vector<std::optional<std::string>>> kept_before(ChatVault& vault, std::string_view envelope_id,
                                                                 std::uint32_t limit) {
  return sql::query_rows(
      vault.connection(),
      "SELECT o.envelope_id FROM space_outbox o JOIN space_outbox k ON k.envelope_id = ?1 "
      "AND o.space_id = k.space_id AND o.peer_id = k.peer_id AND o.seq < k.seq ORDER BY o.seq LIMIT ?2",
      [](RowReader& row) { return row.optional_text(0); }, envelope_id, std::int64_t{limit});
}

// ?1 switches the filter: at 0 every row passes and the value bound to ?2 has no effect.
StoreResult<std::vector<std::string>> spaces_with_kept_copies(ChatVault& vault,
                                                              std::optional<std::string_view> peer_id) {
  return sql::query_rows(
      vault.connection(),
      "SELECT DISTINCT space_id FROM space_outbox WHERE ?1 = 0 OR peer_id = ?2 ORDER BY space_id",
      [](RowReader& row) { return row.text(0); }, std::int64_t{peer_id ? 1 : 0},
      peer_id.value_or(std::string_view()));
}

// Turns a member's file entry into one sealed row per chunk and returns the same envelopes for
// sending.
StoreResult<std::vector<OutgoingSpaceEnvelope>> seal_waiting_file(
    ChatVault& vault, std::string_view post_id, std::string_view peer_id,
    std::span<const crypto::group::SpaceWireEvent> chunks) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const crypto::VaultKey& key = (*material)->vault_key;
  // Wrapping moves the member's session, so it shares a savepoint with the new rows and the
  // removal of the entry. Otherwise a failure could leave the session ahead of what is kept.
  return atomically(vault, "seal_waiting_file", [&]() -> StoreResult<std::vector<OutgoingSpaceEnvelope>> {
    // Only an entry not yet sealed matches, which is why a second call finds nothing and leaves
    // the session alone.
    auto waiting = sql::query_optional(
        vault.connection(),
        "SELECT seq, space_id FROM space_outbox WHERE post_id = ?1 AND peer_id = ?2 AND envelope_id IS NULL "
        "AND file_attachment_id IS NOT NULL",
        [](RowReader& row) { return std::pair(row.int64(0), row.text(1)); }, post_id, peer_id);
    if (!waiting) {
      return std::unexpected(std::move(waiting.error()));
    }
    if (!*waiting) {
      return std::vector<OutgoingSpaceEnvelope>{};
    }
    const auto& [seq, space_id] = **waiting;
    auto sealed = wrap_space_events_for_peer(vault, peer_id, chunks);
    if (!sealed) {
      return std::unexpected(std::move(sealed.error()));
    }
    for (const OutgoingSpaceEnvelope& outgoing : *sealed) {
      // The chunks keep the post's id, so the post stays pending until each is settled. Without
      // the Post mark, seal_kept_post_copy_again passes them by.
      if (auto kept = keep_copy(vault, key, space_id, post_id, outgoing); !kept) {
        return std::unexpected(std::move(kept.error()));
      }
    }
    // The chunks were given seq numbers of their own while the entry still held its number, so
    // they do not take over its place in the order.
    if (auto dropped = sql::execute(vault.connection(), "DELETE FROM space_outbox WHERE seq = ?1", seq); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    return std::move(*sealed);
  });
}

// Splits the stored file as it was sent and signs the chunks again. No member is involved and
// nothing is kept yet: the events become envelopes in seal_waiting_file.
StoreResult<std::vector<crypto::group::SpaceWireEvent>> own_file_chunk_events(ChatVault& vault,
                                                                              std::string_view space_id,
                                                                              std::string_view attachment_id) {
  auto split = stored_attachment_as_sent(vault, attachment_id);
  if (!split) {
    return std::unexpected(std::move(split.error()));
  }
  return sign_space_file_chunks(vault, space_id, attachment_id, split->chunks);
}

// Replaces a kept post copy by a fresh one in a single savepoint. The early exits with no value
// come before the old row is touched, so that copy stays in the queue.
StoreResult<std::optional<OutgoingSpaceEnvelope>> seal_kept_post_copy_again(ChatVault& vault,
                                                                           std::string_view envelope_id) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  const crypto::VaultKey& key = (*material)->vault_key;
  // Holds the row's values by copy, as they are still needed after the row itself is deleted.
  struct KeptPost {
    std::int64_t seq = 0;
    std::string space_id;
    std::string peer_id;
    std::string post_id;
  };
  return atomically(vault, "seal_kept_post_copy_again", [&]() -> StoreResult<std::optional<OutgoingSpaceEnvelope>> {
    // carries_post rules out file chunks, which have a post id as well, and rows of edits or other
    // events kept without a post.
    auto found = sql::query_optional(
        vault.connection(),
        "SELECT seq, space_id, peer_id, post_id FROM space_outbox "
        "WHERE envelope_id = ?1 AND carries_post = 1 AND post_id IS NOT NULL",
        [](RowReader& row) { return KeptPost{row.int64(0), row.text(1), row.text(2), row.text(3)}; }, envelope_id);
    // Tells a failed query, passed on as an error, from a missing row, which is an ordinary empty
    // answer.
    if (!found || !*found) {
      return found ? StoreResult<std::optional<OutgoingSpaceEnvelope>>(std::nullopt)
                   : std::unexpected(std::move(found.error()));
    }
    const KeptPost& kept = **found;
    auto members = list_space_member_records(vault, kept.space_id);
    if (!members) {
      return std::unexpected(std::move(members.error()));
    }
    if (std::none_of(members->begin(), members->end(), [&](const auto& member) { return member.peer_id == kept.peer_id; })) {
      return std::nullopt;  // the current keys are not the member's
    }
    auto again = seal_own_post_again(vault, kept.post_id);
    if (!again || !*again) {
      return again ? StoreResult<std::optional<OutgoingSpaceEnvelope>>(std::nullopt)
                   : std::unexpected(std::move(again.error()));
    }
    auto wrapped = wrap_space_event_for_peer(vault, kept.peer_id, crypto::group::SpaceWireEvent{std::move(**again)});
    if (!wrapped) {
      return std::unexpected(std::move(wrapped.error()));
    }
    // Sealed last, it goes last: behind every copy sealed before it, and
    // with what followed it for the member (its file's chunks) behind it.
    auto following = sql::query_rows(
        vault.connection(), "SELECT seq FROM space_outbox WHERE post_id = ?1 AND peer_id = ?2 AND seq > ?3 ORDER BY seq",
        [](RowReader& row) { return row.int64(0); }, kept.post_id, kept.peer_id, kept.seq);
    if (!following) {
      return std::unexpected(std::move(following.error()));
    }
    if (auto dropped = sql::execute(vault.connection(), "DELETE FROM space_outbox WHERE seq = ?1", kept.seq); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
    // Marked as a post again, so this copy can itself be replaced later.
    if (auto stored = keep_copy(vault, key, kept.space_id, kept.post_id, *wrapped, Carries::Post); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
    // Each row moves to one past the current maximum. Going through them in ascending order keeps
    // the chunks in sequence.
    for (const std::int64_t seq : *following) {
      if (auto moved = sql::execute(vault.connection(),
                                    "UPDATE space_outbox SET seq = (SELECT MAX(seq) + 1 FROM space_outbox) WHERE seq = ?1",
                                    seq);
          !moved) {
        return std::unexpected(std::move(moved.error()));
      }
    }
    return std::optional(std::move(*wrapped));
  });
}

// Matches by post id only, so events kept without one, such as the deletion itself, stay. Having
// nothing to delete is no error.
StoreResult<void> drop_unsent_copies_of_post(ChatVault& vault, std::string_view post_id) {
  return sql::execute(vault.connection(), "DELETE FROM space_outbox WHERE post_id = ?1", post_id);
}

// Drops the row, merges the road into the post's label and then looks for what still waits, all in
// one savepoint.
StoreResult<std::optional<SettledSpaceCopy>> settle_space_copy(ChatVault& vault, std::string_view envelope_id,
                                                               SpaceRoad road) {
  return atomically(vault, "settle_space_copy", [&]() -> StoreResult<std::optional<SettledSpaceCopy>> {
    // Deleting and reading in one statement makes a repeated confirmation harmless: the second
    // finds no row and changes no label.
    auto dropped = sql::query_optional(
        vault.connection(), "DELETE FROM space_outbox WHERE envelope_id = ?1 RETURNING space_id, post_id",
        [](RowReader& row) {
          return SettledSpaceCopy{.space_id = row.text(0), .post_id = row.optional_text(1), .post_changed = false};
        },
        envelope_id);
    if (!dropped || !*dropped) {
      return dropped;
    }
    SettledSpaceCopy& settled = **dropped;
    if (!settled.post_id) {
      return dropped;
    }
    auto before = sql::query_optional(
        vault.connection(), "SELECT transport FROM space_messages WHERE id = ?1",
        [](RowReader& row) { return row.text(0); }, *settled.post_id);
    if (!before) {
      return std::unexpected(std::move(before.error()));
    }
    // The label only ever gains a road: "lan" and "relay" together read "hybrid".
    bool gained_road = false;
    // The message row may be missing; then no label is written and only the waiting copies decide
    // post_changed.
    if (*before) {
      const std::string_view label = road_label(road);
      // "local" confirmed by the relay becomes "relay", and a second relay confirmation leaves it
      // so. "relay" confirmed over LAN becomes "hybrid", which no later confirmation changes.
      const std::string after = **before == "local" || **before == label ? std::string(label) : "hybrid";
      gained_road = after != **before;
      if (gained_road) {
        if (auto updated = update_space_message_transport(vault, *settled.post_id, after); !updated) {
          return std::unexpected(std::move(updated.error()));
        }
      }
    }
    // Asked after the delete, so the copy just settled does not count as waiting.
    auto waits = post_waits(vault, *settled.post_id);
    if (!waits) {
      return std::unexpected(std::move(waits.error()));
    }
    // The last confirmation counts as a change even when the label stays the same, because the
    // pending mark goes away.
    settled.post_changed = !*waits || gained_road;
    return dropped;
  });
}

// Reads label and pending mark in one statement, so both describe the same moment. No message with
// this id gives an empty result.
StoreResult<std::optional<SpacePostDelivery>> space_post_delivery(ChatVault& vault, std::string_view post_id) {
  return sql::query_optional(
      vault.connection(),
      "SELECT transport, EXISTS (SELECT 1 FROM space_outbox WHERE post_id = ?1) FROM space_messages WHERE id = ?1",
      [](RowReader& row) { return SpacePostDelivery{.transport = row.text(0), .pending = row.int64(1) != 0}; },
      post_id);
}

}  // namespace quorvane::store::space
