#pragma once
// The content of one stored attachment as the page fetches it to show or
// play: lists carry only what describes an attachment, so opening a
// conversation of photos costs what is shown.

#include <string_view>

#include "app/app_state.hpp"
#include "app/page_link.hpp"

namespace quorvane::app {

// Reads and opens the complete attachment `attachment_id` of the vault under
// the vault lock. A locked vault is refused as `Locked`, an id without a
// complete attachment (none, still arriving, or named only by messages that
// have expired, purged or not) as `NotFound`, anything else as `Failed`, each
// with the store's text. Blocks on the vault lock: never
// call it on an I/O thread.
AttachmentAnswer read_attachment_content(AppState& state, std::string_view attachment_id);

}  // namespace quorvane::app
