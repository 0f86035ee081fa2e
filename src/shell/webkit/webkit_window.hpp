#pragma once
// The window "main": GTK 3 with a WebKitGTK web view showing the page from the
// compiled-in asset table under the custom scheme, the page object installed
// by a document-start user script, calls over a script message handler with
// reply, events pushed on the GTK main thread, native file dialogs, and links
// handed to the system browser. Everything here runs on the main thread except
// `WindowEvents::emit` and the responders, which may be called from any thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/page_link.hpp"
#include "shell/app_context.hpp"
#include "shell/attachment_route.hpp"

namespace quorvane::shell {

// Pushes events into the window's page; created before the window exists, so
// the application can hold it from its start. Events before the page is
// shown, or after the window closed, are dropped.
class WindowEvents final : public app::EventEmitter {
 public:
  WindowEvents();
  ~WindowEvents() override;
  void emit(std::string_view name, std::string payload_json) noexcept override;

  struct Target;
  const std::shared_ptr<Target>& target() const { return target_; }

 private:
  std::shared_ptr<Target> target_;
};

// Takes one application call on the main thread.
using WindowCallHandler = std::function<void(std::string_view name, std::string args, app::Responder responder)>;

struct WindowHooks {
  // Opens a web, mail or telephone link outside the window; the default asks
  // the desktop for the scheme's handler (the system browser for http/https).
  std::function<void(const std::string& url)> open_external;
  // A script a test host adds at document end; empty for the program.
  std::string test_script;
  // Writes the page's console messages to standard output (test hosts).
  bool console_to_stdout = false;
};

// Opens the window and runs the GTK main loop until the window is closed;
// the page's calls go to `calls`, its attachment fetches under the page's
// scheme to `attachments`; `on_exit` runs when the loop has ended, before
// the window is released.
// Fails, without running anything, when GTK cannot start (no display).
std::expected<void, std::string> run_window(const AppContext& context, std::shared_ptr<WindowEvents> events,
                                            WindowCallHandler calls, AttachmentReader attachments,
                                            WindowHooks hooks,
                                            const std::function<void()>& on_exit);

}  // namespace quorvane::shell
