/*
 * Keeps workspace events that came too early in space_held_events and hands them back, one per
 * call, once they are due. The early_* functions give an event its place; hold_space_event then
 * checks room, seals it and inserts the row. A row is due when its needs_epoch has been reached
 * and its after_commit is below the workspace's held_commit_count. So applying a commit has two
 * effects that matter here: current_epoch moves, and open_held_events_for_release raises the
 * counter. After that take_due_space_event is called until it returns none. The status in
 * ahead_epoch_seen is derived from the kept rows.
 */
#include "store/space/space_held_events.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "crypto/group/group_message.hpp"
#include "store/sealed_json.hpp"
#include "store/space/space_commit_parent.hpp"
#include "store/space/space_epoch_openings.hpp"
#include "store/space/space_incoming_commits.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

// Ties a sealed event to its workspace and sender. Sealing and opening must build the same string:
// if the format changes, rows already kept no longer open, and take_due_space_event deletes them.
std::string held_associated_data(std::string_view space_id, std::string_view sender) {
  return fmt::format("space_held:{}:{}", space_id, sender);
}

// These words are stored in event_kind and compared as literals in the SQL of this file, and
// kDueEvents derives its order from them. Renaming one means changing every query and the rows
// already stored.
std::string_view kind_name(HeldKind kind) {
  switch (kind) {
    case HeldKind::Message:
      return "message";
    case HeldKind::Change:
      return "change";
    case HeldKind::Commit:
      return "commit";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "message";
}

// Reverses kind_name. A word that is neither "commit" nor "change" reads as a post, the same
// fallback kind_name has.
HeldKind kind_of(std::string_view name) {
  if (name == "commit") {
    return HeldKind::Commit;
  }
  return name == "change" ? HeldKind::Change : HeldKind::Message;
}

// Due events in the order they apply: by epoch, posts before the changes
// waiting for them before commits, then as kept. Due are those a commit
// came after, whose epoch is current. The same expression as the
// index that serves it (see vault_schema.cpp), so nothing is sorted.
constexpr std::string_view kDueEvents =
    "FROM space_held_events WHERE space_id = ?1 "
    "AND needs_epoch <= (SELECT current_epoch FROM spaces WHERE space_id = ?1) "
    "AND after_commit < (SELECT held_commit_count FROM spaces WHERE space_id = ?1) "
    "ORDER BY needs_epoch, (CASE event_kind WHEN 'message' THEN 0 WHEN 'change' THEN 1 ELSE 2 END), id";

// The newest epoch that the kept events of workspace `space` (an SQL
// expression) vouch for, among those meeting `condition` on `h`: a commit,
// whose author's role was checked before it was kept, or posts of at least
// two members showing that epoch or a later one (the second highest of the
// members' newest). NULL when none does.
std::string vouched_epoch(std::string_view space, std::string_view condition) {
  // Grouping leaves one row per member with that member's newest epoch, and OFFSET 1 skips the
  // highest. With a commit showing 6 and posts of two members showing 9 and 7, the posts give 7
  // and the result is 7; with one posting member they give no row and the result is 6. Both
  // arguments are pasted in as SQL text, so values have to go through numbered parameters.
  return fmt::format(
      "(SELECT MAX(v) FROM (SELECT MAX(h.shows_epoch) AS v FROM space_held_events h WHERE h.space_id = {0} "
      "AND h.event_kind = 'commit' AND {1} UNION ALL SELECT v FROM (SELECT MAX(h.shows_epoch) AS v "
      "FROM space_held_events h WHERE h.space_id = {0} AND h.event_kind = 'message' AND h.from_member = 1 AND {1} "
      "GROUP BY h.sender_peer_id ORDER BY v DESC LIMIT 1 OFFSET 1)))",
      space, condition);
}

// Sets the status of workspace ?1 from what is kept, where `condition` holds.
std::string set_status(std::string_view condition) {
  // Only epochs past the current one count, and 0 stands for nothing seen ahead. `condition` lands
  // straight after the WHERE clause, so it is either empty or starts with AND.
  return fmt::format("UPDATE spaces SET ahead_epoch_seen = IFNULL({}, 0) WHERE space_id = ?1 {}",
                     vouched_epoch("spaces.space_id", "h.shows_epoch > spaces.current_epoch"), condition);
}

struct HeldTotals {
  std::size_t events = 0;
  std::size_t bytes = 0;

  // Asks about one more event, so the count must still be below its limit while the bytes may
  // reach theirs exactly. With limits of 3 events and 1000 bytes, 2 events of 900 bytes together
  // leave room for 100 more bytes, not for 101.
  bool fits(std::size_t more_bytes, std::size_t max_events, std::size_t max_bytes) const {
    return events < max_events && bytes + more_bytes <= max_bytes;
  }
};

// What is kept among the events meeting `condition`.
template <class... Args>
StoreResult<HeldTotals> held_totals(ChatVault& vault, std::string_view condition, const Args&... args) {
  // SUM over no rows is NULL, hence the IFNULL. The arguments bind to ?1, ?2 and so on in the
  // order given, so `condition` must number them that way. Sizes come from the sealed_bytes column
  // that insert_held fills.
  auto totals = sql::query_optional(
      vault.connection(),
      fmt::format("SELECT COUNT(*), IFNULL(SUM(sealed_bytes), 0) FROM space_held_events WHERE {}", condition),
      [](RowReader& row) {
        return HeldTotals{static_cast<std::size_t>(as_unsigned(row.int64(0))),
                          static_cast<std::size_t>(as_unsigned(row.int64(1)))};
      },
      args...);
  if (!totals) {
    return std::unexpected(std::move(totals.error()));
  }
  return totals->value_or(HeldTotals{});
}

// Answers for the moment of the call. hold_space_event, keep_held_event_again and
// restore_held_events each ask again before they insert, and store the answer in from_member.
StoreResult<bool> is_member(ChatVault& vault, std::string_view space_id, std::string_view peer_id) {
  return sql::exists(vault.connection(), "SELECT 1 FROM space_members WHERE space_id = ?1 AND peer_id = ?2",
                     space_id, peer_id);
}

// Whether `more_bytes` of a member's event fit the member's room and the
// workspace's.
StoreResult<bool> member_room(ChatVault& vault, std::string_view space_id, std::string_view sender,
                              std::size_t more_bytes) {
  const HeldEventLimits& limits = vault.held_event_limits();
  // The member's own room is counted per workspace: the same person's events in another workspace
  // don't use it up.
  auto own = held_totals(vault, "space_id = ?1 AND from_member = 1 AND sender_peer_id = ?2", space_id, sender);
  if (!own) {
    return std::unexpected(std::move(own.error()));
  }
  if (!own->fits(more_bytes, limits.member_events, limits.member_bytes)) {
    return false;
  }
  auto everyone = held_totals(vault, "space_id = ?1 AND from_member = 1", space_id);
  if (!everyone) {
    return std::unexpected(std::move(everyone.error()));
  }
  // The workspace's shared room is bounded in bytes only; the number of events is limited per
  // member.
  return everyone->bytes + more_bytes <= limits.space_bytes;
}

// Whether `more_bytes` of a non-member's event fit the sender's room and
// the room every non-member shares, once what waited too long has gone.
StoreResult<bool> stranger_room(ChatVault& vault, std::string_view sender, std::size_t more_bytes) {
  const HeldEventLimits& limits = vault.held_event_limits();
  // Runs before the totals are read, so that expired rows take up no room. It names no workspace
  // and so clears expired rows of non-members everywhere. A row exactly as old as the wait still
  // stays.
  if (auto expired = sql::execute(vault.connection(),
                                  "DELETE FROM space_held_events WHERE from_member = 0 AND held_at_ms < ?1",
                                  vault.clock().now_ms() - limits.stranger_wait_ms);
      !expired) {
    return std::unexpected(std::move(expired.error()));
  }
  // No space_id here: a non-member has one allowance across all workspaces, so spreading events
  // over several of them gains no room.
  auto own = held_totals(vault, "from_member = 0 AND sender_peer_id = ?1", sender);
  if (!own) {
    return std::unexpected(std::move(own.error()));
  }
  if (!own->fits(more_bytes, limits.stranger_events, limits.stranger_bytes)) {
    return false;
  }
  auto everyone = held_totals(vault, "from_member = 0");
  if (!everyone) {
    return std::unexpected(std::move(everyone.error()));
  }
  // The strangers_* limits cover all non-members together, the stranger_* limits above a single
  // one.
  return everyone->fits(more_bytes, limits.strangers_events, limits.strangers_bytes);
}

// Counts a member's event refused for lack of room; the count starts again
// once the last refusal is older than the notice lasts.
StoreResult<void> note_refused_for_room(ChatVault& vault, std::string_view space_id) {
  const std::int64_t now = vault.clock().now_ms();
  // The CASE sees the time of the previous refusal, because an UPDATE evaluates its right-hand
  // sides before it assigns. With a notice of 7 days, a count begun on day 0 reaches 3 after
  // refusals on days 5 and 11, each within 7 days of the one before; a refusal on day 19 starts
  // again at 1.
  return sql::execute(vault.connection(),
                      "UPDATE spaces SET held_refused_count = CASE WHEN held_refused_at_ms < ?2 THEN 1 "
                      "ELSE held_refused_count + 1 END, held_refused_at_ms = ?3 WHERE space_id = ?1",
                      space_id, now - kRefusedNoticeMs, now);
}

// Inserts without checking room, so a caller that has to respect the limits checks first. The row
// takes the current held_commit_count as its after_commit, and being due requires a smaller value:
// a row kept at count 4 waits until the count is 5, even when its epoch is already current.
StoreResult<void> insert_held(ChatVault& vault, std::string_view space_id, std::string_view sender, bool from_member,
                              std::int64_t needs_epoch, std::int64_t shows_epoch, std::string_view transport,
                              std::span<const std::uint8_t> sealed, std::int64_t held_at_ms, std::string_view kind) {
  return sql::execute(vault.connection(),
                      "INSERT INTO space_held_events (space_id, sender_peer_id, needs_epoch, shows_epoch, transport, "
                      "event_ciphertext, held_at_ms, event_kind, from_member, sealed_bytes, after_commit) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                      "(SELECT held_commit_count FROM spaces WHERE space_id = ?1))",
                      space_id, sender, needs_epoch, shows_epoch, transport, sealed, held_at_ms, kind,
                      std::int64_t{from_member ? 1 : 0}, static_cast<std::int64_t>(sealed.size()));
}

// A commit for an epoch this device holds a state of applies now when it
// was made on that state. One made on another state (the other side of a
// race, or a change made on top of one) waits for the race to settle: the
// device may yet step back to the state it was made on. Past the furthest
// the device ever steps back, it can no longer apply.
StoreResult<std::optional<EarlyPlace>> place_beside_state_held_here(ChatVault& vault,
                                                                    const crypto::group::SignedSpaceCommit& commit,
                                                                    std::uint64_t needs_epoch,
                                                                    std::uint64_t current_epoch) {
  auto shared = made_on_state_held_here(vault, commit);
  if (!shared) {
    return std::unexpected(std::move(shared.error()));
  }
  // None means the commit is not early, and the caller goes on to apply it now.
  if (*shared) {
    return std::optional<EarlyPlace>{};
  }
  // The subtraction is unsigned and relies on the caller having checked that needs_epoch is not
  // past current_epoch. With a lead of 16 and epoch 20 current, a commit needing epoch 5 is still
  // kept and one needing epoch 4 is refused.
  if (current_epoch - needs_epoch >= kMaxEpochLead) {
    return std::unexpected(invalid_operation(
        fmt::format("Commit made on a state of epoch {} that this device left behind", needs_epoch)));
  }
  // It shows no epoch ahead: this device may hold the state that wins.
  return std::optional<EarlyPlace>(EarlyPlace{.needs_epoch = needs_epoch, .shows_epoch = needs_epoch});
}

}  // namespace

StoreResult<std::optional<EarlyPlace>> early_commit_place(ChatVault& vault, std::string_view sender,
                                                          const crypto::group::SignedSpaceCommit& commit) {
  // The material is used further down for the local user's peer id, to recognise a removal aimed
  // at this device.
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  if (commit.actor_peer_id != sender) {
    return std::optional<EarlyPlace>{};
  }
  auto members = list_space_member_records(vault, commit.space_id);
  if (!members) {
    return std::unexpected(std::move(members.error()));
  }
  // The signature is checked with the key in the local member record, so the claimed author has to
  // be a member here already. A commit that fails this gets no place and is not kept.
  const crypto::group::SpaceMemberRecord* author = find_member(*members, sender);
  if (author == nullptr || !commit.verify(author->ik_sign_pub)) {
    return std::optional<EarlyPlace>{};
  }
  auto current = get_space_epoch_num(vault, commit.space_id);
  if (!current) {
    return std::unexpected(std::move(current.error()));
  }
  // The place of a commit that opens no epoch: it applies in the epoch it was made in. One that
  // opens an epoch replaces it below.
  EarlyPlace place{.needs_epoch = commit.base_epoch, .shows_epoch = commit.base_epoch};
  if (auto opened = opened_epoch(commit.action)) {
    // Epoch 0 has no epoch before it, and the unsigned subtraction below would wrap to a huge
    // number.
    if (*opened == 0) {
      return std::optional<EarlyPlace>{};
    }
    // A commit opening epoch 8 needs 7 to be current and shows its members at 8.
    place = EarlyPlace{.needs_epoch = *opened - 1, .shows_epoch = *opened};
  }
  // The epoch is current or past, so the commit is not ahead; whether it waits now depends on the
  // state it was made on. The checks below this point see only commits for a later epoch.
  if (place.needs_epoch <= *current) {
    return place_beside_state_held_here(vault, commit, place.needs_epoch, *current);
  }
  if (const auto* removal = std::get_if<crypto::group::SpaceControlAction::RemoveMember>(&commit.action.value);
      removal != nullptr && removal->peer_id == (*material)->peer_id) {
    return std::optional<EarlyPlace>{};  // the notice to the removed member opens nothing here
  }
  // Measured on the epoch shown, not the one needed: with epoch 10 current, a commit opening 26
  // passes and one opening 27 is refused.
  if (auto near = check_epoch_lead("Commit", place.shows_epoch, *current); !near) {
    return std::unexpected(std::move(near.error()));
  }
  // Nothing is kept that the author may not do; the member a change names
  // may come with an earlier commit still on its way.
  if (auto allowed = authorize_commit(*author, commit.action, *members); !allowed) {
    // Only an unknown named member is let through; any other refusal ends here, so the commit
    // never takes up room.
    if (!allowed.error().is<StoreError::ContactNotFound>()) {
      return std::unexpected(std::move(allowed.error()));
    }
  }
  return std::optional<EarlyPlace>(place);
}

StoreResult<std::optional<EarlyPlace>> early_message_place(ChatVault& vault,
                                                           const crypto::group::GroupCiphertext& message,
                                                           const crypto::PublicKey32& author_sign_pub) {
  auto current = get_space_epoch_num(vault, message.space_id);
  if (!current) {
    return std::unexpected(std::move(current.error()));
  }
  // A message of the current epoch or an older one is not early, and its signature is not looked
  // at here.
  if (message.epoch <= *current) {
    return std::optional<EarlyPlace>{};
  }
  // Comes before the lead check, so a message with a bad signature is reported as such whatever
  // epoch it claims.
  if (auto signed_by_author = crypto::group::verify_message_signature(message, author_sign_pub); !signed_by_author) {
    return std::unexpected(StoreError(std::move(signed_by_author.error())));
  }
  if (auto near = check_epoch_lead("Message", message.epoch, *current); !near) {
    return std::unexpected(std::move(near.error()));
  }
  // Unlike a commit, a post needs the very epoch it shows. A post of epoch 8 waits for 8, while
  // the commit opening 8 waits for 7, so that commit always sorts first.
  return std::optional<EarlyPlace>(EarlyPlace{.needs_epoch = message.epoch, .shows_epoch = message.epoch});
}

StoreResult<void> check_epoch_lead(std::string_view what, std::uint64_t shows_epoch, std::uint64_t current_epoch) {
  // The first comparison keeps the unsigned subtraction from wrapping when the event is at or
  // behind the current epoch. A lead of exactly kMaxEpochLead passes.
  if (shows_epoch > current_epoch && shows_epoch - current_epoch > kMaxEpochLead) {
    return std::unexpected(invalid_operation(
        fmt::format("{} for epoch {} is too far ahead of the current epoch {}", what, shows_epoch, current_epoch)));
  }
  return {};
}

StoreResult<Held> hold_space_event(ChatVault& vault, std::string_view space_id, std::string_view sender,
                                   EarlyPlace place, HeldKind kind, std::string_view transport,
                                   const crypto::group::SpaceWireEvent& event) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // Sealed before room is checked, because the limits count sealed bytes, not the size of the
  // event itself.
  auto sealed = seal_json((*material)->vault_key, held_associated_data(space_id, sender), event, vault.random());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  // Membership, room, row and status belong in one transaction: the room found free must still be
  // free at the insert, and the status must match the rows it is derived from.
  return atomically(vault, "hold_space_event", [&]() -> StoreResult<Held> {
    auto member = is_member(vault, space_id, sender);
    if (!member) {
      return std::unexpected(std::move(member.error()));
    }
    auto room = *member ? member_room(vault, space_id, sender, sealed->size())
                        : stranger_room(vault, sender, sealed->size());
    if (!room) {
      return std::unexpected(std::move(room.error()));
    }
    if (!*room) {
      if (!*member) {
        return Held::NoRoomForNonMember;
      }
      // Lack of room is returned as a Held value, not as an error, so callers can tell it from a
      // failing store.
      if (auto noted = note_refused_for_room(vault, space_id); !noted) {
        return std::unexpected(std::move(noted.error()));
      }
      return Held::NoRoomForMember;
    }
    if (auto kept = insert_held(vault, space_id, sender, *member, as_db_int(place.needs_epoch),
                                as_db_int(place.shows_epoch), transport, *sealed, vault.clock().now_ms(),
                                kind_name(kind));
        !kept) {
      return std::unexpected(std::move(kept.error()));
    }
    // Only a member's event vouches for anything, and one more kept event
    // can only raise the status, to no more than the epoch it shows.
    if (*member) {
      // The added condition skips the update when the event shows nothing above the present
      // status. With epoch 7 current, a first member's post showing 8 leaves the status at 0,
      // since nobody else confirms it; a second member's post showing 9 then sets it to 8.
      if (auto raised = sql::execute(vault.connection(), set_status("AND ?2 > ahead_epoch_seen"), space_id,
                                     as_db_int(place.shows_epoch));
          !raised) {
        return std::unexpected(std::move(raised.error()));
      }
    }
    return Held::Kept;
  });
}

StoreResult<void> keep_held_event_again(ChatVault& vault, std::string_view space_id, const HeldEvent& held) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // A taken event is in the clear and its row is gone, so it is sealed afresh under the same
  // workspace and sender.
  auto sealed =
      seal_json((*material)->vault_key, held_associated_data(space_id, held.sender), held.event, vault.random());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  auto member = is_member(vault, space_id, held.sender);
  if (!member) {
    return std::unexpected(std::move(member.error()));
  }
  // The new row carries the current held_commit_count, so a loop calling take_due_space_event does
  // not get the same event straight back. The old held_at_ms keeps its waiting time running from
  // the first arrival, but the new id puts it behind events of the same epoch and kind.
  return insert_held(vault, space_id, held.sender, *member, as_db_int(held.place.needs_epoch),
                     as_db_int(held.place.shows_epoch), held.transport, *sealed, held.held_at_ms,
                     kind_name(held.kind));
}

// Raising one counter releases every row kept so far without touching the rows. It must come after
// the insert of whatever this commit is to release: a row inserted later takes the raised count
// and waits.
StoreResult<void> open_held_events_for_release(ChatVault& vault, std::string_view space_id) {
  return sql::execute(vault.connection(),
                      "UPDATE spaces SET held_commit_count = held_commit_count + 1 WHERE space_id = ?1", space_id);
}

StoreResult<void> release_change_with_its_post(ChatVault& vault, std::string_view space_id,
                                               std::optional<std::string_view> whose, std::uint64_t needs_epoch) {
  // The change just kept is the workspace's newest.
  const std::optional<std::string> author = whose ? std::optional<std::string>(*whose) : std::nullopt;
  // A change just kept has after_commit equal to held_commit_count; one less makes it count as
  // released. At count 5 it goes from 5 to 4, like a post kept before the last commit. If the post
  // itself is not released yet, EXISTS fails and both wait for the same next commit. Call it right
  // after keeping the change, before another change is kept, since the row is found by the highest
  // id. A NULL ?2 switches the author filter off.
  return sql::execute(
      vault.connection(),
      "UPDATE space_held_events SET after_commit = after_commit - 1 WHERE id = (SELECT MAX(id) FROM "
      "space_held_events WHERE space_id = ?1 AND event_kind = 'change') AND EXISTS (SELECT 1 FROM space_held_events h "
      "JOIN spaces s ON s.space_id = h.space_id WHERE h.space_id = ?1 AND h.event_kind = 'message' "
      "AND h.needs_epoch = ?3 AND h.after_commit < s.held_commit_count AND (?2 IS NULL OR h.sender_peer_id = ?2))",
      space_id, author, as_db_int(needs_epoch));
}

// The event exists only in the returned value afterwards. A caller that must not lose it if
// applying is broken off takes and applies it in one transaction, or gives it to
// keep_held_event_again. The status is not computed again here.
StoreResult<std::optional<HeldEvent>> take_due_space_event(ChatVault& vault, std::string_view space_id) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // Each pass either returns or removes the row it picked, so records that don't open cannot keep
  // the loop going for ever.
  for (;;) {
    auto due = sql::query_optional(
        vault.connection(), fmt::format("SELECT id {} LIMIT 1", kDueEvents),
        [](RowReader& row) { return row.int64(0); }, space_id);
    if (!due) {
      return std::unexpected(std::move(due.error()));
    }
    if (!*due) {
      return std::optional<HeldEvent>{};
    }
    struct Row {
      std::string sender;
      std::string transport;
      std::vector<std::uint8_t> sealed;
      EarlyPlace place;
      HeldKind kind;
      std::int64_t held_at_ms;
    };
    auto row = sql::query_optional(
        vault.connection(),
        "SELECT sender_peer_id, transport, event_ciphertext, needs_epoch, shows_epoch, event_kind, held_at_ms "
        "FROM space_held_events WHERE id = ?1",
        [](RowReader& columns) {
          return Row{columns.text(0),
                     columns.text(1),
                     columns.blob(2),
                     EarlyPlace{as_unsigned(columns.int64(3)), as_unsigned(columns.int64(4))},
                     kind_of(columns.text(5)),
                     columns.int64(6)};
        },
        **due);
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    // Deleted before it is opened: a record that fails to open would otherwise be picked again on
    // every call and block all those behind it.
    if (auto taken = sql::execute(vault.connection(), "DELETE FROM space_held_events WHERE id = ?1", **due); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    if (!*row) {
      continue;
    }
    auto event = open_json<crypto::group::SpaceWireEvent>(
        (*material)->vault_key, held_associated_data(space_id, (*row)->sender), (*row)->sealed);
    // On failure the loop goes on to the next due row, so the caller sees neither an error nor the
    // lost record.
    if (event) {
      return std::optional<HeldEvent>(HeldEvent{std::move((*row)->sender), std::move((*row)->transport),
                                                (*row)->place, (*row)->kind, (*row)->held_at_ms, std::move(*event)});
    }
  }
}

// Uses the same expression as take_due_space_event. True can still be followed by none from there,
// when the due records no longer open.
StoreResult<bool> has_due_held_events(ChatVault& vault, std::string_view space_id) {
  return sql::exists(vault.connection(), fmt::format("SELECT 1 {} LIMIT 1", kDueEvents), space_id);
}

StoreResult<std::vector<std::string>> spaces_with_due_held_events(ChatVault& vault) {
  // Repeats the two conditions of kDueEvents, tied to each workspace's row instead of ?1. The two
  // must change together, or a workspace is listed with nothing to take, or left out while events
  // are due.
  return sql::query_rows(
      vault.connection(),
      "SELECT s.space_id FROM spaces s WHERE EXISTS (SELECT 1 FROM space_held_events h WHERE h.space_id = s.space_id "
      "AND h.needs_epoch <= s.current_epoch AND h.after_commit < s.held_commit_count)",
      [](RowReader& row) { return row.text(0); });
}

// Counts all kept posts, released or not, whether or not the sender is a member.
StoreResult<std::optional<std::uint64_t>> newest_held_post_epoch(ChatVault& vault, std::string_view space_id,
                                                                 std::optional<std::string_view> sender) {
  auto newest = sql::query_optional(
      vault.connection(),
      "SELECT MAX(needs_epoch) FROM space_held_events WHERE space_id = ?1 AND event_kind = 'message' "
      "AND (?2 IS NULL OR sender_peer_id = ?2)",
      [](RowReader& row) { return row.optional_int64(0); }, space_id,
      sender ? std::optional<std::string>(*sender) : std::nullopt);
  if (!newest) {
    return std::unexpected(std::move(newest.error()));
  }
  // MAX over no rows still gives one row holding NULL, so both the row and the value in it have to
  // be checked.
  if (!*newest || !**newest) {
    return std::optional<std::uint64_t>{};
  }
  return std::optional<std::uint64_t>(as_unsigned(***newest));
}

StoreResult<void> drop_held_events_of(ChatVault& vault, std::string_view space_id, std::string_view sender,
                                      std::uint64_t through_epoch) {
  // Covers posts, changes and commits alike, released or not.
  if (auto dropped = sql::execute(vault.connection(),
                                  "DELETE FROM space_held_events WHERE space_id = ?1 AND sender_peer_id = ?2 "
                                  "AND needs_epoch <= ?3",
                                  space_id, sender, as_db_int(through_epoch));
      !dropped) {
    return dropped;
  }
  // The dropped events may have carried the status. With epoch 7 current and two members' posts
  // showing 8 and 9, the status is 8; dropping either member's post leaves one voice, and it falls
  // to 0.
  return refresh_epoch_seen_ahead(vault, space_id);
}

// With no extra condition the status can also fall, which the update in hold_space_event does not
// allow for. Call it after kept rows were removed or current_epoch moved.
StoreResult<void> refresh_epoch_seen_ahead(ChatVault& vault, std::string_view space_id) {
  return sql::execute(vault.connection(), set_status(""), space_id);
}

StoreResult<bool> space_cannot_catch_up(ChatVault& vault, std::string_view space_id) {
  // A change that goes first came for an epoch this device moved past.
  auto diverged = space_diverged(vault, space_id);
  // Hands back either the error or the true answer; only a clear false goes on to the waiting
  // events.
  if (!diverged || *diverged) {
    return diverged;
  }
  // The age limit applies before the vouching, so two members' posts must each have waited long
  // enough. With epoch 7 current, one post showing 8 kept 30 hours and another member's showing 9
  // kept 2 hours give false; once the second has also waited more than 24 hours, 8 is vouched for
  // and the answer is true. IFNULL covers the case where nothing vouches.
  auto stranded = sql::query_optional(
      vault.connection(),
      fmt::format("SELECT IFNULL({} > s.current_epoch, 0) FROM spaces s WHERE s.space_id = ?1",
                  vouched_epoch("s.space_id", "h.held_at_ms < ?2")),
      [](RowReader& row) { return row.int64(0) != 0; }, space_id, vault.clock().now_ms() - kCatchUpWaitMs);
  if (!stranded) {
    return std::unexpected(std::move(stranded.error()));
  }
  // A workspace with no row counts as able to catch up.
  return stranded->value_or(false);
}

StoreResult<std::uint32_t> refused_held_event_count(ChatVault& vault, std::string_view space_id) {
  // Nothing resets the stored count when the notice ends; it just reads as 0. The >= is the exact
  // opposite of the < in note_refused_for_room, so a count that reads as 0 is the one the next
  // refusal starts again from 1.
  auto refused = sql::query_optional(
      vault.connection(),
      "SELECT CASE WHEN held_refused_at_ms >= ?2 THEN held_refused_count ELSE 0 END FROM spaces WHERE space_id = ?1",
      [](RowReader& row) { return row.int64(0); }, space_id, vault.clock().now_ms() - kRefusedNoticeMs);
  if (!refused) {
    return std::unexpected(std::move(refused.error()));
  }
  // Clamped first, so that a negative or oversized stored number cannot wrap in the cast to 32
  // bits.
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(refused->value_or(0), 0, std::numeric_limits<std::uint32_t>::max()));
}

// Members' and non-members' events both count, due or not.
StoreResult<std::size_t> count_held_space_events(ChatVault& vault, std::string_view space_id) {
  auto totals = held_totals(vault, "space_id = ?1", space_id);
  if (!totals) {
    return std::unexpected(std::move(totals.error()));
  }
  return totals->events;
}

// Ordered by id because restore_held_events inserts in this order, and among events of one epoch
// and kind the id decides which applies first. The events stay sealed, so no unlocked vault is
// asked for.
StoreResult<std::vector<StoredHeldEvent>> read_held_events(ChatVault& vault, std::string_view space_id) {
  return sql::query_rows(
      vault.connection(),
      "SELECT sender_peer_id, needs_epoch, shows_epoch, transport, event_ciphertext, held_at_ms, event_kind "
      "FROM space_held_events WHERE space_id = ?1 ORDER BY id",
      [](RowReader& row) {
        return StoredHeldEvent{row.text(0), row.int64(1), row.int64(2), row.text(3), row.blob(4),
                               row.int64(5), row.text(6)};
      },
      space_id);
}

// Takes the sealed bytes over unopened, so space_id must be the one they were sealed under or they
// will not open later. Ages are kept, but from_member and after_commit are set anew: the events
// wait until open_held_events_for_release is next called. Room is not checked. A failure stops at
// that event with the earlier ones already inserted, so whether those stay is up to the caller's
// transaction.
StoreResult<void> restore_held_events(ChatVault& vault, std::string_view space_id,
                                      const std::vector<StoredHeldEvent>& events) {
  for (const StoredHeldEvent& held : events) {
    auto member = is_member(vault, space_id, held.sender);
    if (!member) {
      return std::unexpected(std::move(member.error()));
    }
    if (auto kept = insert_held(vault, space_id, held.sender, *member, held.needs_epoch, held.shows_epoch,
                                held.transport, held.sealed, held.held_at_ms, held.kind);
        !kept) {
      return kept;
    }
  }
  // Once after the loop is enough, since the status is computed from all rows together.
  return refresh_epoch_seen_ahead(vault, space_id);
}

}  // namespace quorvane::store::space
