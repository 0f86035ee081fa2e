/*
 * Keeps attachments in the vault's database. New content is hashed, sealed under the vault key and
 * inserted as one `attachments` row; a chunked transfer first leaves a `pending_attachments` row.
 * Received descriptors come in through save_encrypted_attachment, which looks for a complete row
 * first, then either records an announcement or decodes the inline data and hands it to
 * save_raw_encrypted_attachment. Lookups follow the same order, complete before pending. Metas
 * come from plain columns, and opening a complete row's content is left to get_attachment_bytes.
 * Both writes learn their outcome from changes(), so no other write may run on the connection
 * between the statement and that check.
 */
#include "store/attachments.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "crypto/kdf.hpp"
#include "store/attachment_chunks.hpp"
#include "store/id_batches.hpp"
#include "store/page_parts.hpp"
#include "store/row_reader.hpp"
#include "store/sealed_json.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

// A plain cast would wrap a negative column value to a huge size: -4 would become 2^64 - 4. It
// reads as 0 instead.
std::uint64_t stored_size(std::int64_t size_bytes) {
  return size_bytes < 0 ? 0 : static_cast<std::uint64_t>(size_bytes);
}

std::string sha256_hex(std::span<const std::uint8_t> content) { return hex::encode(crypto::sha256(content)); }

// What a complete row shows: rows carry no content (the page fetches the
// content it shows by id), so no preview and chunk counts 0.
constexpr std::string_view kMetaColumns = "attachment_id, filename, mime_type, size_bytes, sha256_hex";

// Reads by position: indexes 0 to 4 follow the order of kMetaColumns. A column added or moved
// there must be changed here too, and an added one also shifts the sealed content that
// read_complete_row takes from index 5.
AttachmentMeta read_meta_columns(RowReader& columns) {
  AttachmentMeta meta;
  meta.attachment_id = columns.text(0);
  meta.filename = columns.text(1);
  meta.mime_type = columns.text(2);
  meta.size_bytes = stored_size(columns.int64(3));
  meta.sha256_hex = columns.text(4);
  return meta;
}

// The meta of a complete row; its sealed content (up to 4 MiB) is left unread.
StoreResult<std::optional<AttachmentMeta>> read_complete_meta(ChatVault& vault, std::string_view attachment_id) {
  // Built once, on the first call, and reused, since the text depends on constants only; the id is
  // bound as ?1 and never becomes part of it.
  static const std::string query = fmt::format("SELECT {} FROM attachments WHERE attachment_id = ?1", kMetaColumns);
  return sql::query_optional(vault.connection(), query, read_meta_columns, attachment_id);
}

// One `attachments` row with its content, still sealed.
struct CompleteRow {
  AttachmentMeta meta;
  std::vector<std::uint8_t> sealed_content;
};

StoreResult<std::optional<CompleteRow>> read_complete_row(ChatVault& vault, std::string_view attachment_id) {
  static const std::string query =
      fmt::format("SELECT {}, data_ciphertext FROM attachments WHERE attachment_id = ?1", kMetaColumns);
  return sql::query_optional(
      vault.connection(), query,
      [](RowReader& columns) {
        AttachmentMeta meta = read_meta_columns(columns);
        // Index 5 is data_ciphertext, the first column after the five of kMetaColumns.
        return CompleteRow{std::move(meta), columns.blob(5)};
      },
      attachment_id);
}

// The stored content must be what the caller was about to store.
StoreResult<void> require_same_content(ChatVault& vault, std::string_view attachment_id, std::uint64_t size_bytes,
                                       std::string_view digest_hex) {
  auto existing = read_complete_meta(vault, attachment_id);
  if (!existing) {
    return std::unexpected(std::move(existing.error()));
  }
  // A missing row counts as a mismatch too: INSERT OR IGNORE also skips a row that breaks another
  // constraint than the id's, and then nothing has been stored under this id. Filename and type
  // are not compared, so a renamed copy of the same content passes.
  if (!*existing || (*existing)->size_bytes != size_bytes || (*existing)->sha256_hex != digest_hex) {
    return std::unexpected(decryption_failed());
  }
  return {};
}

// The meta an announcement describes, with the chunks stored so far.
AttachmentMeta announced_meta(ChatVault& vault, const crypto::AttachmentPayload& payload) {
  // Size, digest and total are the announcer's word; only the received count comes from the
  // database.
  return AttachmentMeta{.attachment_id = payload.attachment_id,
                        .filename = payload.filename,
                        .mime_type = payload.mime_type,
                        .size_bytes = payload.size_bytes,
                        .sha256_hex = payload.sha256_hex,
                        .preview_data_url = std::nullopt,
                        .received_chunks = count_received_chunks(vault, payload.attachment_id),
                        .total_chunks = payload.chunk_count};
}

// Writes the pending row first and then tries to assemble. The answer is the assembled
// attachment's meta when that works, otherwise the announcement's own meta with the chunk count so
// far.
StoreResult<AttachmentMeta> record_announcement(ChatVault& vault, std::string_view peer_id,
                                                const crypto::AttachmentPayload& payload) {
  // Checked before anything is written. The upper size limit also makes the cast to a signed
  // 64-bit column value below lossless. A chunk count of 0 needs no check, because
  // save_encrypted_attachment treats it as inline.
  if (payload.size_bytes < 1 || payload.size_bytes > kMaxStoredAttachmentBytes ||
      payload.chunk_count > kMaxAcceptedChunks) {
    return std::unexpected(decryption_failed());
  }
  // The announcer's repeat replaces its earlier announcement whole and
  // restarts its age; another peer's announcement of the id changes nothing.
  auto recorded = sql::execute(vault.connection(),
                               "INSERT INTO pending_attachments "
                               "(attachment_id, filename, mime_type, size_bytes, sha256_hex, total_chunks, "
                               "created_at_ms, peer_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                               "ON CONFLICT (attachment_id) DO UPDATE SET filename = excluded.filename, "
                               "mime_type = excluded.mime_type, size_bytes = excluded.size_bytes, "
                               "sha256_hex = excluded.sha256_hex, total_chunks = excluded.total_chunks, "
                               "created_at_ms = excluded.created_at_ms "
                               "WHERE pending_attachments.peer_id = excluded.peer_id",
                               payload.attachment_id, payload.filename, payload.mime_type,
                               static_cast<std::int64_t>(payload.size_bytes), payload.sha256_hex, payload.chunk_count,
                               vault.clock().now_ms(), peer_id);
  if (!recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  // When the id belongs to another peer, the WHERE of the upsert skips the update, which SQLite
  // reports as a success with 0 changes. A first insert or the same peer's repeat counts 1.
  if (vault.connection().changes() == 0) {
    return std::unexpected(attachment_of_another_sender());
  }
  // Chunks may have overtaken the message that announces them.
  auto assembled = try_assemble_chunked_attachment(vault, payload.attachment_id);
  if (!assembled) {
    return std::unexpected(std::move(assembled.error()));
  }
  // No value is not a failure: the attachment stays pending, and the meta below tells how far it
  // has come.
  if (*assembled) {
    return std::move(**assembled);
  }
  return announced_meta(vault, payload);
}

}  // namespace

// Sealing and opening must build the same text, "att:att_1" for the id att_1. Changing the format
// would leave content that is already stored impossible to open.
std::string attachment_associated_data(std::string_view attachment_id) { return fmt::format("att:{}", attachment_id); }

StoreResult<AttachmentMeta> save_raw_encrypted_attachment(ChatVault& vault, std::string_view attachment_id,
                                                          std::string_view filename, std::string_view mime_type,
                                                          std::span<const std::uint8_t> content) {
  // Comes before the vault check, so a wrong size is reported even while the vault is locked. The
  // limit is inclusive: 4,194,304 bytes pass and 4,194,305 fail.
  if (content.empty() || content.size() > kMaxStoredAttachmentBytes) {
    return std::unexpected(StoreError(crypto::CryptoError(crypto::CryptoError::InvalidInviteBundle{fmt::format(
        "attachment size {} exceeds allowed 1..={} bytes (4 MiB)", content.size(), kMaxStoredAttachmentBytes)})));
  }
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // Taken from the plain content, so a later save under the same id can be compared with the row
  // without opening it.
  const std::string digest_hex = sha256_hex(content);
  auto sealed = seal_bytes((*material)->vault_key, attachment_associated_data(attachment_id), content, vault.random());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  // OR IGNORE lets the first row of an id win. Replacing it would put other content under an id
  // that may already be shown.
  auto inserted = sql::execute(vault.connection(),
                               "INSERT OR IGNORE INTO attachments "
                               "(attachment_id, filename, mime_type, size_bytes, sha256_hex, data_ciphertext, "
                               "created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                               attachment_id, filename, mime_type, static_cast<std::int64_t>(content.size()),
                               digest_hex, std::span<const std::uint8_t>(*sealed), vault.clock().now_ms());
  if (!inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  if (vault.connection().changes() == 0) {
    // The id was complete already; its row stays. Only the same content may
    // be answered as stored, or the caller would show another file as this one.
    if (auto same = require_same_content(vault, attachment_id, content.size(), digest_hex); !same) {
      return std::unexpected(std::move(same.error()));
    }
  }
  // Built from the arguments, not from the row. After a repeat under a new filename the answer
  // carries the new name while the row keeps the old one.
  return AttachmentMeta{.attachment_id = std::string(attachment_id),
                        .filename = std::string(filename),
                        .mime_type = std::string(mime_type),
                        .size_bytes = content.size(),
                        .sha256_hex = digest_hex,
                        .preview_data_url = std::nullopt,
                        .received_chunks = 0,
                        .total_chunks = 0};
}

StoreResult<std::optional<AttachmentMeta>> load_complete_attachment_meta(ChatVault& vault,
                                                                         std::string_view attachment_id) {
  // The key itself is not used, as the meta columns are not sealed. This check alone makes a
  // locked vault refuse to show them.
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  return read_complete_meta(vault, attachment_id);
}

StoreResult<std::optional<AttachmentMeta>> load_attachment_meta(ChatVault& vault, std::string_view attachment_id) {
  auto complete = load_complete_attachment_meta(vault, attachment_id);
  // Hands back a failure and a found row alike; only a success without a row goes on to the
  // pending table.
  if (!complete || *complete) {
    return complete;
  }
  auto pending = sql::query_optional(
      vault.connection(),
      "SELECT filename, mime_type, size_bytes, sha256_hex, total_chunks "
      "FROM pending_attachments WHERE attachment_id = ?1",
      [attachment_id](RowReader& columns) {
        // The total is clamped to 16 bits before the cast: 70000 reads as 65535 and -1 as 0, where
        // the bare cast would give 4464 and 65535. The received count is a placeholder until the
        // query is done.
        return AttachmentMeta{
            .attachment_id = std::string(attachment_id),
            .filename = columns.text(0),
            .mime_type = columns.text(1),
            .size_bytes = stored_size(columns.int64(2)),
            .sha256_hex = columns.text(3),
            .preview_data_url = std::nullopt,
            .received_chunks = 0,
            .total_chunks = static_cast<std::uint16_t>(std::clamp<std::int64_t>(columns.int64(4), 0, 65535))};
      },
      attachment_id);
  if (!pending || !*pending) {
    return pending;
  }
  (*pending)->received_chunks = count_received_chunks(vault, attachment_id);
  return pending;
}

StoreResult<std::unordered_map<std::string, AttachmentMeta>> load_attachment_metas(
    ChatVault& vault, std::span<const std::string> attachment_ids) {
  // Needed here although load_attachment_meta checks as well: ids with a complete row are answered
  // by the list query, which does not ask whether the vault is unlocked.
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  static const std::string query = fmt::format("SELECT {} FROM attachments WHERE attachment_id IN ({})",
                                               kMetaColumns, sql::id_parameters(1));
  std::unordered_map<std::string, AttachmentMeta> metas;
  auto listed = sql::for_each_row_among(vault.connection(), query, attachment_ids, [&](RowReader& columns) {
    AttachmentMeta meta = read_meta_columns(columns);
    // A row whose columns could not be read gives a meta that cannot be relied on, so it stays out
    // of the map.
    if (!columns.failure()) {
      // The key is copied out first, so that it does not depend on a meta being moved from in the
      // same call.
      std::string id = meta.attachment_id;
      metas.emplace(std::move(id), std::move(meta));
    }
  });
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  // Those still arriving are rare; each is read as a single one is.
  for (const std::string& id : attachment_ids) {
    // Also skips an id listed twice whose first occurrence was added by this loop.
    if (metas.contains(id)) {
      continue;
    }
    auto pending = load_attachment_meta(vault, id);
    if (!pending) {
      return std::unexpected(std::move(pending.error()));
    }
    // An id found in neither table is left out of the map without an error, so callers must expect
    // gaps.
    if (*pending) {
      metas.emplace(id, std::move(**pending));
    }
  }
  return metas;
}

StoreError attachment_not_found(std::string_view attachment_id) {
  return StoreError(StoreError::InvalidSpaceOperation{fmt::format("Attachment {} not found", attachment_id)});
}

StoreResult<StoredAttachment> get_attachment_bytes(ChatVault& vault, std::string_view attachment_id) {
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto row = read_complete_row(vault, attachment_id);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  // A pending attachment ends here too, since only the `attachments` table was read.
  if (!*row) {
    return std::unexpected(attachment_not_found(attachment_id));
  }
  // The associated data is built from the id asked for, so sealed content copied into another id's
  // row does not open.
  auto content = open_bytes((*material)->vault_key, attachment_associated_data(attachment_id), (*row)->sealed_content);
  if (!content) {
    return std::unexpected(std::move(content.error()));
  }
  return StoredAttachment{std::move((*row)->meta), std::move(*content)};
}

// Leaves the checks to get_attachment_bytes: a locked vault, a missing row and content that does
// not open are refused before anything is split. The whole plain content is in memory while it is
// split.
StoreResult<crypto::ChunkedAttachment> stored_attachment_as_sent(ChatVault& vault, std::string_view attachment_id) {
  auto stored = get_attachment_bytes(vault, attachment_id);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  auto split = crypto::AttachmentPayload::split_for_chunked_transfer(
      std::string(attachment_id), stored->meta.filename, stored->meta.mime_type, stored->content);
  if (!split) {
    return std::unexpected(StoreError(std::move(split.error())));
  }
  return std::move(*split);
}

StoreResult<AttachmentMeta> save_encrypted_attachment(ChatVault& vault, std::string_view peer_id,
                                                      const crypto::AttachmentPayload& payload) {
  // Asked first, so that a repeat neither has its data decoded nor leaves a pending row beside the
  // complete one. It also refuses a locked vault for all the paths below.
  auto complete = load_complete_attachment_meta(vault, payload.attachment_id);
  if (!complete) {
    return std::unexpected(std::move(complete.error()));
  }
  if (*complete) {
    // A repeat (or the sender's own copy) names the stored content; a
    // descriptor of other content must not be answered with this file.
    if ((*complete)->size_bytes != payload.size_bytes || (*complete)->sha256_hex != payload.sha256_hex) {
      return std::unexpected(decryption_failed());
    }
    // The stored meta is the answer, so a filename or type that differs in the repeat is ignored.
    return std::move(**complete);
  }
  // Data outweighs the count: a payload with data and a count of 3 is inline. So is one with no
  // data and a count of 0, which goes on to decode_and_verify. Only an empty payload with a count
  // of at least 1 is an announcement.
  const bool inline_payload = payload.chunk_count == 0 || !payload.data_b64.empty();
  if (!inline_payload) {
    return record_announcement(vault, peer_id, payload);
  }
  // The payload is verified before anything is stored, so a bad one leaves no row. The peer plays
  // no part on this path; it matters for announcements only.
  auto content = payload.decode_and_verify();
  if (!content) {
    return std::unexpected(StoreError(std::move(content.error())));
  }
  return save_raw_encrypted_attachment(vault, payload.attachment_id, payload.filename, payload.mime_type, *content);
}

}  // namespace quorvane::store
