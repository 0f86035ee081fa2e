#pragma once
// A profile for command tests: its own data directory and application with
// the commands' network options and the client transports set for loopback
// (the in-app relay and the LAN node on 127.0.0.1, ports chosen by the
// system, a discovery port of its own, no proxies, a closed loopback port
// as the default relay), called through the dispatcher with JSON arguments.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_testkit.hpp"
#include "app/commands/network_options.hpp"
#include "app/peers_testkit.hpp"

namespace quorvane::app::testing {

inline commands::NetworkCommandOptions loopback_network_options() {
  commands::NetworkCommandOptions options;
  options.embedded_relay.bind_host = "127.0.0.1";
  options.setup_relay_port = 0;
  options.default_relay_url = "http://127.0.0.1:1/hosted";
  options.relay_client.use_environment_proxies = false;
  options.lan_client.connect_timeout = std::chrono::milliseconds(1'000);
  options.lan_client.total_timeout = std::chrono::milliseconds(2'000);
  return options;
}

class Profile {
 public:
  explicit Profile(const commands::NetworkCommandOptions& options = loopback_network_options())
      : events_(std::make_shared<RecordingEmitter>()) {
    ApplicationSettings settings;
    settings.bodies = commands::default_command_bodies(options);
    settings.transports.relay_client = options.relay_client;
    settings.transports.lan_node.discovery_port = free_udp_port();
    settings.transports.lan_node.beacon_destinations = {"127.0.0.1"};
    settings.transports.lan_node.http_bind_address = "127.0.0.1:0";
    app_ = start_app(dir_.path(), std::move(settings), events_);
  }

  CommandAnswer run(std::string_view name, std::string payload = "{}") {
    auto outcome = call(*app_, name, std::move(payload));
    EXPECT_TRUE(outcome.dispatched) << name;
    if (outcome.answer && !outcome.answered_on_caller_thread) answered_by_tasks_.emplace_back(name);
    return outcome.answer.value_or(std::unexpected(std::string("no answer")));
  }
  // The commands whose answer came from a task rather than the calling thread.
  const std::vector<std::string>& answered_by_tasks() const { return answered_by_tasks_; }
  Json value(std::string_view name, std::string payload = "{}") { return success_value(name, run(name, std::move(payload))); }
  std::string error(std::string_view name, std::string payload = "{}") {
    return failure_text(name, run(name, std::move(payload)));
  }
  Json value(std::string_view name, const Json& payload) { return value(name, payload.dump()); }
  std::string error(std::string_view name, const Json& payload) { return error(name, payload.dump()); }
  Json value(std::string_view name, const char* payload) { return value(name, std::string(payload)); }
  std::string error(std::string_view name, const char* payload) { return error(name, std::string(payload)); }

  // Creates the identity without passphrase (the relay left as given).
  Json create(std::string_view name, Json extra = Json::object()) {
    extra["displayName"] = name;
    return value("initialize_vault", extra);
  }

  AppState& state() { return app_->state(); }
  std::string peer_id() { return value("get_profile")["peer_id"].get<std::string>(); }
  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    for (const auto& entry : *state().log_history->lock().value()) out.push_back(entry.message);
    return out;
  }
  std::string last_log() {
    auto all = log_messages();
    return all.empty() ? std::string() : all.back();
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_->events()) out.push_back(name);
    return out;
  }

 private:
  TempDir dir_;
  std::shared_ptr<RecordingEmitter> events_;
  std::unique_ptr<RunningApplication> app_;
  std::vector<std::string> answered_by_tasks_;
};

}  // namespace quorvane::app::testing
