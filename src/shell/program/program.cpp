/*
 * Picks a mode from the command line and keeps the order of start-up and shutdown. Both modes
 * create their event emitter first, because the application starts with it, then build the context
 * and run the shell with callbacks that refer to the application. The bridge mode runs page calls
 * on the calling thread while a pool does the I/O. Start failures go to stderr and become the exit
 * status, after shutting down an application that had started.
 */
#include "shell/program/program.hpp"

#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "net/thread_pool.hpp"
#include "shell/bridge/bridge_server.hpp"
#include "shell/call_queue.hpp"
#include "shell/large_stack.hpp"
#include "shell/page_call.hpp"

namespace quorvane::shell {
namespace {

constexpr int kStartFailure = 101;

// Returns the status as well as printing, so callers can report and fail in one expression.
int fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return kStartFailure;
}

// Builds the context on its own thread with a large stack, as start-up requires.
std::expected<AppContext, int> create_context() {
  // Starts as an error and is assigned on the other thread; the capture by reference holds because
  // run_with_stack joins before returning.
  std::expected<AppContext, std::string> context = std::unexpected(std::string("not created"));
  if (!run_with_stack(kContextStackBytes, [&] { context = build_app_context(page_assets()); })) {
    return std::unexpected(fatal("unable to create thread with 8MiB stack"));
  }
  if (!context) return std::unexpected(fatal("failed to create the application context: " + context.error()));
  return *context;
}

// The application reads attachments on its own run time, off the shell's thread.
AttachmentReader attachment_reader(app::Application& app) {
  // Holds a reference, so the application must outlive the reader.
  return [&app](std::string attachment_id, app::AttachmentResponder responder) {
    app.read_attachment(std::move(attachment_id), std::move(responder));
  };
}

struct Started {
  std::unique_ptr<app::Application> application;
  AppContext context;
};

// Start-up up to the shell: the application with the shell's events, then the context.
std::expected<Started, int> start_up(const StartApplication& start, std::shared_ptr<app::EventEmitter> events) {
  auto application = start(std::move(events));
  if (!application) return std::unexpected(fatal("failed to initialize Quorvane engine: " + application.error()));
  auto context = create_context();
  if (!context) {
    (*application)->shutdown();
    // The reason is already printed, so only the status travels on.
    return std::unexpected(context.error());
  }
  return Started{std::move(*application), *context};
}

int run_window_program(const StartApplication& start, WindowHooks hooks) {
  auto events = std::make_shared<WindowEvents>();
  auto started = start_up(start, events);
  if (!started) return started.error();
  auto& app = *started->application;
  const auto& context = started->context;
  auto ran = run_window(
      context, events,
      [&app](std::string_view name, std::string args, app::Responder responder) {
        dispatch_page_call(app, name, std::move(args), std::move(responder));
      },
      attachment_reader(app), std::move(hooks), [&app] { app.shutdown(); });
  if (!ran) {
    app.shutdown();
    return fatal("error while building Quorvane application: " + ran.error());
  }
  return 0;
}

int run_bridge_program(const StartApplication& start) {
  auto pages = std::make_shared<PageConnections>();
  auto started = start_up(start, pages);
  if (!started) return started.error();
  auto& app = *started->application;
  const auto& context = started->context;

  // I/O on two threads; the page's calls run one at a time on this thread.
  net::ThreadPool io(2);
  CallQueue calls;
  boost::asio::signal_set stop_signals(io.context(), SIGINT, SIGTERM);
  // The handler runs on an I/O thread. A signal that comes before calls.run still counts, because
  // the stop flag stays set; cancelling the wait arrives as an error and stops nothing.
  stop_signals.async_wait([&calls](const boost::system::error_code& error, int) {
    if (!error) calls.stop();
  });

  auto server = BridgeServer::start(
      io.executor(), context, pages,
      [&calls, &app](PageCall call, app::Responder responder) {
        // std::function needs a copyable target, which the shared pointer provides whether or not
        // the responder can be copied.
        auto held = std::make_shared<app::Responder>(std::move(responder));
        calls.post([&app, call = std::move(call), held]() mutable {
          dispatch_page_call(app, call.cmd, std::move(call.args), std::move(*held));
        });
      },
      attachment_reader(app));
  int status = 0;
  if (!server) {
    status = fatal("error while building Quorvane application: " + server.error());
  } else {
    std::printf("%s\n", (*server)->url().c_str());
    // A piped stdout is normally buffered and run blocks next, so without the flush a reader would
    // not get the address.
    std::fflush(stdout);
    std::fprintf(stderr, "Quorvane serves its page on 127.0.0.1; open the address above once in Chromium. "
                         "Stop with Ctrl+C.\n");
    // Blocks until a signal stops the queue; calls already queued still run while the server is
    // up.
    calls.run();
    (*server)->stop();
  }
  // Also reached when the server did not start. The application shuts down while the I/O threads
  // still run; they are joined last, before the objects their handlers refer to are destroyed.
  app.shutdown();
  boost::system::error_code ignored;
  stop_signals.cancel(ignored);
  io.stop_and_join();
  return status;
}

void print_usage(std::FILE* out) {
  std::fprintf(out,
               "usage: quorvane [--bridge | --version]\n"
               "  (no option)  open the Quorvane window\n"
               "  --bridge     serve the page on 127.0.0.1 for a browser and print its address\n"
               "  --version    print the product name and version\n");
}

}  // namespace

int run_program(int argc, char** argv, const StartApplication& start, WindowHooks hooks) {
  // Writing to a connection the other side closed must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Skips the program name, so an empty list means no option was given.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return run_window_program(start, std::move(hooks));
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("%s %s\n", std::string(kProductName).c_str(), std::string(kProductVersion).c_str());
    return 0;
  }
  if (args.size() == 1 && args[0] == "--bridge") return run_bridge_program(start);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    print_usage(stdout);
    return 0;
  }
  // Unknown or combined options end here: --bridge --version prints the usage to stderr and
  // returns 2.
  print_usage(stderr);
  return 2;
}

}  // namespace quorvane::shell
