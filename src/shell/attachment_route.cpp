/*
 * Translates between attachments and HTTP: one function takes the id out of a request path, the
 * other chooses the status for a refusal.
 */
#include "shell/attachment_route.hpp"

#include <boost/url/pct_string_view.hpp>

namespace quorvane::shell {

std::optional<std::string> attachment_id_in_path(std::string_view path) {
  if (!path.starts_with(kAttachmentRoute)) return std::nullopt;
  const std::string_view segment = path.substr(kAttachmentRoute.size());
  // Tested before decoding, so an encoded slash stays part of the id: "a%2Fb" yields "a/b", while
  // a plain "a/b" is refused.
  if (segment.empty() || segment.find('/') != std::string_view::npos) return std::nullopt;
  auto encoded = boost::urls::make_pct_string_view(segment);
  if (!encoded) return std::nullopt;
  return encoded->decode();
}

std::uint16_t attachment_refusal_status(app::AttachmentRefusal::Reason reason) {
  switch (reason) {
    case app::AttachmentRefusal::Reason::NotFound:
      return 404;
    case app::AttachmentRefusal::Reason::Locked:
      return 423;
    case app::AttachmentRefusal::Reason::Failed:
      break;
  }
  return 500;
}

}  // namespace quorvane::shell
