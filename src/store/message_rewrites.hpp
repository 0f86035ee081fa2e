#pragma once
// The two ways a stored direct message changes after it was written: its
// text is replaced (an edit) or it becomes a tombstone (a deletion). The
// callers check who may make the change; these only write it.

#include <optional>
#include <string>
#include <string_view>

#include "crypto/vault.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Seals `text` under the message's associated data and stores it with the
// edit time set to now. The text it holds already is not written again: only
// a message not yet marked edited gets the edit time.
StoreResult<void> rewrite_message_text(ChatVault& vault, const crypto::VaultKey& key, std::string_view message_id,
                                       std::string_view peer_id, std::string_view text);

// Leaves the row as a deletion marker: an empty sealed text, no attachment,
// `is_deleted` 1. A row that is a marker already is left as it is. The attachment it named goes too once no other message
// names it, and so do the chunks of its file still to send (failures there
// are ignored: the marker no longer names them). Reactions stay with the row.
StoreResult<void> write_message_tombstone(ChatVault& vault, const crypto::VaultKey& key, std::string_view message_id,
                                          std::string_view peer_id, const std::optional<std::string>& attachment_id);

// Deletes the attachment, or ends its transfer while it is still arriving,
// unless a direct or workspace message still names it.
StoreResult<void> delete_attachment_if_unreferenced(ChatVault& vault, std::string_view attachment_id);

}  // namespace quorvane::store
