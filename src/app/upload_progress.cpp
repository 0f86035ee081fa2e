#include "app/upload_progress.hpp"

#include <string>

namespace quorvane::app {

std::optional<store::UploadProgress> confirm_chunk_counted(store::ChatVault& vault, std::string_view message_id,
                                                           std::uint16_t index) {
  if (!store::confirm_outgoing_chunk(vault, message_id, index).value_or(false)) {
    return std::nullopt;
  }
  return store::outgoing_upload_progress(vault, message_id).value_or(std::nullopt);
}

void tell_upload_progress(const PageEvents& events, std::string_view peer_id, std::string_view message_id,
                          const store::UploadProgress& progress) {
  events.upload_progress(UploadProgressEventDto{.peer_id = std::string(peer_id),
                                                .message_id = std::string(message_id),
                                                .confirmed = progress.confirmed,
                                                .total = progress.total});
}

void confirm_upload_chunk(const PageEvents& events, Guarded<store::ChatVault>& vault, std::string_view peer_id,
                          std::string_view message_id, std::uint16_t index) {
  std::optional<store::UploadProgress> progress;
  if (auto opened = vault.lock()) {
    progress = confirm_chunk_counted(**opened, message_id, index);
  }
  if (progress) {
    tell_upload_progress(events, peer_id, message_id, *progress);
  }
}

}  // namespace quorvane::app
