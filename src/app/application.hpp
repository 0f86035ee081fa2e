#pragma once
// The running application as a shell sees it: start it for a profile, hand it
// the page's calls, and shut it down when the window's event loop ends.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/page_link.hpp"

namespace quorvane::app {

struct ApplicationOptions {
  // The profile as read from QUORVANE_PROFILE (none when unset or not UTF-8);
  // reduced to [A-Za-z0-9_-] by the application, "default" when empty.
  std::optional<std::string> profile;
  // The directory under which "Zinthoral/Quorvane" lives ($XDG_DATA_HOME or
  // ~/.local/share; "." when no home is known).
  std::filesystem::path base_dir;
};

class Application {
 public:
  // Builds the application state: data directory (0700), log, vault opened
  // locked, the async run time. No network activity starts. The error is the
  // description that follows "failed to initialize Quorvane engine: ".
  static std::expected<std::unique_ptr<Application>, std::string> start(ApplicationOptions options,
                                                                        std::shared_ptr<EventEmitter> events);

  virtual ~Application() = default;

  // Takes one call from the page. True when `name` is a command: it has then
  // been answered (synchronous commands, on the calling thread) or will be
  // answered from the async run time. False for any other name: `responder`
  // is left unanswered and the shell answers "Command {} not found".
  virtual bool dispatch(std::string_view name, CommandPayload payload, Responder& responder) = 0;

  // Reads the content of one complete attachment of this vault for the page,
  // off the calling thread; `responder` is answered from the run time. Fails
  // while the vault is locked and for an id with no complete attachment.
  virtual void read_attachment(std::string attachment_id, AttachmentResponder responder) = 0;

  // The exit order: device transfer, client transports, in-app relay; then
  // waits for every task of the run time to finish. Idempotent.
  virtual void shutdown() = 0;
};

// ApplicationOptions from the environment: QUORVANE_PROFILE, XDG_DATA_HOME, HOME.
ApplicationOptions options_from_environment();

}  // namespace quorvane::app
