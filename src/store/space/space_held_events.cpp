#include "store/space/space_held_events.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "crypto/group/group_message.hpp"
#include "store/sealed_json.hpp"
#include "store/space/space_reading.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

std::string held_associated_data(std::string_view space_id, std::string_view sender) {
  return fmt::format("space_held:{}:{}", space_id, sender);
}

StoreResult<void> drop_expired(ChatVault& vault, std::string_view space_id, std::int64_t max_age_ms) {
  return sql::execute(vault.connection(), "DELETE FROM space_held_events WHERE space_id = ?1 AND held_at_ms < ?2",
                      space_id, vault.clock().now_ms() - max_age_ms);
}

struct HeldTotals {
  std::size_t events = 0;
  std::size_t bytes = 0;
};

StoreResult<HeldTotals> held_totals(ChatVault& vault, std::string_view space_id) {
  auto totals = sql::query_optional(
      vault.connection(),
      "SELECT COUNT(*), IFNULL(SUM(LENGTH(event_ciphertext)), 0) FROM space_held_events WHERE space_id = ?1",
      [](RowReader& row) {
        return HeldTotals{static_cast<std::size_t>(as_unsigned(row.int64(0))),
                          static_cast<std::size_t>(as_unsigned(row.int64(1)))};
      },
      space_id);
  if (!totals) {
    return std::unexpected(std::move(totals.error()));
  }
  return totals->value_or(HeldTotals{});
}

struct HeldRow {
  std::int64_t id = 0;
  std::string sender;
  std::string transport;
  std::vector<std::uint8_t> sealed;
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
                                   EarlyPlace place, std::string_view transport,
                                   const crypto::group::SpaceWireEvent& event, const HeldEventLimits& limits) {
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
    auto totals = held_totals(vault, space_id);
    if (!totals) {
      return std::unexpected(std::move(totals.error()));
    }
    if (totals->events >= limits.max_events || totals->bytes + sealed->size() > limits.max_bytes) {
      return std::unexpected(invalid_operation("Too many events are waiting for an earlier key change"));
    }
    if (auto kept = sql::execute(vault.connection(),
                                 "INSERT INTO space_held_events (space_id, sender_peer_id, needs_epoch, shows_epoch, "
                                 "transport, event_ciphertext, held_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                 space_id, sender, as_db_int(place.needs_epoch), as_db_int(place.shows_epoch),
                                 transport, std::span<const std::uint8_t>(*sealed), vault.clock().now_ms());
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
        "SELECT h.id, h.sender_peer_id, h.transport, h.event_ciphertext FROM space_held_events h "
        "JOIN spaces s ON s.space_id = h.space_id WHERE h.space_id = ?1 AND h.needs_epoch <= s.current_epoch "
        "ORDER BY h.needs_epoch, h.id LIMIT 1",
        [](RowReader& columns) {
          return HeldRow{columns.int64(0), columns.text(1), columns.text(2), columns.blob(3)};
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
      return std::optional<HeldEvent>(
          HeldEvent{std::move((*row)->sender), std::move((*row)->transport), std::move(*event)});
    }
  }
}

StoreResult<void> refresh_epoch_seen_ahead(ChatVault& vault, std::string_view space_id) {
  return sql::execute(vault.connection(),
                      "UPDATE spaces SET ahead_epoch_seen = IFNULL((SELECT MAX(h.shows_epoch) FROM space_held_events h "
                      "WHERE h.space_id = spaces.space_id AND h.shows_epoch > spaces.current_epoch), 0) "
                      "WHERE space_id = ?1",
                      space_id);
}

StoreResult<std::size_t> count_held_space_events(ChatVault& vault, std::string_view space_id) {
  auto totals = held_totals(vault, space_id);
  if (!totals) {
    return std::unexpected(std::move(totals.error()));
  }
  return totals->events;
}

}  // namespace quorvane::store::space
