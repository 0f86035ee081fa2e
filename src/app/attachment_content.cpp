/*
 * Fetches one attachment from the vault and turns the store's result into the page's answer,
 * either the MIME type with the bytes or a refusal with a reason and a text. The vault lock covers
 * only the store call; the bytes are copied after its release.
 */
#include "app/attachment_content.hpp"

#include <utility>

#include "app/commands/vault_access.hpp"
#include "store/attachments.hpp"
#include "store/message_expiry.hpp"

namespace quorvane::app {
namespace {

using Reason = AttachmentRefusal::Reason;

// A vault not yet initialized counts as Locked too, so a fresh profile is refused like a locked
// one.
Reason reason_of(const store::StoreError& error) {
  switch (error.kind()) {
    case store::StoreError::Kind::VaultLocked:
    case store::StoreError::Kind::NotInitialized:
      return Reason::Locked;
    case store::StoreError::Kind::InvalidSpaceOperation:  // "Attachment {} not found"
      return Reason::NotFound;
    default:
      return Reason::Failed;
  }
}

}  // namespace

AttachmentAnswer read_attachment_content(AppState& state, std::string_view attachment_id) {
  // Holds an error only until the block below overwrites it or returns.
  store::StoreResult<store::StoredAttachment> stored = std::unexpected(store::StoreError(store::StoreError::VaultLocked{}));
  {
    auto vault = state.vault->lock();
    if (!vault) {
      return std::unexpected(AttachmentRefusal{Reason::Failed, std::string(commands::kVaultLockPoisoned)});
    }
    stored = store::get_unexpired_attachment_bytes(**vault, attachment_id);
  }
  if (!stored) {
    return std::unexpected(AttachmentRefusal{reason_of(stored.error()), stored.error().to_string()});
  }
  return AttachmentContent{std::move(stored->meta.mime_type),
                           std::vector<std::uint8_t>(stored->content.begin(), stored->content.end())};
}

}  // namespace quorvane::app
