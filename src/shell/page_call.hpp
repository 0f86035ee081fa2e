#pragma once
// The messages between a shell's page object and the shell. A call carries
// its arguments as JSON text inside a string, so they reach the application
// byte for byte as the page wrote them; answers and events carry JSON values.
//
//   call:   {"id":7,"cmd":"list_contacts","args":"{}"}
//   answer: {"id":7,"ok":<result>}  or  {"id":7,"err":"<error text>"}
//   event:  {"event":"quorvane://message","payload":<payload>}

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/application.hpp"
#include "app/page_link.hpp"

namespace quorvane::shell {

struct PageCall {
  std::uint64_t id = 0;  // chosen by the page; 0 where the transport pairs answers itself
  std::string cmd;
  std::string args;  // JSON text
};

// Reads one call; the error is the reader's description.
std::expected<PageCall, std::string> read_page_call(std::string_view text);

std::string answer_message(std::uint64_t id, const app::CommandAnswer& answer);
std::string event_message(std::string_view name, std::string_view payload_json);

// Hands a call to the application; a name it does not know is answered
// "Command {} not found" with the name as received.
void dispatch_page_call(app::Application& application, std::string_view name, std::string args,
                        app::Responder responder);

}  // namespace quorvane::shell
