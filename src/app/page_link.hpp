#pragma once
// What travels between the page and the application: calls with one answer
// each, and events pushed by name. The shell (a web view or the loopback
// bridge) carries both; the application knows nothing of how.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::app {

// A call's arguments: normally JSON text (one object); a shell may also
// deliver raw bytes, which every argument reader refuses.
using CommandPayload = std::variant<std::string, std::vector<std::uint8_t>>;

// A call's answer: the result as JSON text, or the error text (the shell
// sends it to the page as one JSON string).
using CommandAnswer = std::expected<std::string, std::string>;

// Takes exactly one answer for one call, from any thread. Move-only; a
// responder dropped without an answer answers with an error, so a page's
// promise never waits for ever.
class Responder {
 public:
  using Sink = std::function<void(CommandAnswer)>;

  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() {
    if (sink_) answer(std::unexpected(std::string("command ended without an answer")));
  }

  // Answers the call; a second answer is ignored.
  void answer(CommandAnswer value) {
    if (auto sink = std::exchange(sink_, nullptr)) sink(std::move(value));
  }
  bool answered() const { return !sink_; }

 private:
  Sink sink_;
};

// Pushes a named event ("quorvane://…") with a JSON payload to every page
// the shell shows. Callable from any thread; never fails its caller.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view name, std::string payload_json) noexcept = 0;
};

}  // namespace quorvane::app
