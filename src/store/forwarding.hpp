#pragma once
// Forwarding reads a stored direct or workspace message back as plain text
// and, when it has one, its attachment as plain bytes under a new id, so the
// forwarding command can send them again as a new message. The source
// message and its attachment are never changed.

#include <optional>
#include <string>
#include <string_view>

#include "store/raw_attachment_send.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

struct ForwardSource {
  std::string text;
  std::optional<RawAttachmentInput> attachment;  // a new id, the stored name, type and bytes
};

// The message `message_id` of the scope ("space" selects a workspace
// message, any other text a direct one). "Message not found" when there is
// none, "Cannot forward deleted message" for a deleted one, `Crypto` when
// its text does not open, and "Attachment {} not found" when its attachment
// is not stored in full. Needs the unlocked vault.
StoreResult<ForwardSource> prepare_forward_raw(ChatVault& vault, std::string_view scope, std::string_view message_id);

}  // namespace quorvane::store
