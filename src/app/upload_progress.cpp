#include "app/upload_progress.hpp"

#include <optional>
#include <string>

#include "store/outgoing_chunks.hpp"

namespace quorvane::app {

void confirm_upload_chunk(const PageEvents& events, Guarded<store::ChatVault>& vault, std::string_view peer_id,
                          std::string_view message_id, std::uint16_t index) {
  std::optional<store::UploadProgress> progress;
  if (auto opened = vault.lock()) {
    if (store::confirm_outgoing_chunk(**opened, message_id, index).value_or(false)) {
      progress = store::outgoing_upload_progress(**opened, message_id).value_or(std::nullopt);
    }
  }
  if (progress) {
    events.upload_progress(UploadProgressEventDto{.peer_id = std::string(peer_id),
                                                  .message_id = std::string(message_id),
                                                  .confirmed = progress->confirmed,
                                                  .total = progress->total});
  }
}

}  // namespace quorvane::app
