#pragma once
// Attachments in the vault. A complete attachment is one `attachments` row
// whose content is one sealed record; one still arriving in chunks is a
// `pending_attachments` row (its announcement) plus its `attachment_chunks`
// (see attachment_chunks.hpp). Where both exist for one id, the complete
// attachment wins. None of these starts a transaction.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "crypto/attachment.hpp"
#include "store/models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Largest attachment the vault keeps (4 MiB).
inline constexpr std::size_t kMaxStoredAttachmentBytes = 4'194'304;

// "att:{id}": binds a stored attachment's sealed content to its id.
std::string attachment_associated_data(std::string_view attachment_id);

// Stores `content` sealed as a complete attachment and returns its meta
// (with its digest; no preview: the page fetches the content it shows). Content
// of 0 or more than 4 MiB is refused with the size text. An id that is
// already complete keeps its row: the same content is accepted again, other
// content (size or digest) fails with `Crypto` (DecryptionFailed) so no
// caller takes another file's content for its own. Needs the unlocked vault.
StoreResult<AttachmentMeta> save_raw_encrypted_attachment(ChatVault& vault, std::string_view attachment_id,
                                                          std::string_view filename, std::string_view mime_type,
                                                          std::span<const std::uint8_t> content);

// The meta of a complete attachment, none when there is none. Reads the row
// without its content: no preview, whatever the type. Needs the unlocked
// vault; reads only.
StoreResult<std::optional<AttachmentMeta>> load_complete_attachment_meta(ChatVault& vault,
                                                                         std::string_view attachment_id);

// As above, else the meta of a pending attachment (chunks received so far,
// announced total, no preview), else none. Needs the unlocked vault.
StoreResult<std::optional<AttachmentMeta>> load_attachment_meta(ChatVault& vault, std::string_view attachment_id);

// The error of an attachment with no complete row: "Attachment {} not found".
StoreError attachment_not_found(std::string_view attachment_id);

struct StoredAttachment {
  AttachmentMeta meta;  // no preview, chunk counts 0
  SecretVector content;
};

// The opened content of a complete attachment. No complete row fails with
// "Attachment {} not found"; content that does not open with `Crypto`
// (DecryptionFailed). Needs the unlocked vault.
StoreResult<StoredAttachment> get_attachment_bytes(ChatVault& vault, std::string_view attachment_id);

// A complete attachment as it goes to peers, made again from its stored
// content: inline up to 64 KiB, else announced with its chunks. Fails as
// `get_attachment_bytes`. Needs the unlocked vault.
StoreResult<crypto::ChunkedAttachment> stored_attachment_as_sent(ChatVault& vault, std::string_view attachment_id);

// Takes an attachment descriptor received in the conversation with
// `peer_id` (or the sender's own copy for that conversation) into the
// vault: an inline one is verified and stored whole; an announcement of a
// chunked transfer (1 byte to 4 MiB, at most 128 chunks) is recorded as
// pending for that peer and completed at once when its chunks are all here;
// an id another peer has announced is refused with
// `attachment_of_another_sender`. An id that is already complete answers
// with its stored meta when the descriptor names the same size and digest,
// and fails with `Crypto` (DecryptionFailed) when it names other content.
// Needs the unlocked vault.
StoreResult<AttachmentMeta> save_encrypted_attachment(ChatVault& vault, std::string_view peer_id,
                                                      const crypto::AttachmentPayload& payload);

}  // namespace quorvane::store
