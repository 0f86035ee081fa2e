/*
 * Starts the application for one profile and carries the shell's requests into it.
 * Application::start goes through RunningApplication::create, which opens the state first and only
 * then builds Impl, the owner of the state, the thread pool and the dispatcher. Commands go to the
 * dispatcher, which is given the pool's executor, while attachment reads are posted to the pool
 * directly. The explicit shutdown and the destructor both end in one shutdown that runs once.
 */
#include "app/application.hpp"

#include <csignal>
#include <cstdlib>
#include <mutex>

#include <boost/asio/post.hpp>

#include "app/attachment_content.hpp"
#include "app/dispatcher.hpp"
#include "app/profile_paths.hpp"
#include "app/running_application.hpp"
#include "app/shutdown.hpp"
#include "common/text.hpp"
#include "net/thread_pool.hpp"

namespace quorvane::app {

namespace {

// Writes to a connection the peer has closed must fail with an error, not
// end the process.
void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace

struct RunningApplication::Impl {
  // Only `bodies` is moved out of the settings, so `shutdown_grace` is still intact when it is
  // read afterwards.
  Impl(std::unique_ptr<AppState> app_state, std::shared_ptr<EventEmitter> events, ApplicationSettings settings)
      : state(std::move(app_state)),
        pool(settings.threads),
        dispatcher(*state, PageEvents(std::move(events)), pool.executor(), std::move(settings.bodies)),
        grace(settings.shutdown_grace) {}

  // The exit order: commands in flight first, then the profile's own work
  // on the run time, so nothing runs once the state goes away.
  void shutdown() {
    // A second caller returns without repeating the work, and one that arrives while the first is
    // still shutting down waits for it to finish.
    std::call_once(shutdown_once, [this] {
      dispatcher.cancel_in_flight();
      AppState* const profiles[] = {state.get()};
      shut_down_on(pool, profiles, grace);
    });
  }

  // Members are destroyed in reverse order: the dispatcher, then the pool, and the state last. The
  // dispatcher is built on the state, and posted reads hold a raw pointer to it, so the state must
  // stay declared first.
  std::unique_ptr<AppState> state;
  net::ThreadPool pool;
  Dispatcher dispatcher;
  std::chrono::milliseconds grace;
  std::once_flag shutdown_once;
};

std::expected<std::unique_ptr<RunningApplication>, std::string> RunningApplication::create(
    ApplicationOptions options, std::shared_ptr<EventEmitter> events, ApplicationSettings settings) {
  ignore_broken_pipe();
  // The vault and transport settings are copied here, because the whole settings object is moved
  // into Impl below.
  auto state = AppState::create(
      AppStateOptions{.profile = std::move(options.profile),
                      .base_dir = std::move(options.base_dir),
                      .vault = settings.vault,
                      .transports = settings.transports});
  if (!state) {
    return std::unexpected(std::move(state.error()));
  }
  auto impl = std::make_unique<Impl>(std::move(*state), std::move(events), std::move(settings));
  return std::unique_ptr<RunningApplication>(new RunningApplication(std::move(impl)));
}

RunningApplication::RunningApplication(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RunningApplication::~RunningApplication() { impl_->shutdown(); }

bool RunningApplication::dispatch(std::string_view name, CommandPayload payload, Responder& responder) {
  return impl_->dispatcher.dispatch(name, std::move(payload), responder);
}

void RunningApplication::read_attachment(std::string attachment_id, AttachmentResponder responder) {
  // A task dropped unrun at exit answers through the responder's destructor.
  boost::asio::post(impl_->pool.executor(), [state = impl_->state.get(), id = std::move(attachment_id),
                                             responder = std::move(responder)]() mutable {
    // Asked again when the task runs, since the wish may have passed while it was queued; giving
    // up here spares the wait for the vault lock.
    if (!responder.wanted()) {
      responder.answer(std::unexpected(AttachmentRefusal{AttachmentRefusal::Reason::Failed, "attachment read given up"}));
      return;
    }
    responder.answer(read_attachment_content(*state, id));
  });
}

void RunningApplication::shutdown() { impl_->shutdown(); }

AppState& RunningApplication::state() { return *impl_->state; }

boost::asio::any_io_executor RunningApplication::executor() { return impl_->pool.executor(); }

std::expected<std::unique_ptr<Application>, std::string> Application::start(ApplicationOptions options,
                                                                             std::shared_ptr<EventEmitter> events) {
  auto running = RunningApplication::create(std::move(options), std::move(events));
  if (!running) {
    return std::unexpected(std::move(running.error()));
  }
  // Application's destructor is virtual, so dropping this pointer still runs the
  // RunningApplication destructor and with it the shutdown.
  return std::unique_ptr<Application>(std::move(*running));
}

ApplicationOptions options_from_environment() {
  ApplicationOptions options;
  if (const char* profile = std::getenv("QUORVANE_PROFILE"); profile != nullptr && text::is_valid_utf8(profile)) {
    options.profile = std::string(profile);
  }
  options.base_dir = default_base_dir();
  return options;
}

}  // namespace quorvane::app
