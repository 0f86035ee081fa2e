#include "store/space/space_held_events.hpp"

#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "crypto/group/group_message.hpp"
#include "store/sealed_json.hpp"
#include "store/space/space_incoming_commits.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

std::string held_associated_data(std::string_view space_id, std::string_view sender) {
  return fmt::format("space_held:{}:{}", space_id, sender);
}

std::string_view kind_name(HeldKind kind) {
  switch (kind) {
    case HeldKind::Message:
      return "message";
    case HeldKind::Change:
      return "change";
    case HeldKind::Commit:
      return "commit";
  }
  return "message";
}

HeldKind kind_of(std::string_view name) {
  if (name == "commit") {
    return HeldKind::Commit;
  }
  return name == "change" ? HeldKind::Change : HeldKind::Message;
}

// The newest epoch that the kept events of workspace `space` (an SQL
// expression) vouch for, among those meeting `condition` on `h`: a commit,
// whose author's role was checked before it was kept, or posts of at least
// two senders showing that epoch or a later one (the second highest of the
// senders' newest). NULL when none does.
std::string vouched_epoch(std::string_view space, std::string_view condition) {
  return fmt::format(
      "(SELECT MAX(v) FROM (SELECT MAX(h.shows_epoch) AS v FROM space_held_events h WHERE h.space_id = {0} "
      "AND h.event_kind = 'commit' AND {1} UNION ALL SELECT v FROM (SELECT MAX(h.shows_epoch) AS v "
      "FROM space_held_events h WHERE h.space_id = {0} AND h.event_kind != 'change' AND {1} "
      "GROUP BY h.sender_peer_id ORDER BY v DESC LIMIT 1 OFFSET 1)))",
      space, condition);
}

// Events past the age bound go; what they vouched for stays as the epoch
// the device could not catch up with.
StoreResult<void> drop_expired(ChatVault& vault, std::string_view space_id, std::int64_t max_age_ms) {
  const std::int64_t cutoff = vault.clock().now_ms() - max_age_ms;
  auto stranded = sql::execute(vault.connection(),
                               fmt::format("UPDATE spaces SET stranded_epoch = MAX(stranded_epoch, IFNULL({}, 0)) "
                                           "WHERE space_id = ?1",
                                           vouched_epoch("spaces.space_id", "h.held_at_ms < ?2")),
                               space_id, cutoff);
  if (!stranded) {
    return stranded;
  }
  return sql::execute(vault.connection(), "DELETE FROM space_held_events WHERE space_id = ?1 AND held_at_ms < ?2",
                      space_id, cutoff);
}

struct HeldTotals {
  std::size_t events = 0;
  std::size_t bytes = 0;
};

// What the workspace keeps, of one sender when `sender` is given.
StoreResult<HeldTotals> held_totals(ChatVault& vault, std::string_view space_id,
                                    std::optional<std::string_view> sender) {
  auto totals = sql::query_optional(
      vault.connection(),
      "SELECT COUNT(*), IFNULL(SUM(LENGTH(event_ciphertext)), 0) FROM space_held_events WHERE space_id = ?1 "
      "AND (?2 IS NULL OR sender_peer_id = ?2)",
      [](RowReader& row) {
        return HeldTotals{static_cast<std::size_t>(as_unsigned(row.int64(0))),
                          static_cast<std::size_t>(as_unsigned(row.int64(1)))};
      },
      space_id, sender ? std::optional<std::string>(*sender) : std::nullopt);
  if (!totals) {
    return std::unexpected(std::move(totals.error()));
  }
  return totals->value_or(HeldTotals{});
}

// No room to keep an event now: a passing failure, so whoever delivered it
// keeps it and delivers it again.
StoreError no_room_to_hold() { return StoreError(std::make_error_code(std::errc::resource_unavailable_try_again)); }

struct HeldRow {
  std::int64_t id = 0;
  std::string sender;
  std::string transport;
  std::vector<std::uint8_t> sealed;
  EarlyPlace place;
  HeldKind kind = HeldKind::Message;
  std::int64_t held_at_ms = 0;
};

// The epoch a commit's action opens, if it opens one.
std::optional<std::uint64_t> opened_epoch(const crypto::group::SpaceControlAction& action) {
  using Action = crypto::group::SpaceControlAction;
  return std::visit(
      [](const auto& change) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(change)>;
        if constexpr (std::is_same_v<T, Action::AddMember> || std::is_same_v<T, Action::RemoveMember> ||
                      std::is_same_v<T, Action::SetMemberRole> || std::is_same_v<T, Action::RotateEpoch>) {
          return change.next_epoch;
        } else {
          return std::nullopt;
        }
      },
      action.value);
}

}  // namespace

StoreResult<std::optional<EarlyPlace>> early_commit_place(ChatVault& vault, std::string_view sender,
                                                          const crypto::group::SignedSpaceCommit& commit) {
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
  const crypto::group::SpaceMemberRecord* author = find_member(*members, sender);
  if (author == nullptr || !commit.verify(author->ik_sign_pub)) {
    return std::optional<EarlyPlace>{};
  }
  if (const auto* removal = std::get_if<crypto::group::SpaceControlAction::RemoveMember>(&commit.action.value);
      removal != nullptr && removal->peer_id == (*material)->peer_id) {
    return std::optional<EarlyPlace>{};  // the notice to the removed member opens nothing here
  }
  auto current = get_space_epoch_num(vault, commit.space_id);
  if (!current) {
    return std::unexpected(std::move(current.error()));
  }
  EarlyPlace place{.needs_epoch = commit.base_epoch, .shows_epoch = commit.base_epoch};
  if (auto opened = opened_epoch(commit.action)) {
    if (*opened == 0) {
      return std::optional<EarlyPlace>{};
    }
    place = EarlyPlace{.needs_epoch = *opened - 1, .shows_epoch = *opened};
  }
  if (place.needs_epoch <= *current) {
    return std::optional<EarlyPlace>{};
  }
  if (auto near = check_epoch_lead("Commit", place.shows_epoch, *current); !near) {
    return std::unexpected(std::move(near.error()));
  }
  // Nothing is kept that the author may not do; the member a change names
  // may come with an earlier commit still on its way.
  if (auto allowed = authorize_commit(*author, commit.action, *members); !allowed) {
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
  if (message.epoch <= *current) {
    return std::optional<EarlyPlace>{};
  }
  if (auto signed_by_author = crypto::group::verify_message_signature(message, author_sign_pub); !signed_by_author) {
    return std::unexpected(StoreError(std::move(signed_by_author.error())));
  }
  if (auto near = check_epoch_lead("Message", message.epoch, *current); !near) {
    return std::unexpected(std::move(near.error()));
  }
  return std::optional<EarlyPlace>(EarlyPlace{.needs_epoch = message.epoch, .shows_epoch = message.epoch});
}

StoreResult<void> check_epoch_lead(std::string_view what, std::uint64_t shows_epoch, std::uint64_t current_epoch) {
  if (shows_epoch > current_epoch && shows_epoch - current_epoch > kMaxEpochLead) {
    return std::unexpected(invalid_operation(
        fmt::format("{} for epoch {} is too far ahead of the current epoch {}", what, shows_epoch, current_epoch)));
  }
  return {};
}

StoreResult<void> hold_space_event(ChatVault& vault, std::string_view space_id, std::string_view sender,
                                   EarlyPlace place, HeldKind kind, std::string_view transport,
                                   const crypto::group::SpaceWireEvent& event, std::optional<std::int64_t> held_at_ms,
                                   const HeldEventLimits& limits) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto sealed = seal_json((*material)->vault_key, held_associated_data(space_id, sender), event, vault.random());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  return atomically(vault, "hold_space_event", [&]() -> StoreResult<void> {
    if (auto dropped = drop_expired(vault, space_id, limits.max_age_ms); !dropped) {
      return dropped;
    }
    auto of_sender = held_totals(vault, space_id, sender);
    if (!of_sender) {
      return std::unexpected(std::move(of_sender.error()));
    }
    auto of_space = held_totals(vault, space_id, std::nullopt);
    if (!of_space) {
      return std::unexpected(std::move(of_space.error()));
    }
    if (of_sender->events >= limits.max_events_per_sender ||
        of_sender->bytes + sealed->size() > limits.max_bytes_per_sender ||
        of_space->bytes + sealed->size() > limits.max_bytes) {
      return std::unexpected(no_room_to_hold());
    }
    if (auto kept = sql::execute(vault.connection(),
                                 "INSERT INTO space_held_events (space_id, sender_peer_id, needs_epoch, shows_epoch, "
                                 "transport, event_ciphertext, held_at_ms, event_kind) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                 space_id, sender, as_db_int(place.needs_epoch), as_db_int(place.shows_epoch),
                                 transport, std::span<const std::uint8_t>(*sealed),
                                 held_at_ms.value_or(vault.clock().now_ms()), kind_name(kind));
        !kept) {
      return kept;
    }
    return refresh_epoch_seen_ahead(vault, space_id);
  });
}

StoreResult<std::optional<HeldEvent>> take_due_space_event(ChatVault& vault, std::string_view space_id) {
  auto material = unlocked(vault);
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  for (;;) {
    auto row = sql::query_optional(
        vault.connection(),
        "SELECT h.id, h.sender_peer_id, h.transport, h.event_ciphertext, h.needs_epoch, h.shows_epoch, "
        "h.event_kind, h.held_at_ms FROM space_held_events h "
        "JOIN spaces s ON s.space_id = h.space_id WHERE h.space_id = ?1 AND h.needs_epoch <= s.current_epoch "
        "ORDER BY h.needs_epoch, CASE h.event_kind WHEN 'message' THEN 0 WHEN 'change' THEN 1 ELSE 2 END, h.id "
        "LIMIT 1",
        [](RowReader& columns) {
          return HeldRow{columns.int64(0),
                         columns.text(1),
                         columns.text(2),
                         columns.blob(3),
                         EarlyPlace{as_unsigned(columns.int64(4)), as_unsigned(columns.int64(5))},
                         kind_of(columns.text(6)),
                         columns.int64(7)};
        },
        space_id);
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) {
      return std::optional<HeldEvent>{};
    }
    if (auto taken = sql::execute(vault.connection(), "DELETE FROM space_held_events WHERE id = ?1", (*row)->id);
        !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    auto event = open_json<crypto::group::SpaceWireEvent>(
        (*material)->vault_key, held_associated_data(space_id, (*row)->sender), (*row)->sealed);
    if (event) {
      return std::optional<HeldEvent>(HeldEvent{std::move((*row)->sender), std::move((*row)->transport),
                                                (*row)->place, (*row)->kind, (*row)->held_at_ms, std::move(*event)});
    }
  }
}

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
  if (!*newest || !**newest) {
    return std::optional<std::uint64_t>{};
  }
  return std::optional<std::uint64_t>(as_unsigned(***newest));
}

StoreResult<void> drop_held_events_of(ChatVault& vault, std::string_view space_id, std::string_view sender) {
  if (auto dropped = sql::execute(vault.connection(),
                                  "DELETE FROM space_held_events WHERE space_id = ?1 AND sender_peer_id = ?2",
                                  space_id, sender);
      !dropped) {
    return dropped;
  }
  return refresh_epoch_seen_ahead(vault, space_id);
}

StoreResult<void> refresh_epoch_seen_ahead(ChatVault& vault, std::string_view space_id) {
  return sql::execute(vault.connection(),
                      fmt::format("UPDATE spaces SET ahead_epoch_seen = IFNULL({}, 0) WHERE space_id = ?1",
                                  vouched_epoch("spaces.space_id", "h.shows_epoch > spaces.current_epoch")),
                      space_id);
}

StoreResult<bool> space_cannot_catch_up(ChatVault& vault, std::string_view space_id) {
  auto stranded = sql::query_optional(
      vault.connection(),
      fmt::format("SELECT s.stranded_epoch > s.current_epoch OR IFNULL({} > s.current_epoch, 0) "
                  "FROM spaces s WHERE s.space_id = ?1",
                  vouched_epoch("s.space_id", "h.held_at_ms < ?2")),
      [](RowReader& row) { return row.int64(0) != 0; }, space_id, vault.clock().now_ms() - kCatchUpWaitMs);
  if (!stranded) {
    return std::unexpected(std::move(stranded.error()));
  }
  return stranded->value_or(false);
}

StoreResult<std::size_t> count_held_space_events(ChatVault& vault, std::string_view space_id) {
  auto totals = held_totals(vault, space_id, std::nullopt);
  if (!totals) {
    return std::unexpected(std::move(totals.error()));
  }
  return totals->events;
}

StoreResult<std::vector<StoredHeldEvent>> read_held_events(ChatVault& vault, std::string_view space_id) {
  std::vector<StoredHeldEvent> events;
  auto read = for_each_row(
      vault,
      "SELECT sender_peer_id, needs_epoch, shows_epoch, transport, event_ciphertext, held_at_ms, event_kind "
      "FROM space_held_events WHERE space_id = ?1 ORDER BY id",
      [&](RowReader& row) -> StoreResult<void> {
        events.push_back(StoredHeldEvent{row.text(0), row.int64(1), row.int64(2), row.text(3), row.blob(4),
                                         row.int64(5), row.text(6)});
        return {};
      },
      space_id);
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return events;
}

StoreResult<void> restore_held_events(ChatVault& vault, std::string_view space_id,
                                      const std::vector<StoredHeldEvent>& events) {
  for (const StoredHeldEvent& held : events) {
    if (auto kept = sql::execute(vault.connection(),
                                 "INSERT INTO space_held_events (space_id, sender_peer_id, needs_epoch, shows_epoch, "
                                 "transport, event_ciphertext, held_at_ms, event_kind) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                 space_id, held.sender, held.needs_epoch, held.shows_epoch, held.transport,
                                 std::span<const std::uint8_t>(held.sealed), held.held_at_ms, held.kind);
        !kept) {
      return kept;
    }
  }
  return refresh_epoch_seen_ahead(vault, space_id);
}

}  // namespace quorvane::store::space
