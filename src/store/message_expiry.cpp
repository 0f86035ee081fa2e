/*
 * Works out when timed messages expire, deletes the expired ones, and clears away what deleted
 * messages leave behind. purge_expired_messages removes due rows from the direct and workspace
 * tables and then runs a partial clean-up, while the two orphan functions run the full list of
 * clean-up statements, one ignoring failures and one reporting them. Attachment reads check expiry
 * on their own, so a file whose messages are due is refused even before a purge has run.
 */
#include "store/message_expiry.hpp"

#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "store/attachment_chunks.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

// An attachment stays as long as one row in either table names it. The IS NOT NULL filters are
// essential: in SQL, NOT IN against a list holding a NULL is never true, so a single message
// without attachment would stop the statement from deleting anything.
constexpr std::string_view kDeleteUnreferencedAttachments =
    "DELETE FROM attachments "
    "WHERE attachment_id NOT IN (SELECT attachment_id FROM messages WHERE attachment_id IS NOT NULL) "
    "AND attachment_id NOT IN (SELECT attachment_id FROM space_messages WHERE attachment_id IS NOT NULL)";

// Asks whether the row exists, not whether it is deleted, so a tombstone keeps its reactions. The
// scope ties each reaction to its own table.
constexpr std::string_view kDeleteUnreferencedReactions =
    "DELETE FROM message_reactions "
    "WHERE (scope = 'dm' AND message_id NOT IN (SELECT id FROM messages)) "
    "OR (scope = 'space' AND message_id NOT IN (SELECT id FROM space_messages))";

// Stricter than the reactions: the message must also not be deleted, so a star on a tombstone is
// removed as well.
constexpr std::string_view kDeleteUnreferencedStars =
    "DELETE FROM starred_messages "
    "WHERE (scope = 'dm' AND message_id NOT IN (SELECT id FROM messages WHERE is_deleted = 0)) "
    "OR (scope = 'space' AND message_id NOT IN (SELECT id FROM space_messages WHERE is_deleted = 0))";

constexpr std::array<std::string_view, 3> kOrphanDeletes = {kDeleteUnreferencedAttachments,
                                                            kDeleteUnreferencedReactions, kDeleteUnreferencedStars};

StoreResult<std::uint64_t> delete_expired(ChatVault& vault, std::string_view statement, std::int64_t now_ms) {
  if (auto deleted = sql::execute(vault.connection(), statement, now_ms); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  // The count belongs to the statement that ran last on the connection, so it has to be read
  // before another one is executed.
  return static_cast<std::uint64_t>(vault.connection().changes());
}

// Files of messages that are gone: the chunks of an own upload still to
// send, and an incoming transfer still arriving. Failures are ignored.
void drop_what_gone_messages_left(ChatVault& vault) {
  static_cast<void>(forget_chunks_of_gone_messages(vault));
  static_cast<void>(drop_unnamed_transfers(vault));
}

bool any_expiry(ChatVault& vault, std::string_view statement) {
  return sql::int64_or_zero(vault.connection(), statement) > 0;
}

}  // namespace

// Gives the expiry in milliseconds from a timer in seconds; zero or a negative timer means no
// expiry. A message sent at 5000 with a 60-second timer gives 5000 + 60 * 1000 = 65000.
std::optional<std::int64_t> expiry_after_timer(std::int64_t sent_at_ms, std::int64_t ttl_secs) {
  if (ttl_secs <= 0) {
    return std::nullopt;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t ttl_ms = 0;
  std::int64_t expiry = 0;
  // Signed overflow is undefined in C++, hence the checked built-ins. The sum runs only when the
  // product fitted, and a timer too large for either step becomes the largest time, so the message
  // stays instead of wrapping to a past expiry.
  if (__builtin_mul_overflow(ttl_secs, std::int64_t{1000}, &ttl_ms) ||
      __builtin_add_overflow(sent_at_ms, ttl_ms, &expiry)) {
    return kMax;
  }
  return expiry;
}

StoreResult<std::uint64_t> purge_expired_messages(ChatVault& vault) {
  // One reading of the clock serves both tables, so they are purged against the same moment.
  const std::int64_t now_ms = vault.clock().now_ms();
  // A message is due once its expiry equals the current time, and a NULL expiry means it is kept.
  auto direct = delete_expired(
      vault, "DELETE FROM messages WHERE expires_at_ms IS NOT NULL AND expires_at_ms <= ?1", now_ms);
  if (!direct) {
    return direct;
  }
  auto workspace = delete_expired(
      vault, "DELETE FROM space_messages WHERE expires_at_ms IS NOT NULL AND expires_at_ms <= ?1", now_ms);
  if (!workspace) {
    return workspace;
  }
  // The clean-up is skipped when nothing was deleted. Its failures are dropped, so the caller
  // still gets the number of messages removed, which does not include attachments or reactions.
  if (*direct + *workspace > 0) {
    // Stars of purged messages stay until the next full clean-up.
    static_cast<void>(sql::execute(vault.connection(), kDeleteUnreferencedAttachments));
    static_cast<void>(sql::execute(vault.connection(), kDeleteUnreferencedReactions));
    drop_what_gone_messages_left(vault);
    vault.truncate_log_after_commit();
  }
  return *direct + *workspace;
}

// True when at least one expired message names the attachment and no live one does. With the time
// at 6000, a file named by a message that expired at 5000 and by one without expiry is still
// available. A file that no message names gives false.
StoreResult<bool> attachment_has_expired(ChatVault& vault, std::string_view attachment_id) {
  const std::int64_t now_ms = vault.clock().now_ms();
  auto named_by_expired = sql::exists(
      vault.connection(),
      "SELECT 1 WHERE EXISTS (SELECT 1 FROM messages "
      "WHERE expires_at_ms IS NOT NULL AND expires_at_ms <= ?2 AND attachment_id = ?1) "
      "OR EXISTS (SELECT 1 FROM space_messages "
      "WHERE expires_at_ms IS NOT NULL AND expires_at_ms <= ?2 AND attachment_id = ?1)",
      attachment_id, now_ms);
  // Returns either the error or a plain false; without an expired message the second query is not
  // needed.
  if (!named_by_expired || !*named_by_expired) {
    return named_by_expired;
  }
  // The exact opposite of the expiry condition above, using the same time, so each message that
  // names the attachment counts as either expired or live.
  auto named_by_live = sql::exists(
      vault.connection(),
      "SELECT 1 WHERE EXISTS (SELECT 1 FROM messages "
      "WHERE attachment_id = ?1 AND (expires_at_ms IS NULL OR expires_at_ms > ?2)) "
      "OR EXISTS (SELECT 1 FROM space_messages "
      "WHERE attachment_id = ?1 AND (expires_at_ms IS NULL OR expires_at_ms > ?2))",
      attachment_id, now_ms);
  if (!named_by_live) {
    return named_by_live;
  }
  return !*named_by_live;
}

StoreResult<StoredAttachment> get_unexpired_attachment_bytes(ChatVault& vault, std::string_view attachment_id) {
  auto expired = attachment_has_expired(vault, attachment_id);
  if (!expired) {
    return std::unexpected(std::move(expired.error()));
  }
  // An expired file gets the not-found error even if its bytes are still stored, so the time of
  // the next purge does not decide how long it can be read.
  if (*expired) {
    return std::unexpected(attachment_not_found(attachment_id));
  }
  return get_attachment_bytes(vault, attachment_id);
}

// Counts any row with an expiry, including those already due but not yet purged.
bool has_expiring_messages(ChatVault& vault) {
  return any_expiry(vault, "SELECT COUNT(*) FROM messages WHERE expires_at_ms IS NOT NULL") ||
         any_expiry(vault, "SELECT COUNT(*) FROM space_messages WHERE expires_at_ms IS NOT NULL");
}

void cleanup_orphaned_attachments_and_reactions(ChatVault& vault) {
  // Each statement runs even if the one before failed, unlike delete_orphaned_rows, which stops at
  // the first error.
  for (const std::string_view statement : kOrphanDeletes) {
    static_cast<void>(sql::execute(vault.connection(), statement));
  }
  drop_what_gone_messages_left(vault);
}

// Returns the rows deleted by the three statements plus the transfers dropped. Two attachments,
// one reaction, no stars and one transfer give 4; forgotten upload chunks are not counted.
StoreResult<std::uint64_t> delete_orphaned_rows(ChatVault& vault) {
  std::uint64_t removed = 0;
  for (const std::string_view statement : kOrphanDeletes) {
    if (auto done = sql::execute(vault.connection(), statement); !done) {
      return std::unexpected(std::move(done.error()));
    }
    // Added inside the loop because the next statement replaces the connection's change count.
    removed += static_cast<std::uint64_t>(vault.connection().changes());
  }
  if (auto forgotten = forget_chunks_of_gone_messages(vault); !forgotten) {
    return std::unexpected(std::move(forgotten.error()));
  }
  auto transfers = drop_unnamed_transfers(vault);
  if (!transfers) {
    return std::unexpected(std::move(transfers.error()));
  }
  return removed + *transfers;
}

}  // namespace quorvane::store
