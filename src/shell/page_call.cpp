/*
 * Translates between the page's JSON messages and the application's commands. A call is parsed
 * into a private record and moved into a PageCall, whose name and arguments are then dispatched.
 * Results and payloads go into messages as they stand, while event names and error texts are
 * encoded as JSON strings.
 */
#include "shell/page_call.hpp"

#include <tuple>

#include <fmt/format.h>

#include "common/json/codec.hpp"

namespace quorvane::shell {
namespace {

struct CallRecord {
  std::uint64_t id = 0;
  std::string cmd;
  std::string args;
  static constexpr std::string_view json_name = "PageCall";
  static constexpr auto json_fields() {
    // Only id is marked defaulted, since a transport that pairs answers itself has no use for it.
    return std::tuple{json::field("id", &CallRecord::id, json::defaulted), json::field("cmd", &CallRecord::cmd),
                      json::field("args", &CallRecord::args)};
  }
};

// A missing JSON value from the application would make the page's parser fail.
std::string_view value_or_null(std::string_view json_text) { return json_text.empty() ? "null" : json_text; }

}  // namespace

std::expected<PageCall, std::string> read_page_call(std::string_view text) {
  auto record = json::from_text<CallRecord>(text);
  if (!record) return std::unexpected(record.error().to_string());
  return PageCall{record->id, std::move(record->cmd), std::move(record->args)};
}

std::string answer_message(std::uint64_t id, const app::CommandAnswer& answer) {
  // Doubled braces are literal in fmt, so id 7 with an empty result gives {"id":7,"ok":null}.
  if (answer) return fmt::format(R"({{"id":{},"ok":{}}})", id, value_or_null(*answer));
  return fmt::format(R"({{"id":{},"err":{}}})", id, json::dump_compact(json::Json(answer.error())));
}

std::string event_message(std::string_view name, std::string_view payload_json) {
  return fmt::format(R"({{"event":{},"payload":{}}})", json::dump_compact(json::Json(std::string(name))),
                     value_or_null(payload_json));
}

void dispatch_page_call(app::Application& application, std::string_view name, std::string args,
                        app::Responder responder) {
  // The responder is passed without a move, so it is still here to answer an unknown name.
  if (!application.dispatch(name, app::CommandPayload{std::move(args)}, responder)) {
    responder.answer(std::unexpected(fmt::format("Command {} not found", name)));
  }
}

}  // namespace quorvane::shell
