#pragma once
// Helpers for the application's tests: a private temporary directory, an
// emitter that keeps what it was given, a started application on a fresh
// data directory, a call that waits for its one answer, and that answer
// read as the success or the failure a test expects.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/running_application.hpp"
#include "relay/test_fixtures.hpp"

namespace quorvane::app::testing {

using relay::testing::TempDir;
using Json = nlohmann::ordered_json;

class RecordingEmitter final : public EventEmitter {
 public:
  void emit(std::string_view name, std::string payload_json) noexcept override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), std::move(payload_json));
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

inline store::VaultOptions cheap_vault_options() {
  store::VaultOptions options;
  options.kdf_cost = store::VaultKdfCost{.mem_kib = 8, .iterations = 1, .parallelism = 1};
  return options;
}

inline std::unique_ptr<RunningApplication> start_app(const std::filesystem::path& base_dir,
                                                     ApplicationSettings settings = {},
                                                     std::shared_ptr<EventEmitter> emitter = nullptr,
                                                     std::optional<std::string> profile = std::nullopt) {
  settings.vault.kdf_cost = cheap_vault_options().kdf_cost;
  auto app = RunningApplication::create(ApplicationOptions{.profile = std::move(profile), .base_dir = base_dir},
                                        emitter ? emitter : std::make_shared<RecordingEmitter>(),
                                        std::move(settings));
  if (!app) {
    ADD_FAILURE() << "start failed: " << app.error();
    std::abort();
  }
  return std::move(*app);
}

// One call, waiting (boundedly) for its answer; `dispatched` is what the
// dispatcher returned.
struct CallOutcome {
  bool dispatched = false;
  std::optional<CommandAnswer> answer;
  bool answered_on_caller_thread = false;
};

// How long a call waits for its answer unless it says otherwise; a call
// whose work grows with its input (a large vault) names a bound to fit it.
inline constexpr std::chrono::milliseconds kAnswerBound = std::chrono::seconds(10);

inline CallOutcome call(Application& app, std::string_view name, CommandPayload payload,
                        std::chrono::milliseconds bound = kAnswerBound) {
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto future = promise->get_future();
  auto answering_thread = std::make_shared<std::thread::id>();
  Responder responder([promise, answering_thread](CommandAnswer answer) {
    *answering_thread = std::this_thread::get_id();
    promise->set_value(std::move(answer));
  });
  CallOutcome outcome;
  outcome.dispatched = app.dispatch(name, std::move(payload), responder);
  if (!outcome.dispatched) {
    EXPECT_FALSE(responder.answered()) << name;
    return outcome;  // the responder answers "ended without an answer" as it goes
  }
  if (future.wait_for(bound) == std::future_status::ready) {
    outcome.answer = future.get();
    outcome.answered_on_caller_thread = *answering_thread == std::this_thread::get_id();
  }
  return outcome;
}

// A dispatched call's answer; "no answer" when none came.
inline CommandAnswer answer_of(Application& app, std::string_view name, CommandPayload payload,
                               std::chrono::milliseconds bound = kAnswerBound) {
  auto outcome = call(app, name, std::move(payload), bound);
  EXPECT_TRUE(outcome.dispatched) << name;
  return outcome.answer.value_or(std::unexpected(std::string("no answer")));
}

// A success answer as JSON; a failure fails the test and reads as null.
inline Json success_value(std::string_view name, const CommandAnswer& answer) {
  if (!answer) {
    ADD_FAILURE() << name << ": " << answer.error();
    return nullptr;
  }
  return Json::parse(*answer);
}

// A failure answer's text; a success fails the test and reads as empty.
inline std::string failure_text(std::string_view name, const CommandAnswer& answer) {
  EXPECT_FALSE(answer.has_value()) << name << " answered " << answer.value_or("");
  return answer ? std::string() : answer.error();
}

}  // namespace quorvane::app::testing
