#pragma once
// A profile for the workspace command tests: a started application with
// an identity, reached through its dispatcher, and the page events it emitted.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/app_testkit.hpp"

namespace quorvane::app::testing {

using Json = nlohmann::ordered_json;

class SpaceProfile {
 public:
  SpaceProfile(const std::filesystem::path& base_dir, std::string profile, std::string_view display_name)
      : emitter_(std::make_shared<RecordingEmitter>()),
        app_(start_app(base_dir, {}, emitter_, std::move(profile))) {
    auto vault = app_->state().vault->lock();
    auto summary = (*vault)->initialize_identity(display_name, std::nullopt, std::nullopt);
    EXPECT_TRUE(summary.has_value());
    peer_id_ = summary ? summary->peer_id : std::string();
  }

  RunningApplication& app() { return *app_; }
  AppState& state() { return app_->state(); }
  const std::string& peer_id() const { return peer_id_; }
  const RecordingEmitter& emitter() const { return *emitter_; }
  PageEvents page_events() const { return PageEvents(emitter_); }

  CommandAnswer run(std::string_view name, const Json& payload = Json::object()) {
    auto outcome = call(*app_, name, payload.dump());
    EXPECT_TRUE(outcome.dispatched) << name;
    return outcome.answer.value_or(std::unexpected(std::string("no answer")));
  }
  Json ok(std::string_view name, const Json& payload = Json::object()) {
    auto answer = run(name, payload);
    if (!answer) {
      ADD_FAILURE() << name << ": " << answer.error();
      return nullptr;
    }
    return Json::parse(*answer);
  }
  std::string error(std::string_view name, const Json& payload = Json::object()) {
    auto answer = run(name, payload);
    EXPECT_FALSE(answer.has_value()) << name << " answered " << answer.value_or("");
    return answer ? std::string() : answer.error();
  }

  // The payloads of every event with `name`, in order.
  std::vector<Json> events(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& [event, payload] : emitter_->events()) {
      if (event == name) out.push_back(Json::parse(payload));
    }
    return out;
  }
  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    for (const auto& entry : *state().log_history->lock().value()) out.push_back(entry.message);
    return out;
  }

 private:
  std::shared_ptr<RecordingEmitter> emitter_;
  std::unique_ptr<RunningApplication> app_;
  std::string peer_id_;
};

}  // namespace quorvane::app::testing
