#pragma once
// The page's road to one stored attachment's content, served by both shells
// beside the page's own files: GET "/__quorvane/attachment/{id}", the id
// percent-encoded as one path segment. The bytes travel as they are, with
// no Base64 and outside the page's message channel, and only when the page
// shows or plays them. The answer is for the page's script to read, never a
// document to open: a generic type, no sniffing, same origin only.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/page_link.hpp"

namespace quorvane::shell {

inline constexpr std::string_view kAttachmentRoute = "/__quorvane/attachment/";
inline constexpr std::string_view kAttachmentRoutePattern = "/__quorvane/attachment/{id}";

// Reads one attachment for the page; answers through the responder, from any
// thread, and never blocks the caller (an I/O or GTK thread).
using AttachmentReader = std::function<void(std::string attachment_id, app::AttachmentResponder responder)>;

// The id `path` (as sent, still percent-encoded) names: one non-empty,
// validly encoded segment after the route; none for any other path.
std::optional<std::string> attachment_id_in_path(std::string_view path);

// The status that answers a refusal: 404 (no such complete attachment),
// 423 (vault locked), 500 (anything else). Its body is the refusal's text.
std::uint16_t attachment_refusal_status(app::AttachmentRefusal::Reason reason);

// The content type and headers of the content's answer.
inline constexpr std::string_view kAttachmentContentType = "application/octet-stream";
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kAttachmentAnswerHeaders = {{
    {"X-Content-Type-Options", "nosniff"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Cache-Control", "no-store"},
}};

}  // namespace quorvane::shell
