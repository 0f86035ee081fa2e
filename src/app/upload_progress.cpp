/*
 * Turns a road's confirmation of one chunk into a stored fact and then into page events. The vault
 * is changed and read while it is locked, the outcome leaves as a plain value, and the page is
 * told once the lock's scope has ended.
 */
#include "app/upload_progress.hpp"

#include <string>

namespace quorvane::app {

std::optional<ChunkCounted> confirm_chunk_counted(store::ChatVault& vault, std::string_view message_id,
                                                  std::uint16_t index) {
  // Read ahead of the confirmation, so this is the receipt as it stood while the chunk still
  // waited.
  const auto kept_receipt = store::receipt_kept_until_uploaded(vault, message_id).value_or(std::nullopt);
  // A store error and a chunk that no longer waits end alike, so neither sends the page a count.
  if (!store::confirm_outgoing_chunk(vault, message_id, index).value_or(false)) {
    return std::nullopt;
  }
  const auto progress = store::outgoing_upload_progress(vault, message_id).value_or(std::nullopt);
  if (!progress) {
    return std::nullopt;
  }
  // With four chunks, the third gives 3 of 4 and no mark; the fourth gives 4 of 4 and hands over
  // the kept receipt, if there is one.
  const bool whole = progress->confirmed == progress->total;
  return ChunkCounted{.progress = *progress, .marked = whole ? kept_receipt : std::nullopt};
}

void tell_upload_progress(const PageEvents& events, std::string_view peer_id, std::string_view message_id,
                          const store::UploadProgress& progress, std::optional<store::DeliveryState> marked) {
  events.upload_progress(UploadProgressEventDto{.peer_id = std::string(peer_id),
                                                .message_id = std::string(message_id),
                                                .confirmed = progress.confirmed,
                                                .total = progress.total});
  // The peer's receipt came before the road took the last chunk.
  if (marked) {
    events.receipt(ReceiptEventDto{std::string(peer_id), std::string(message_id), std::string(store::to_text(*marked))});
  }
}

void confirm_upload_chunk(const PageEvents& events, Guarded<store::ChatVault>& vault, std::string_view peer_id,
                          std::string_view message_id, std::uint16_t index) {
  std::optional<ChunkCounted> counted;
  if (auto opened = vault.lock()) {
    counted = confirm_chunk_counted(**opened, message_id, index);
  }
  if (counted) {
    tell_upload_progress(events, peer_id, message_id, counted->progress, counted->marked);
  }
}

}  // namespace quorvane::app
