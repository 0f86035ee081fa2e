/*
 * Collects the sealed pieces of a file and joins them once the announcement and every place below
 * its total are stored. A received chunk passes the input, lock, finished-transfer and announcer
 * checks before it is sealed and inserted; the assembly then counts, opens, joins and digests the
 * rows and hands the bytes to the attachment store. The tables pending_attachments,
 * attachment_chunks and finished_transfers carry the state between calls. A finished_transfers row
 * is what turns a resent chunk away, so completing, refusing or dropping a transfer writes it
 * before deleting rows.
 */
#include "store/attachment_chunks.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/secret.hpp"
#include "crypto/kdf.hpp"
#include "store/attachments.hpp"
#include "store/row_reader.hpp"
#include "store/sealed_json.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store {
namespace {

// A chunked attachment's announcement, as stored.
struct PendingAnnouncement {
  std::string peer_id;  // who announced it; only that peer's chunks count
  std::string filename;
  std::string mime_type;
  std::int64_t size_bytes = 0;
  std::string sha256_hex;
  // At least 0 once read_announcement has filled it; 0 leaves the attachment waiting.
  std::int64_t total_chunks = 0;
};

// A failed query is the outer error; an empty optional inside a success means that nothing has
// announced this id yet.
StoreResult<std::optional<PendingAnnouncement>> read_announcement(ChatVault& vault, std::string_view attachment_id) {
  return sql::query_optional(
      vault.connection(),
      "SELECT peer_id, filename, mime_type, size_bytes, sha256_hex, total_chunks "
      "FROM pending_attachments WHERE attachment_id = ?1",
      [](RowReader& columns) {
        // The values follow both the SELECT's column order and the struct's field order, so a new
        // column has to go in at the same place in all three.
        return PendingAnnouncement{columns.text(0), columns.text(1), columns.text(2), columns.int64(3),
                                   columns.text(4), std::max<std::int64_t>(columns.int64(5), 0)};
      },
      attachment_id);
}

// The announcer's chunks stored at the places 0..total-1; others were sent
// with a total of their own, or by someone else, and never take part.
std::int64_t count_chunks_below(ChatVault& vault, std::string_view attachment_id,
                                const PendingAnnouncement& pending) {
  // A failed query counts as 0 here, so a database fault looks like missing chunks and the
  // assembly waits instead of failing.
  return sql::int64_or_zero(vault.connection(),
                            "SELECT COUNT(*) FROM attachment_chunks "
                            "WHERE attachment_id = ?1 AND peer_id = ?2 AND chunk_index >= 0 AND chunk_index < ?3",
                            attachment_id, pending.peer_id, pending.total_chunks);
}

// The chunks 0..total-1 opened and joined in order; none at a gap.
StoreResult<std::optional<SecretVector>> join_chunks(ChatVault& vault, const crypto::VaultKey& key,
                                                     std::string_view attachment_id,
                                                     const PendingAnnouncement& pending) {
  // The stored size is signed. A negative one is taken as 0, and then the first chunk that holds a
  // byte already fails the size check below.
  const std::uint64_t expected_size = pending.size_bytes < 0 ? 0 : static_cast<std::uint64_t>(pending.size_bytes);
  auto statement = sql::prepare(vault.connection(),
                                "SELECT chunk_index, data_ciphertext FROM attachment_chunks "
                                "WHERE attachment_id = ?1 AND peer_id = ?2 AND chunk_index >= 0 AND chunk_index < ?3 "
                                "ORDER BY chunk_index ASC",
                                attachment_id, pending.peer_id, pending.total_chunks);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  SecretVector joined;
  // The size is only what the peer announced, so the reservation is capped; a huge number cannot
  // claim that much memory before a single chunk is opened.
  joined.reserve(std::min<std::uint64_t>(expected_size, kMaxStoredAttachmentBytes));
  std::int64_t position = 0;
  for (;; ++position) {
    auto row = sql::next_row(*statement);
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) {
      break;
    }
    RowReader columns(*statement);
    const std::int64_t index = columns.int64(0);
    const std::vector<std::uint8_t> sealed = columns.blob(1);
    // The two reads above return plain values and report trouble only through failure(), so it is
    // asked before either value is used.
    if (auto failed = columns.failure()) {
      return std::unexpected(std::move(*failed));
    }
    // Rows come in index order, so each index must equal the number of rows joined before it. With
    // 0, 1 and 3 stored, the third row has index 3 at position 2 and the join gives none.
    if (index != position) {
      return std::optional<SecretVector>{};  // waits for the missing chunk
    }
    // The associated data is rebuilt from the id and the row's own index, so a ciphertext that was
    // sealed for place 0 does not open at place 1.
    auto chunk = open_bytes(key, chunk_associated_data(attachment_id, index), sealed);
    if (!chunk) {
      return std::unexpected(std::move(chunk.error()));
    }
    // Checked before appending, so the joined bytes never outgrow the announced size. Chunks of
    // 10, 10 and 5 bytes fit an announced 25, but with 24 announced the third one fails here.
    if (joined.size() + chunk->size() > expected_size) {
      return std::unexpected(decryption_failed());
    }
    joined.insert(joined.end(), chunk->begin(), chunk->end());
  }
  // Here position is the number of rows joined. This catches a file that came out short: with 26
  // bytes announced, 10 + 10 + 5 gives 25 and fails.
  if (position != pending.total_chunks || joined.size() != expected_size) {
    return std::unexpected(decryption_failed());
  }
  return std::optional<SecretVector>{std::move(joined)};
}

}  // namespace

// Used for sealing on arrival and again for opening at assembly. Any change to this text would
// leave the chunks already stored impossible to open.
std::string chunk_associated_data(std::string_view attachment_id, std::int64_t chunk_index) {
  return fmt::format("att_chunk:{}:{}", attachment_id, chunk_index);
}

StoreError attachment_of_another_sender() { return permission_denied("Attachment belongs to another sender"); }

std::uint16_t count_received_chunks(ChatVault& vault, std::string_view attachment_id) {
  // With an announcement, COALESCE yields its peer and only that peer's rows count. Without one it
  // falls back to the row's own peer_id, which equals itself, so the chunks of every sender count.
  // Unlike count_chunks_below, this also counts places at or beyond the announced total.
  const std::int64_t count = sql::int64_or_zero(vault.connection(),
                                                "SELECT COUNT(*) FROM attachment_chunks c WHERE c.attachment_id = ?1 "
                                                "AND c.peer_id = COALESCE((SELECT peer_id FROM pending_attachments "
                                                "WHERE attachment_id = ?1), c.peer_id)",
                                                attachment_id);
  // Held to the range before narrowing; a bare cast would turn 65,536 into 0.
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(count, 0, 65535));
}

namespace {

// Transfers no message names: theirs was deleted, cleared or expired.
constexpr std::string_view kUnnamedTransfers =
    "attachment_id NOT IN (SELECT attachment_id FROM messages WHERE attachment_id IS NOT NULL) "
    "AND attachment_id NOT IN (SELECT attachment_id FROM space_messages WHERE attachment_id IS NOT NULL)";

// Finished means recorded for this sender, or an attachment stored under the id with no
// announcement pending. The pending test matters when another file was stored under the id in the
// meantime: the open transfer still takes its chunks.
StoreResult<bool> transfer_finished(ChatVault& vault, std::string_view sender_peer_id,
                                    std::string_view attachment_id) {
  return sql::exists(vault.connection(),
                     "SELECT 1 FROM finished_transfers WHERE attachment_id = ?1 AND peer_id = ?2 "
                     "UNION ALL SELECT 1 FROM attachments WHERE attachment_id = ?1 "
                     "AND NOT EXISTS (SELECT 1 FROM pending_attachments WHERE attachment_id = ?1)",
                     attachment_id, sender_peer_id);
}

// Copies the id and peer from the announcements that match, so it has to run before those pending
// rows are deleted. The condition becomes part of the SQL text and must be one of this file's
// fixed strings; the id is bound as ?1 instead.
StoreResult<void> record_finished_transfers(ChatVault& vault, std::string_view which_announcements,
                                            std::string_view attachment_id = {}) {
  const std::string statement = fmt::format(
      "INSERT OR IGNORE INTO finished_transfers (attachment_id, peer_id) "
      "SELECT attachment_id, peer_id FROM pending_attachments WHERE {}",
      which_announcements);
  return attachment_id.empty() ? sql::execute(vault.connection(), statement)
                               : sql::execute(vault.connection(), statement, attachment_id);
}

// The storing half of a received chunk: checks, seals and inserts it.
StoreResult<void> keep_incoming_file_chunk(ChatVault& vault, std::string_view sender_peer_id,
                                           std::string_view attachment_id, std::uint16_t chunk_index,
                                           std::uint16_t total_chunks, std::string_view data_b64) {
  // These checks use only the arguments, so bad input is refused the same way whether the vault is
  // locked or not. A total of 3 allows the indexes 0 to 2.
  if (total_chunks < 1 || total_chunks > kMaxAcceptedChunks || chunk_index >= total_chunks) {
    return std::unexpected(decryption_failed());
  }
  auto decoded = base64::decode(data_b64);
  if (!decoded) {
    return std::unexpected(
        StoreError(crypto::CryptoError(crypto::CryptoError::Serialization{decoded.error().to_string()})));
  }
  // The limit applies to the decoded bytes, not to the longer Base64 text: 131,072 bytes pass,
  // 131,073 do not.
  if (decoded->empty() || decoded->size() > kMaxAcceptedChunkBytes) {
    return std::unexpected(decryption_failed());
  }
  // Comes before any table is read, so a locked vault refuses even a chunk whose transfer is
  // already finished.
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  // The sender sends again what no road confirmed to it; once the file is
  // whole, or was deleted, there is nothing left to keep it for.
  auto finished = transfer_finished(vault, sender_peer_id, attachment_id);
  // One branch serves two outcomes: a failed lookup is passed on, while a chunk of a finished
  // transfer is a success that writes nothing. The sender's repeat is thus not answered with an
  // error.
  if (!finished || *finished) {
    secure_wipe(decoded->data(), decoded->size());
    return finished ? StoreResult<void>{} : std::unexpected(std::move(finished.error()));
  }
  auto pending = read_announcement(vault, attachment_id);
  if (!pending) {
    return std::unexpected(std::move(pending.error()));
  }
  // Before an announcement exists, chunks from different senders may wait under the same id. Once
  // there is one, only its peer may add to it.
  if (*pending && (*pending)->peer_id != sender_peer_id) {
    secure_wipe(decoded->data(), decoded->size());
    return std::unexpected(attachment_of_another_sender());
  }
  auto sealed =
      seal_bytes((*material)->vault_key, chunk_associated_data(attachment_id, chunk_index), *decoded, vault.random());
  // Wiped before the result of the sealing is looked at, so the plain bytes are cleared when
  // sealing fails too.
  secure_wipe(decoded->data(), decoded->size());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  // A sender's repeat of a stored place keeps the first copy; chunks that
  // came before their announcement wait under their own sender.
  auto stored = sql::execute(vault.connection(),
                             "INSERT OR IGNORE INTO attachment_chunks "
                             "(attachment_id, chunk_index, total_chunks, data_ciphertext, created_at_ms, peer_id) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                             attachment_id, chunk_index, total_chunks, std::span<const std::uint8_t>(*sealed),
                             vault.clock().now_ms(), sender_peer_id);
  // An ignored repeat is a success as well, so the callers go on to try the assembly after it just
  // as after a new chunk.
  return stored;
}

// Keeps the chunk, then joins the attachment when it was the last one missing.
StoreResult<std::optional<AttachmentMeta>> keep_and_assemble(ChatVault& vault, std::string_view sender_peer_id,
                                                             std::string_view attachment_id,
                                                             std::uint16_t chunk_index, std::uint16_t total_chunks,
                                                             std::string_view data_b64) {
  if (auto kept = keep_incoming_file_chunk(vault, sender_peer_id, attachment_id, chunk_index, total_chunks, data_b64);
      !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  return try_assemble_chunked_attachment(vault, attachment_id);
}

}  // namespace

// Reduces the metadata to whether there is any. False therefore covers a chunk that waits, a
// repeat and one that was not kept.
StoreResult<bool> store_incoming_file_chunk(ChatVault& vault, std::string_view sender_peer_id,
                                            std::string_view attachment_id, std::uint16_t chunk_index,
                                            std::uint16_t total_chunks, std::string_view data_b64) {
  auto assembled = keep_and_assemble(vault, sender_peer_id, attachment_id, chunk_index, total_chunks, data_b64);
  if (!assembled) {
    return std::unexpected(std::move(assembled.error()));
  }
  return assembled->has_value();
}

StoreResult<ChunkArrival> receive_incoming_file_chunk(ChatVault& vault, std::string_view sender_peer_id,
                                                      std::string_view attachment_id, std::uint16_t chunk_index,
                                                      std::uint16_t total_chunks, std::string_view data_b64) {
  // A chunk that is itself faulty is refused as on the plain road; only the
  // joining of kept chunks can end as content that does not check out.
  if (auto kept = keep_incoming_file_chunk(vault, sender_peer_id, attachment_id, chunk_index, total_chunks, data_b64);
      !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  // Both halves can fail with a Crypto error, so they are called one after the other here;
  // keep_and_assemble would hide which of them failed. Only an error from this second half may
  // become Unassemblable.
  auto assembled = try_assemble_chunked_attachment(vault, attachment_id);
  if (!assembled) {
    // Content that does not check out stays as it is, and so does the
    // chunk; a passing failure (the database) is the caller's to retry.
    if (assembled.error().is<StoreError::Crypto>()) {
      return ChunkArrival::Unassemblable;
    }
    return std::unexpected(std::move(assembled.error()));
  }
  // Waiting can also mean that the chunk was not kept because its transfer had already finished.
  return *assembled ? ChunkArrival::Completed : ChunkArrival::Waiting;
}

StoreResult<std::optional<AttachmentMeta>> try_assemble_chunked_attachment(ChatVault& vault,
                                                                           std::string_view attachment_id) {
  auto pending = read_announcement(vault, attachment_id);
  if (!pending) {
    return std::unexpected(std::move(pending.error()));
  }
  // Counting needs no key, so a locked vault is an error only once all chunks are there. The test
  // for 0 is needed because a count of 0 is not below a total of 0, and the code would go on to
  // join nothing.
  if (!*pending || (*pending)->total_chunks == 0 ||
      count_chunks_below(vault, attachment_id, **pending) < (*pending)->total_chunks) {
    return std::optional<AttachmentMeta>{};
  }
  auto material = vault.require_unlocked();
  if (!material) {
    return std::unexpected(std::move(material.error()));
  }
  auto joined = join_chunks(vault, (*material)->vault_key, attachment_id, **pending);
  if (!joined) {
    return std::unexpected(std::move(joined.error()));
  }
  // A gap that shows up only during the join is treated like a chunk that has not arrived: no
  // error, and the rows stay.
  if (!*joined) {
    return std::optional<AttachmentMeta>{};
  }
  // Compared as text: an announced digest in upper case never matches.
  if (hex::encode(crypto::sha256(**joined)) != (*pending)->sha256_hex) {
    return std::unexpected(decryption_failed());
  }
  auto meta =
      save_raw_encrypted_attachment(vault, attachment_id, (*pending)->filename, (*pending)->mime_type, **joined);
  // Storing can still fail, for one when the id already holds a different file. Returning before
  // the clean-up below keeps every row.
  if (!meta) {
    return std::unexpected(std::move(meta.error()));
  }
  // The attachment is stored; left-over rows (other senders' too) are
  // cleared by the next attempt or by compaction.
  static_cast<void>(record_finished_transfers(vault, "attachment_id = ?1", attachment_id));
  static_cast<void>(
      sql::execute(vault.connection(), "DELETE FROM attachment_chunks WHERE attachment_id = ?1", attachment_id));
  // Must stay after record_finished_transfers, which reads the peer from this very row.
  static_cast<void>(
      sql::execute(vault.connection(), "DELETE FROM pending_attachments WHERE attachment_id = ?1", attachment_id));
  return std::optional<AttachmentMeta>{std::move(*meta)};
}

// Writes the finished row itself, because a refused announcement need not have a pending row to
// copy from. The row goes in before the delete, so that if the delete fails, later chunks are
// already turned away. Only this sender's chunks are removed; others waiting under the same id
// stay.
StoreResult<void> refuse_transfer(ChatVault& vault, std::string_view sender_peer_id, std::string_view attachment_id) {
  if (auto recorded = sql::execute(vault.connection(),
                                   "INSERT OR IGNORE INTO finished_transfers (attachment_id, peer_id) VALUES (?1, ?2)",
                                   attachment_id, sender_peer_id);
      !recorded) {
    return recorded;
  }
  return sql::execute(vault.connection(), "DELETE FROM attachment_chunks WHERE attachment_id = ?1 AND peer_id = ?2",
                      attachment_id, sender_peer_id);
}

StoreResult<void> drop_transfer_if_unnamed(ChatVault& vault, std::string_view attachment_id) {
  // One condition for all three statements below, each of which tests it afresh. The outer
  // attachment_id is the column of the table being changed; inside the subqueries the name means
  // the message table's own column.
  static const std::string unnamed =
      "attachment_id = ?1 AND NOT EXISTS (SELECT 1 FROM messages WHERE attachment_id = ?1) "
      "AND NOT EXISTS (SELECT 1 FROM space_messages WHERE attachment_id = ?1)";
  // First, because it reads the pending row that the loop below deletes.
  if (auto recorded = record_finished_transfers(vault, unnamed, attachment_id); !recorded) {
    return recorded;
  }
  // Table names cannot be bound as parameters, so they are formatted in, from this fixed list
  // only.
  for (const std::string_view table : {"attachment_chunks", "pending_attachments"}) {
    if (auto dropped =
            sql::execute(vault.connection(), fmt::format("DELETE FROM {} WHERE {}", table, unnamed), attachment_id);
        !dropped) {
      return dropped;
    }
  }
  return {};
}

// The order of the three steps carries the result: the finished rows written first are what the
// chunk delete looks for, and the announcements they are copied from go last. Chunks still waiting
// for their announcement, with no finished row and no stored attachment under their id, match
// neither condition and stay.
StoreResult<std::uint64_t> drop_unnamed_transfers(ChatVault& vault) {
  if (auto recorded = record_finished_transfers(vault, kUnnamedTransfers); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  // Chunks of finished transfers, and of files that are whole (kept before
  // finished transfers were recorded).
  if (auto chunks = sql::execute(vault.connection(),
                                 "DELETE FROM attachment_chunks WHERE attachment_id IN (SELECT attachment_id FROM "
                                 "attachments) OR EXISTS (SELECT 1 FROM finished_transfers f WHERE "
                                 "f.attachment_id = attachment_chunks.attachment_id "
                                 "AND f.peer_id = attachment_chunks.peer_id)");
      !chunks) {
    return std::unexpected(std::move(chunks.error()));
  }
  // The subqueries in kUnnamedTransfers leave out NULL ids for a reason: NOT IN is never true
  // against a list that contains NULL, so a single message without an attachment would stop every
  // delete.
  if (auto dropped =
          sql::execute(vault.connection(), fmt::format("DELETE FROM pending_attachments WHERE {}", kUnnamedTransfers));
      !dropped) {
    return std::unexpected(std::move(dropped.error()));
  }
  // Counts the rows of the latest statement only, so the delete of the announcements has to remain
  // the last one.
  return static_cast<std::uint64_t>(vault.connection().changes());
}

// Unlike the other ways to end a transfer, this removes the finished rows instead of adding one.
// Direct messages do not hold a row back; only space_messages does. A failure stops the loop with
// the earlier tables already handled, and calling again repeats those deletes without harm.
StoreResult<void> forget_transfers_of(ChatVault& vault, std::string_view peer_id) {
  for (const std::string_view table : {"finished_transfers", "attachment_chunks", "pending_attachments"}) {
    if (auto forgotten = sql::execute(vault.connection(),
                                      fmt::format("DELETE FROM {} WHERE peer_id = ?1 AND attachment_id NOT IN "
                                                  "(SELECT attachment_id FROM space_messages WHERE attachment_id IS "
                                                  "NOT NULL)",
                                                  table),
                                      peer_id);
        !forgotten) {
      return forgotten;
    }
  }
  return {};
}

}  // namespace quorvane::store
