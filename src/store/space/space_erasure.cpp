/*
 * Deletes a workspace or channel, then runs one shared finishing step for what its posts leave
 * behind and for the log. A delete that fails returns its error before that step. No transaction
 * is opened here, so undoing a half-done erasure is up to the caller's.
 */
#include "store/space/space_erasure.hpp"

#include "store/message_expiry.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store::space {
namespace {

// What the posts named goes once they are gone; the log keeps neither.
void finish_erasure(ChatVault& vault) {
  cleanup_orphaned_attachments_and_reactions(vault);
  vault.truncate_log_after_commit();
}

}  // namespace

StoreResult<void> erase_space(ChatVault& vault, std::string_view space_id) {
  if (auto deleted = sql::execute(vault.connection(), "DELETE FROM spaces WHERE space_id = ?1", space_id); !deleted) {
    return deleted;
  }
  finish_erasure(vault);
  return {};
}

StoreResult<void> erase_space_channel(ChatVault& vault, std::string_view space_id, std::string_view channel_id) {
  // Posts go before their channel, so none is left naming a channel already deleted.
  for (const char* statement : {"DELETE FROM space_messages WHERE space_id = ?1 AND channel_id = ?2",
                                "DELETE FROM space_channels WHERE space_id = ?1 AND channel_id = ?2"}) {
    if (auto deleted = sql::execute(vault.connection(), statement, space_id, channel_id); !deleted) {
      return deleted;
    }
  }
  finish_erasure(vault);
  return {};
}

}  // namespace quorvane::store::space
