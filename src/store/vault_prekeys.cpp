// One-time pre-keys: generating, counting, listing, loading, consuming; and
// the local public pre-key bundle.

#include <fmt/format.h>

#include <array>
#include <limits>

#include "common/text.hpp"
#include "store/advertised_relay.hpp"
#include "store/sealed_json.hpp"
#include "store/sql_steps.hpp"
#include "store/sqlite_store.hpp"
#include "store/vault_meta.hpp"

namespace quorvane::store {
namespace {

// Ids begin here when the stored counter is missing or does not parse.
constexpr std::uint32_t kFirstOpkId = 1;
// Where ids start after a retirement: drawn from the upper half, leaving
// room below the top for any number of keys a vault will ever make.
constexpr std::uint32_t kRestartIdsFrom = 0x8000'0000U;
// Exclusive bound: the highest restart is 0xFEFF'FFFF, so at least 0x0100'0000 (16,777,216) ids
// remain from there to the top of the range.
constexpr std::uint32_t kRestartIdsBelow = 0xFF00'0000U;

// Ties a sealed pair to its row: id 5 is sealed under "opk:5" and opens only with that same text.
// Changing the format would make the records already stored unreadable.
std::string opk_associated_data(std::uint32_t id) { return fmt::format("opk:{}", id); }

// Joins four random bytes, first byte highest, and folds them into the restart range. For example,
// a draw of 0xFFFF'FFFF leaves 0x01FF'FFFF modulo 0x7F00'0000, which gives id 0x81FF'FFFF.
std::uint32_t random_restart_id(RandomSource& random) {
  std::array<std::uint8_t, 4> bytes{};
  random.fill(bytes);
  std::uint32_t drawn = 0;
  for (const std::uint8_t byte : bytes) {
    drawn = (drawn << 8) | byte;
  }
  return kRestartIdsFrom + drawn % (kRestartIdsBelow - kRestartIdsFrom);
}

}  // namespace

// `target` is the size the available pool should reach, not a number of keys to add, and the
// result lists the whole pool, older keys included. With 23 available, a target of 24 and the
// counter at 25, it makes key 25 and stores 26. The vault must be unlocked even if the target is
// already met.
StoreResult<std::vector<crypto::PublicOneTimePreKey>> ChatVault::replenish_opks(std::uint32_t target) {
  auto material = require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto available = count_available_opks();
  if (!available) {
    return std::unexpected(std::move(available.error()));
  }
  // Returning here also keeps the unsigned subtraction below from wrapping round to a huge count.
  if (*available >= target) {
    return list_available_public_opks();
  }
  auto next_text = get_meta(meta::kNextOpkId);
  if (!next_text) {
    return std::unexpected(std::move(next_text.error()));
  }
  std::uint32_t id = next_text->has_value()
                         ? meta::parse_unsigned<std::uint32_t>(**next_text).value_or(kFirstOpkId)
                         : kFirstOpkId;

  // One savepoint for the rows and the counter: a failure part-way leaves
  // neither, so the next top-up starts again from a consistent counter.
  auto savepoint = sql::lift(sqlite::Savepoint::begin(conn_, "replenish_opks"));
  if (!savepoint) {
    return std::unexpected(std::move(savepoint.error()));
  }
  // `left` falls only when a row went in, while `id` moves on at each pass. With 22 available, a
  // target of 24 and the counter at 23, where 23 and 24 are in use, four passes add 25 and 26 and
  // leave the counter at 27.
  for (std::uint64_t left = target - *available; left > 0;) {
    const crypto::OneTimePreKeyPair opk = crypto::OneTimePreKeyPair::generate(id, *options_.random);
    auto sealed = seal_json((*material)->vault_key, opk_associated_data(id), opk, *options_.random);
    if (!sealed) {
      return std::unexpected(std::move(sealed.error()));
    }
    // An id in use (ids restarted at a random place may meet older ones)
    // is stepped over: ids stay unique, and none is handed out twice.
    auto inserted = sql::execute(conn_,
                                 "INSERT OR IGNORE INTO one_time_prekeys (opk_id, public_key, secret_ciphertext, "
                                 "consumed) VALUES (?1, ?2, ?3, 0)",
                                 static_cast<std::int64_t>(id), std::span<const std::uint8_t>(opk.public_key),
                                 std::span<const std::uint8_t>(*sealed));
    if (!inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    // An ignored insert changes no row. The count belongs to the latest statement, so it has to be
    // read before another one runs.
    if (conn_.changes() > 0) {
      --left;
    }
    // The largest id must not wrap to 0. If it served the last key wanted, the loop ends and the
    // counter stays on it; a later top-up finds it in use and is refused below.
    if (id < std::numeric_limits<std::uint32_t>::max()) {
      ++id;
    } else if (left > 0) {
      return std::unexpected(invalid("No one-time pre-key id is left"));
    }
  }
  if (auto set = set_meta(meta::kNextOpkId, std::to_string(id)); !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto released = sql::lift(savepoint->release()); !released) {
    return std::unexpected(std::move(released.error()));
  }
  return list_available_public_opks();
}

// Works on a locked vault. Rows with a damaged public key are counted here though the listing
// leaves them out, so the two sizes may differ.
StoreResult<std::uint64_t> ChatVault::count_available_opks() {
  auto count = sql::query_optional(conn_,
                                   "SELECT COUNT(*) FROM one_time_prekeys WHERE consumed = 0 AND retired_at_ms IS NULL",
                                   [](RowReader& columns) { return columns.int64(0); });
  if (!count) {
    return std::unexpected(std::move(count.error()));
  }
  // A negative number would turn into a huge count in the cast, so it is read as 0.
  const std::int64_t value = count->value_or(0);
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The ascending order matters: build_public_bundle takes the first entry as the lowest id. No
// unlock is needed, since the public halves are stored unsealed.
StoreResult<std::vector<crypto::PublicOneTimePreKey>> ChatVault::list_available_public_opks() {
  std::vector<crypto::PublicOneTimePreKey> out;
  auto listed = sql::for_each_row(
      conn_,
      "SELECT opk_id, public_key FROM one_time_prekeys WHERE consumed = 0 AND retired_at_ms IS NULL "
      "ORDER BY opk_id ASC",
      [&](RowReader& columns) {
        const std::int64_t id = columns.int64(0);
        const std::vector<std::uint8_t> public_key = columns.blob(1);
        // The copy below takes its length from the blob and checks no bound, so the size must
        // match exactly first.
        if (columns.failure() || public_key.size() != crypto::kKeyBytes) {
          return;  // a damaged row is not offered to peers
        }
        crypto::PublicOneTimePreKey opk;
        opk.id = static_cast<std::uint32_t>(id);
        std::ranges::copy(public_key, opk.public_key.begin());
        out.push_back(opk);
      });
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  return out;
}

// An unknown, consumed or expired id gives an empty optional; a locked vault, a failed query or a
// record that does not open gives an error. Loading leaves the key usable, so a caller that wants
// it used once must call consume_opk.
StoreResult<std::optional<crypto::OneTimePreKeyPair>> ChatVault::load_opk(std::uint32_t id) {
  auto material = require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // A retired key still opens, within its grace, what was sent before the restore.
  auto sealed = sql::query_optional(
      conn_,
      "SELECT secret_ciphertext FROM one_time_prekeys WHERE opk_id = ?1 AND consumed = 0 "
      "AND (retired_at_ms IS NULL OR retired_at_ms > ?2)",
      [](RowReader& columns) { return columns.blob(0); }, static_cast<std::int64_t>(id),
      options_.clock->now_ms() - kRetiredOpkGraceMs);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  if (!*sealed) {
    return std::optional<crypto::OneTimePreKeyPair>{};
  }
  auto opk = open_json<crypto::OneTimePreKeyPair>((*material)->vault_key, opk_associated_data(id), **sealed);
  if (!opk) {
    return std::unexpected(std::move(opk.error()));
  }
  return std::optional<crypto::OneTimePreKeyPair>{std::move(*opk)};
}

// The row stays, with its secret emptied, so that its id remains taken and replenish_opks steps
// over it. An id with no row changes nothing and still succeeds. Retired keys are consumed the
// same way.
StoreResult<void> ChatVault::consume_opk(std::uint32_t id) {
  return sql::execute(conn_, "UPDATE one_time_prekeys SET consumed = 1, secret_ciphertext = X'' WHERE opk_id = ?1",
                      static_cast<std::int64_t>(id));
}

// Needs no unlock, as no secret is read or made; new keys are left to refresh_one_time_prekeys.
// Keys retired earlier keep their first time, so a second retirement does not lengthen their
// grace. The savepoint keeps the marks and the new counter together.
StoreResult<void> ChatVault::retire_one_time_prekeys() {
  auto savepoint = sql::lift(sqlite::Savepoint::begin(conn_, "retire_one_time_prekeys"));
  if (!savepoint) {
    return std::unexpected(std::move(savepoint.error()));
  }
  if (auto retired = sql::execute(conn_,
                                  "UPDATE one_time_prekeys SET retired_at_ms = ?1 "
                                  "WHERE consumed = 0 AND retired_at_ms IS NULL",
                                  options_.clock->now_ms());
      !retired) {
    return retired;
  }
  if (auto moved = set_meta(meta::kNextOpkId, std::to_string(random_restart_id(*options_.random))); !moved) {
    return moved;
  }
  return sql::lift(savepoint->release());
}

// Erases expired secrets first, then looks at the pool. Only an empty pool needs the vault
// unlocked, because only then is replenish_opks called.
StoreResult<void> ChatVault::refresh_one_time_prekeys() {
  // A key never retired has a NULL time, which fails the comparison, so it is left alone. The `<=`
  // complements the `>` in load_opk: a key stops opening at the same millisecond it becomes due
  // for erasing.
  if (auto erased = sql::execute(conn_,
                                 "UPDATE one_time_prekeys SET consumed = 1, secret_ciphertext = X'' "
                                 "WHERE consumed = 0 AND retired_at_ms <= ?1",
                                 options_.clock->now_ms() - kRetiredOpkGraceMs);
      !erased) {
    return erased;
  }
  auto available = count_available_opks();
  if (!available) {
    return std::unexpected(std::move(available.error()));
  }
  // One remaining key is enough to skip the top-up; kOpkTarget is a size to refill to, not a level
  // to hold.
  if (*available > 0) {
    return {};
  }
  auto topped_up = replenish_opks(kOpkTarget);
  if (!topped_up) {
    return std::unexpected(std::move(topped_up.error()));
  }
  return {};
}

// The one-time key is offered, not consumed, so successive bundles carry the same one until
// consume_opk is called for it.
StoreResult<crypto::PreKeyBundle> ChatVault::build_public_bundle(bool include_opk) {
  auto material = require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto display_name = get_meta(meta::kDisplayName);
  if (!display_name) {
    return std::unexpected(std::move(display_name.error()));
  }
  auto relay_url = get_meta(meta::kRelayUrl);
  if (!relay_url) {
    return std::unexpected(std::move(relay_url.error()));
  }
  std::optional<std::string> relay;
  // A loopback address would send a peer to its own machine, so it is left out, as is a blank one.
  // Trimming only decides blankness; the stored text itself goes into the bundle.
  if (*relay_url && !text::trim(**relay_url).empty() && !names_loopback_host(**relay_url)) {
    relay = std::move(**relay_url);
  }
  std::optional<crypto::PublicOneTimePreKey> opk;
  if (include_opk) {
    auto available = list_available_public_opks();
    if (!available) {
      return std::unexpected(std::move(available.error()));
    }
    // An empty pool is no error: the bundle is built without a one-time key.
    if (!available->empty()) {
      opk = available->front();
    }
  }
  return crypto::PreKeyBundle::build((*material)->identity,
                                     display_name->value_or(std::string(meta::kDefaultDisplayName)),
                                     (*material)->signed_prekey, opk, relay);
}

}  // namespace quorvane::store
