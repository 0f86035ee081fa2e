/*
 * Ties a commit to the key state it starts from, and tests that tie for a given commit. One
 * direction appends the short confirmation tag of the base epoch's state to a fresh id; the other
 * cuts the tag out of an id and compares it with the tag of this device's own state for the epoch
 * before the one being opened. Both look for the epoch's row before loading it, so an absent state
 * is an ordinary answer, while a failed query or load is passed on as an error.
 */
#include "store/space/space_commit_parent.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "store/space/space_epoch_openings.hpp"
#include "store/space/space_epochs.hpp"
#include "store/space/space_models.hpp"
#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

constexpr char kStateSeparator = '/';
constexpr std::size_t kStateTagLength = 16;

// Length and digits are both tested, so an id that merely contains a '/' counts as naming no
// state: "ab/12" fails on length, and sixteen characters with an upper-case 'A' among them fail on
// the digits.
bool is_state_tag(std::string_view text) {
  return text.size() == kStateTagLength &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

StoreResult<bool> holds_state_of(ChatVault& vault, std::string_view space_id, std::uint64_t epoch) {
  return sql::exists(vault.connection(), "SELECT 1 FROM space_epochs WHERE space_id = ?1 AND epoch = ?2", space_id,
                     as_db_int(epoch));
}

}  // namespace

StoreResult<std::string> commit_id_naming_state(ChatVault& vault, std::string_view space_id, std::uint64_t epoch,
                                                std::string fresh_id) {
  auto held = holds_state_of(vault, space_id, epoch);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  if (!*held) {
    return fresh_id;  // names nothing, as an earlier release's
  }
  auto state = load_space_epoch(vault, space_id, epoch);
  if (!state) {
    return std::unexpected(std::move(state.error()));
  }
  return fmt::format("{}{}{}", fresh_id, kStateSeparator, short_confirmation_tag(*state));
}

// The result is a view into `commit.commit_id`, so it must not outlive the commit or a change of
// its id.
std::optional<std::string_view> named_parent_state(const crypto::group::SignedSpaceCommit& commit) {
  const std::string_view id = commit.commit_id;
  // Splitting at the last separator lets the part before it contain one too:
  // "a/b/0123456789abcdef" yields "0123456789abcdef".
  const std::size_t separator = id.rfind(kStateSeparator);
  if (separator == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view tag = id.substr(separator + 1);
  if (!is_state_tag(tag)) {
    return std::nullopt;
  }
  return tag;
}

StoreResult<bool> made_on_state_held_here(ChatVault& vault, const crypto::group::SignedSpaceCommit& commit) {
  const std::optional<std::string_view> named = named_parent_state(commit);
  const std::optional<std::uint64_t> opens = opened_epoch(commit.action);
  // Epoch 0 has no epoch before it, and the subtraction below would wrap to the largest 64-bit
  // value. A commit that opens epoch 5 is compared with the state of epoch 4.
  if (!named || !opens || *opens == 0) {
    return true;
  }
  const std::uint64_t epoch = *opens - 1;
  auto held = holds_state_of(vault, commit.space_id, epoch);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  if (!*held) {
    return true;  // no key state of that epoch here to compare with
  }
  auto state = load_space_epoch(vault, commit.space_id, epoch);
  if (!state) {
    return std::unexpected(std::move(state.error()));
  }
  return short_confirmation_tag(*state) == *named;
}

}  // namespace quorvane::store::space
