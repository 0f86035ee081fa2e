/*
 * Opens one GTK window with a WebKit view, serves the page and its attachments under a custom URI
 * scheme, and carries calls and events between page and application. run_window builds everything,
 * blocks in gtk_main and then tears down in a fixed order. Page messages enter through receive, go
 * on to the command handler or to use_facility, and are answered through a shared PendingReply.
 * Command answers, attachment answers and events pass through on_main_thread, because GTK and
 * WebKit objects are used there. The signal callbacks share one Window, which lives on
 * run_window's stack.
 */
#include "shell/webkit/webkit_window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "shell/link_policy.hpp"
#include "shell/page_call.hpp"
#include "shell/webkit/file_dialogs.hpp"
#include "shell/webkit/page_object_script.hpp"

namespace quorvane::shell {

// The web view events go to; set on the main thread while the window lives.
struct WindowEvents::Target {
  WebKitWebView* view = nullptr;  // read and written on the main thread only
};

namespace {

// Runs `work` once on the GTK main thread; any thread may call this.
void on_main_thread(std::function<void()> work) {
  // The idle source owns this heap copy and deletes it through its destroy notification. The
  // default priority is higher than that of ordinary idle work, so answers do not wait behind
  // redraws.
  auto* task = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source after its first run is what makes the work happen once.
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A reply the page waits for; answered on the main thread.
class PendingReply {
 public:
  // Takes its own references to the reply and the context, because the answer may come long after
  // the signal handler that received them has returned.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  // A copy would drop the same two references a second time.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // The reply travels as a plain string; the page script runs JSON.parse on it and looks for "err"
  // or "ok".
  void send(const app::CommandAnswer& answer) {
    const auto text = answer_message(0, answer);
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// The responder's sink: answers travel to the main thread, whichever thread answers.
app::Responder reply_on_main_thread(std::shared_ptr<PendingReply> reply) {
  return app::Responder([reply = std::move(reply)](app::CommandAnswer answer) mutable {
    // The task holds the shared pointer too, so reply and context live at least until send has
    // run.
    on_main_thread([reply, answer = std::move(answer)] { reply->send(answer); });
  });
}

struct TitleArgs {
  std::string title;
  static constexpr std::string_view json_name = "TitleArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("title", &TitleArgs::title)}; }
};

struct UrlArgs {
  std::string url;
  static constexpr std::string_view json_name = "UrlArgs";
  static constexpr auto json_fields() { return std::tuple{json::field("url", &UrlArgs::url)}; }
};

// A failed launch is reported on standard error only; the caller gets no result to act on.
void open_with_desktop(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::fprintf(stderr, "quorvane: could not open %s: %s\n", url.c_str(), error ? error->message : "unknown error");
    g_clear_error(&error);
  }
}

// State shared by the callbacks of the web view, the content manager and the URI scheme. They
// receive its raw address, so it must neither move nor go away while they can still run. `context`
// is a reference and must outlive the window as well.
struct Window {
  const AppContext& context;
  std::shared_ptr<WindowEvents::Target> events;
  WindowCallHandler calls;
  AttachmentReader attachments;
  WindowHooks hooks;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  // A hook replaces the desktop launch entirely, so a test can record the link instead of opening
  // it.
  void open_outside(const std::string& url) {
    if (hooks.open_external) {
      hooks.open_external(url);
    } else {
      open_with_desktop(url);
    }
  }

  // Serves one request under the page's scheme: an attachment's content
  // (answered later, from the application) or one page file from the table.
  static void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Window*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request whose address is not of the page's origin, or lacks a URI or path, is reduced to
    // an empty path, which serve_file answers as not found.
    const std::string_view ours = uri && path && is_page_origin(uri) ? path : "";
    if (auto id = attachment_id_in_path(ours)) return self->serve_attachment(request, std::move(*id));
    self->serve_file(request, ours);
  }

  // A page file, with the policy as a response header. An empty path finds none.
  void serve_file(WebKitURISchemeRequest* request, std::string_view path) const {
    const Asset* asset = path.empty() ? nullptr : find_asset(context.assets, path);
    // A file missing from the table and one that fails to decompress take the same way out: both
    // finish the request with a NOT_FOUND error, differing only in the message.
    auto bytes = asset ? decompress(*asset) : std::unexpected(std::string("no such page file"));
    if (!bytes) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, bytes.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const std::string policy(context.content_security_policy);
    // "nosniff" holds WebKit to the declared content type, and "no-store" keeps page files out of
    // its cache.
    finish_request(request, 200, asset->content_type, std::move(*bytes),
                   {{"Content-Security-Policy", policy}, {"X-Content-Type-Options", "nosniff"},
                    {"Cache-Control", "no-store"}});
  }

  // The request is kept until the application answers; the answer finishes
  // it on the main thread.
  void serve_attachment(WebKitURISchemeRequest* request, std::string attachment_id) const {
    // The extra reference keeps the request alive after this handler returns; the shared pointer's
    // deleter gives it back.
    auto held = std::shared_ptr<WebKitURISchemeRequest>(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                                        [](WebKitURISchemeRequest* kept) { g_object_unref(kept); });
    attachments(std::move(attachment_id), app::AttachmentResponder([held](app::AttachmentAnswer answer) mutable {
                  // Moving `held` into the task leaves the responder without a reference, so the
                  // request stays with the task that finishes it.
                  on_main_thread([held = std::move(held), answer = std::move(answer)]() mutable {
                    finish_attachment(held.get(), std::move(answer));
                  });
                }));
  }

  // A refusal is a complete HTTP response with its own status and the refusal text as body, not a
  // failed load, so the page can read why it was refused.
  static void finish_attachment(WebKitURISchemeRequest* request, app::AttachmentAnswer answer) {
    if (!answer) {
      const std::string& text = answer.error().text;
      finish_request(request, attachment_refusal_status(answer.error().reason), "text/plain; charset=utf-8",
                     std::vector<std::uint8_t>(text.begin(), text.end()), {});
      return;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : kAttachmentAnswerHeaders) headers.emplace_back(name, value);
    // Attachments are sent under this one constant type; the type named in the answer is not
    // passed on.
    finish_request(request, 200, kAttachmentContentType, std::move(answer->bytes), headers);
  }

  // Answers `request` with `body`, which the response's stream owns until
  // WebKit has read it.
  static void finish_request(WebKitURISchemeRequest* request, unsigned status, std::string_view content_type,
                             std::vector<std::uint8_t> body,
                             const std::vector<std::pair<std::string, std::string>>& extra_headers) {
    // The vector moves to the heap so that the GBytes below can point into it without copying; the
    // free function deletes the vector together with the last reference to those bytes.
    auto* owned = new std::vector<std::uint8_t>(std::move(body));
    const auto size = owned->size();
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), size,
                                               [](gpointer kept) { delete static_cast<std::vector<std::uint8_t>*>(kept); },
                                               owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    for (const auto& [name, value] : extra_headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These calls give up only the local references. The response holds the stream and the stream
    // holds the bytes, so the body stays valid while WebKit reads it.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Reads the message of one handler and hands it to `take` with its reply;
  // a message our page object never sends is answered as malformed.
  template <class Take>
  static gboolean receive(JSCValue* value, WebKitScriptMessageReply* reply, Take take) {
    // Created before the message is looked at, so that a malformed call can be answered too and
    // the page's promise does not stay open.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // Starts out as an error, so a value that is not a string falls through to the malformed
    // answer without a branch of its own.
    std::expected<PageCall, std::string> call = std::unexpected(std::string("malformed call"));
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      call = read_page_call(text ? text : "");
      g_free(text);
    }
    if (!call) {
      pending->send(std::unexpected(std::string("malformed call")));
    } else {
      take(std::move(*call), std::move(pending));
    }
    // TRUE tells WebKit that the reply is taken care of, even when it is sent only later.
    return TRUE;
  }

  static gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<Window*>(data);
    return receive(value, reply, [self](PageCall call, std::shared_ptr<PendingReply> pending) {
      // The application may answer from any thread, so the reply is wrapped to go through the main
      // thread.
      self->calls(call.cmd, std::move(call.args), reply_on_main_thread(std::move(pending)));
    });
  }

  static gboolean on_facility(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
    auto* self = static_cast<Window*>(data);
    return receive(value, reply, [self](PageCall call, std::shared_ptr<PendingReply> pending) {
      // Facilities run on the main thread, where this signal arrives, so they can use the reply
      // directly.
      self->use_facility(call, std::move(pending));
    });
  }

  // Serves title, link and dialog calls. Title and link calls are answered before this returns; a
  // dialog call whose options parse is answered when its dialog closes. Each path must send
  // exactly one answer.
  void use_facility(const PageCall& call, std::shared_ptr<PendingReply> reply) {
    auto facility = facility_named(call.cmd);
    if (!facility) return reply->send(std::unexpected(facility.error()));
    // Copies the shared reply, which keeps it alive while the dialog is open. The dialog's result
    // is already JSON text or an error text and is passed on as it is.
    auto answer_dialog = [reply](std::expected<std::string, std::string> result) { reply->send(result); };
    switch (*facility) {
      case Facility::SetTitle: {
        auto args = json::from_text<TitleArgs>(call.args);
        if (!args) return reply->send(std::unexpected(args.error().to_string()));
        gtk_window_set_title(GTK_WINDOW(window), args->title.c_str());
        // An answer is JSON text, so a call without a result sends the text "null" and not an
        // empty string.
        return reply->send(std::string("null"));
      }
      case Facility::OpenUrl: {
        auto args = json::from_text<UrlArgs>(call.args);
        if (!args) return reply->send(std::unexpected(args.error().to_string()));
        // Checked before the launch, so a link that opens_outside rejects never reaches the
        // desktop and the page gets an error naming it.
        if (!opens_outside(args->url)) {
          return reply->send(std::unexpected(fmt::format("links of this kind are not opened: {}", args->url)));
        }
        open_outside(args->url);
        return reply->send(std::string("null"));
      }
      case Facility::OpenFileDialog:
        return show_open_dialog(GTK_WINDOW(window), call.args, answer_dialog);
      case Facility::SaveFileDialog:
        return show_save_dialog(GTK_WINDOW(window), call.args, answer_dialog);
      case Facility::Invoke:
      case Facility::Listen:
        break;  // reached through their own handler and the page object
    }
    // Reached by facilities that are known by name but not served here; an unknown name was
    // already answered with the error of facility_named.
    reply->send(std::unexpected(fmt::format("the shell does not grant {} to the page", call.cmd)));
  }

  // Only the page's own files load in the window; web, mail and telephone
  // links the user follows go to the desktop, and nothing opens a new window.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Window*>(data);
    // Must come before the cast below, because a response decision is not a navigation decision.
    // FALSE leaves it to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(navigation));
    const std::string url = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_origin(url)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Separates a followed link from a navigation started by script. A clicked link to an outside
    // address goes to the desktop; a script that sets the location to the same address is ignored
    // and opens nothing.
    const bool asked_by_user = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                               webkit_navigation_action_get_navigation_type(navigation) ==
                                   WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (asked_by_user && opens_outside(url)) self->open_outside(url);
    // Reached by every navigation not accepted above, whether or not it was opened outside, so the
    // window stays on its page.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Returning null refuses the new view that a page asks for, for example with window.open.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
};

// Builds the manager with the page scripts and both message handlers. The caller owns the returned
// reference, and `window` must outlive the manager's signals, which carry its address.
WebKitUserContentManager* content_manager(Window& window) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  const std::string page_script(window_page_object_script());
  // Limits both scripts to documents of the page's own origin; WebKit expects the list to end with
  // null.
  const char* const allowed[] = {"quorvane://localhost/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  // Injected at document end, unlike the page object at document start, so a test script finds
  // both the page object and the parsed document.
  if (!window.hooks.test_script.empty()) {
    WebKitUserScript* test = webkit_user_script_new(window.hooks.test_script.c_str(),
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allowed, nullptr);
    webkit_user_content_manager_add_script(manager, test);
    webkit_user_script_unref(test);
  }
  const std::string commands(kCommandHandler);
  const std::string facilities(kFacilityHandler);
  // The null world name registers the handler in the page's own script world, where the injected
  // script looks it up under window.webkit.messageHandlers.
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, commands.c_str(), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, facilities.c_str(), nullptr);
  // The part after "::" must equal the registered handler name, as it selects whose messages reach
  // this callback.
  g_signal_connect(manager, ("script-message-with-reply-received::" + commands).c_str(),
                   G_CALLBACK(Window::on_command), &window);
  g_signal_connect(manager, ("script-message-with-reply-received::" + facilities).c_str(),
                   G_CALLBACK(Window::on_facility), &window);
  return manager;
}

}  // namespace

// The target exists from the start, so events can be emitted before the window is there; their
// tasks wait until the main loop runs.
WindowEvents::WindowEvents() : target_(std::make_shared<Target>()) {}
WindowEvents::~WindowEvents() = default;

void WindowEvents::emit(std::string_view name, std::string payload_json) noexcept {
  try {
    // Shares ownership of the target, so a queued event stays valid even if the WindowEvents
    // object is destroyed first.
    on_main_thread([target = target_, name = std::string(name), payload = std::move(payload_json)] {
      if (!target->view) return;
      GVariantDict arguments;
      g_variant_dict_init(&arguments, nullptr);
      g_variant_dict_insert(&arguments, "name", "s", name.c_str());
      // An empty payload is sent as "null", because the page runs JSON.parse on this text and an
      // empty string would throw.
      g_variant_dict_insert(&arguments, "payload", "s", payload.empty() ? "null" : payload.c_str());
      // Name and payload are passed as named arguments instead of being pasted into the source, so
      // quotes in them need no escaping. The "?." skips the call in a document that lacks the
      // event function.
      const auto body = fmt::format("window.{}?.(name, payload)", kEventFunction);
      webkit_web_view_call_async_javascript_function(target->view, body.c_str(), -1, g_variant_dict_end(&arguments),
                                                     nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  } catch (...) {
    // Emitting never fails its caller.
  }
}

std::expected<void, std::string> run_window(const AppContext& context, std::shared_ptr<WindowEvents> events,
                                            WindowCallHandler calls, AttachmentReader attachments,
                                            WindowHooks hooks, const std::function<void()>& on_exit) {
  // gtk_init would end the process without a display; the check lets the caller report the error.
  // on_exit does not run on this path.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string(
        "no graphical display to open the window on; start it under a display server (for example "
        "`xvfb-run -a quorvane`), or run `quorvane --bridge` and open the printed address in Chromium"));
  }
  Window window{context, events->target(), std::move(calls), std::move(attachments), std::move(hooks)};

  WebKitWebContext* web_context = webkit_web_context_new();
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &Window::serve_request, &window, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Lets WebKit treat the page as a secure context, as it would one loaded over https, although
  // its scheme is a custom one.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* manager = content_manager(window);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, window.hooks.console_to_stdout);

  // The web context and the content manager can be set only while the view is constructed, so they
  // are passed as properties here.
  window.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                             "user-content-manager", manager, "settings", settings, nullptr));
  // The view holds its own references by now, so the local ones can go.
  g_object_unref(settings);
  g_object_unref(manager);
  g_object_unref(web_context);
  const auto& spec = context.window;
  // Scales channels from 0–255 to GDK's 0–1, so 51 becomes 0.2; the view shows this colour until
  // the page paints.
  const GdkRGBA background{spec.background.red / 255.0, spec.background.green / 255.0,
                           spec.background.blue / 255.0, 1.0};
  webkit_web_view_set_background_color(window.view, &background);
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(Window::on_decide_policy), &window);
  g_signal_connect(window.view, "create", G_CALLBACK(Window::on_create), &window);

  window.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title(spec.title);
  const std::string role(spec.label);
  gtk_window_set_title(GTK_WINDOW(window.window), title.c_str());
  gtk_window_set_role(GTK_WINDOW(window.window), role.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window.window), spec.width, spec.height);
  GdkGeometry limits{};
  limits.min_width = spec.min_width;
  limits.min_height = spec.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window.window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(window.view));
  // Closing ends the loop; the window is released only after the exit work.
  g_signal_connect(window.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     gtk_main_quit();
                     // TRUE stops GTK's default handler, which would destroy the window at once.
                     return TRUE;
                   }),
                   nullptr);

  // A stop request from the system ends the loop like closing the window,
  // so the exit work still runs.
  auto quit = +[](gpointer) -> gboolean {
    gtk_main_quit();
    // Keeps the source installed, so a repeated signal is still caught during the loop and
    // g_source_remove below finds a valid source.
    return G_SOURCE_CONTINUE;
  };
  // GLib runs the callback from the main loop and not inside the signal handler, which is why it
  // may call into GTK.
  const guint interrupt_source = g_unix_signal_add(SIGINT, quit, nullptr);
  const guint terminate_source = g_unix_signal_add(SIGTERM, quit, nullptr);

  // Set before the loop starts, so events queued during start-up find a view once their tasks run.
  window.events->view = window.view;
  const auto start = fmt::format("{}{}", kPageOrigin, spec.start_page);
  webkit_web_view_load_uri(window.view, start.c_str());
  gtk_widget_show_all(window.window);
  gtk_main();

  g_source_remove(interrupt_source);
  g_source_remove(terminate_source);
  // Cleared before the exit work and before the view is destroyed, so an event task that runs from
  // here on returns without touching the view.
  window.events->view = nullptr;
  // Runs while the window still exists; destroying the window afterwards also takes down the view
  // inside it.
  on_exit();
  gtk_widget_destroy(window.window);
  return {};
}

}  // namespace quorvane::shell
