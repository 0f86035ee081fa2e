#pragma once
// Chunked attachments arriving piece by piece. Chunks may come before,
// after or around the message that announces them, in any order and more
// than once; they wait in `attachment_chunks` until the announcement (a
// `pending_attachments` row) and every chunk below its total are here. An
// announcement and its chunks belong to the peer that sent them: another
// peer naming the same id can neither change nor complete the transfer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// Limits a receiver accepts; a sender makes at most 64 chunks of 65,536 bytes.
inline constexpr std::uint16_t kMaxAcceptedChunks = 128;
inline constexpr std::size_t kMaxAcceptedChunkBytes = 131'072;

// "att_chunk:{id}:{index}": binds a sealed chunk to its attachment and place.
std::string chunk_associated_data(std::string_view attachment_id, std::int64_t chunk_index);

// `PermissionDenied`: an announcement or chunk for a transfer that another
// peer announced.
StoreError attachment_of_another_sender();

// Number of stored chunks of the id, only those of the announcing peer once
// it is announced, held to 0..65535; a database failure counts as 0. Needs
// no key material.
std::uint16_t count_received_chunks(ChatVault& vault, std::string_view attachment_id);

// Stores one chunk received from `sender_peer_id` (standard Base64 of 1 to
// 131,072 bytes, total 1 to 128, index below the total) and tries the
// reassembly. A sender's repeat of a stored index is dropped, and so is a
// chunk of a transfer already assembled or dropped. True exactly
// when this call completed the attachment. Input faults fail before the
// lock check and write nothing; a chunk for a transfer another peer
// announced fails with `attachment_of_another_sender` and writes nothing.
StoreResult<bool> store_incoming_file_chunk(ChatVault& vault, std::string_view sender_peer_id,
                                            std::string_view attachment_id, std::uint16_t chunk_index,
                                            std::uint16_t total_chunks, std::string_view data_b64);

// What a stored chunk did to its attachment.
enum class ChunkArrival {
  Waiting,        // chunks or the announcement are still missing
  Completed,      // the attachment is complete and stored
  Unassemblable,  // all are here but do not join to the announced file; every row stays
};

// `store_incoming_file_chunk` for an envelope being processed: the chunk
// is kept even when the reassembly it completes fails on its content (size,
// digest, opening), which is then the outcome rather than an error, so the
// envelope's work stands. Other failures are errors as there.
StoreResult<ChunkArrival> receive_incoming_file_chunk(ChatVault& vault, std::string_view sender_peer_id,
                                                      std::string_view attachment_id, std::uint16_t chunk_index,
                                                      std::uint16_t total_chunks, std::string_view data_b64);

// Joins the announcer's chunks of a pending attachment once every index
// below its announced total is stored, checks length and digest, stores the result as
// complete and removes the chunks and the pending row. None while it is not
// complete (or has no pending row; a locked vault also waits until the
// chunks are all counted). A size, digest or opening fault fails with
// `Crypto` (DecryptionFailed) and keeps every row. Chunks at or beyond the
// announced total are not read, so a stray one never blocks the attachment.
StoreResult<std::optional<AttachmentMeta>> try_assemble_chunked_attachment(ChatVault& vault,
                                                                           std::string_view attachment_id);

// The message announcing the sender's transfer is not kept (it expired on
// arrival): chunks of it, arrived or to come, are not kept either. Needs no
// key material.
StoreResult<void> refuse_transfer(ChatVault& vault, std::string_view sender_peer_id, std::string_view attachment_id);

// Ends the transfer of `attachment_id` unless a direct or workspace message
// still names it: the announcement and every chunk go, and chunks its
// sender sends again later are not kept. Needs no key material.
StoreResult<void> drop_transfer_if_unnamed(ChatVault& vault, std::string_view attachment_id);

// The same for every transfer whose message was deleted, cleared or
// expired. Returns how many announcements went.
StoreResult<std::uint64_t> drop_unnamed_transfers(ChatVault& vault);

// For a deleted contact: forgets every transfer of theirs, finished or not,
// that no workspace post names (those stay with the workspace, where the peer
// is still a member). Their sessions went with them, so no chunk of these
// transfers opens again. Needs no key material.
StoreResult<void> forget_transfers_of(ChatVault& vault, std::string_view peer_id);

}  // namespace quorvane::store
