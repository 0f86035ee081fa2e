#pragma once
// Recording that a road took one chunk of an own file, and telling the page
// how far the upload got, so a file on its way shows its progress rather
// than a mark that claims too much or too little. Every road that confirms
// chunks tells the page, or a count shown once would stay short of whole.

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/guarded.hpp"
#include "app/page_events.hpp"
#include "store/outgoing_chunks.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::app {

// A confirmed chunk's new count, and the mark the peer's receipt kept
// until the upload was done gave the message as its last chunk went.
struct ChunkCounted {
  store::UploadProgress progress;
  std::optional<store::DeliveryState> marked;
};

// Confirms chunk `index` of the file of `message_id` in an open vault; the
// new count when the chunk was still waiting.
std::optional<ChunkCounted> confirm_chunk_counted(store::ChatVault& vault, std::string_view message_id,
                                                  std::uint16_t index);

// The page hears the count, and the mark when the last chunk gave one.
void tell_upload_progress(const PageEvents& events, std::string_view peer_id, std::string_view message_id,
                          const store::UploadProgress& progress,
                          std::optional<store::DeliveryState> marked = std::nullopt);

// Confirms chunk `index` of the file of `message_id` to `peer_id`; the page
// hears the new count when the chunk was still waiting.
void confirm_upload_chunk(const PageEvents& events, Guarded<store::ChatVault>& vault, std::string_view peer_id,
                          std::string_view message_id, std::uint16_t index);

}  // namespace quorvane::app
