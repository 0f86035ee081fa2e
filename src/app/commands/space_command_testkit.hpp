#pragma once
// A profile for the workspace command tests: a started application with
// an identity, reached through its dispatcher, and the page events it emitted.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app_testkit.hpp"
#include "app/peers_testkit.hpp"
#include "net/lan_node.hpp"

namespace quorvane::app::testing {

class SpaceProfile {
 public:
  // The client transports stay on loopback: LAN beacons go to 127.0.0.1 on
  // `discovery_port` only (a fresh port when none is given). The vault keeps
  // early workspace events within `held_events`.
  SpaceProfile(const std::filesystem::path& base_dir, std::string profile, std::string_view display_name,
               std::optional<std::uint16_t> discovery_port = std::nullopt,
               const store::space::HeldEventLimits& held_events = {})
      : SpaceProfile(base_dir, std::move(profile), display_name, loopback_settings(discovery_port, held_events)) {}
  // The same with settings of its own (start from `loopback_settings`).
  SpaceProfile(const std::filesystem::path& base_dir, std::string profile, std::string_view display_name,
               ApplicationSettings settings)
      : emitter_(std::make_shared<RecordingEmitter>()),
        app_(start_app(base_dir, std::move(settings), emitter_, std::move(profile))) {
    auto vault = app_->state().vault->lock();
    auto summary = (*vault)->initialize_identity(display_name, std::nullopt, std::nullopt);
    EXPECT_TRUE(summary.has_value());
    peer_id_ = summary ? summary->peer_id : std::string();
  }

  RunningApplication& app() { return *app_; }
  AppState& state() { return app_->state(); }
  const std::string& peer_id() const { return peer_id_; }
  crypto::IdentityKeyPair identity() {
    auto vault = state().vault->lock();
    return (**vault).require_unlocked().value()->identity;
  }
  const RecordingEmitter& emitter() const { return *emitter_; }
  PageEvents page_events() const { return PageEvents(emitter_); }

  CommandAnswer run(std::string_view name, const Json& payload = Json::object()) {
    return answer_of(*app_, name, payload.dump());
  }
  Json ok(std::string_view name, const Json& payload = Json::object()) { return success_value(name, run(name, payload)); }
  std::string error(std::string_view name, const Json& payload = Json::object()) {
    return failure_text(name, run(name, payload));
  }
  // The workspace as "list_spaces" shows it; null once it is gone.
  Json space(const std::string& space_id) {
    for (const auto& summary : ok("list_spaces")) {
      if (summary["space_id"] == space_id) return summary;
    }
    return nullptr;
  }

  bool logged(std::string_view message) {
    const auto all = log_messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }

  static ApplicationSettings loopback_settings(std::optional<std::uint16_t> discovery_port,
                                               const store::space::HeldEventLimits& held_events = {}) {
    ApplicationSettings settings;
    settings.vault.held_events = held_events;
    settings.transports.lan_node.discovery_port = discovery_port.value_or(free_udp_port());
    settings.transports.lan_node.beacon_destinations = {"127.0.0.1"};
    settings.transports.lan_node.beacon_period = std::chrono::milliseconds(20);
    settings.transports.lan_node.http_bind_address = "127.0.0.1:0";
    return settings;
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

// Runs `task` on `executor` and waits for it.
template <class T>
T run_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future).get();
}

// A LAN node of the profile on 127.0.0.1, held in its state's `lan_node`,
// beaconing only to 127.0.0.1:`discovery_port`; what it receives waits in `inbox`.
struct ProfileLanNode {
  std::string endpoint;  // "http://127.0.0.1:{port}"
  UnboundedReceiver<crypto::WireEnvelope> inbox;
};

inline ProfileLanNode start_profile_lan_node(SpaceProfile& profile, std::uint16_t discovery_port) {
  net::LanNodeOptions options;
  options.discovery_port = discovery_port;
  options.beacon_destinations = {"127.0.0.1"};
  options.beacon_period = std::chrono::milliseconds(20);
  options.http_bind_address = "127.0.0.1:0";
  net::BundleProvider provider = [vault = profile.state().vault]() -> std::optional<crypto::PreKeyBundle> {
    auto locked = vault->lock();
    if (!locked) return std::nullopt;
    auto bundle = (*locked)->build_public_bundle(false);
    return bundle ? std::optional(std::move(*bundle)) : std::nullopt;
  };
  auto identity = profile.identity();
  auto [tx, rx] = make_unbounded_queue<crypto::WireEnvelope>();
  auto node = net::start_lan_p2p_node(profile.app().executor(), std::move(identity), "lan", std::move(provider),
                                      std::move(tx), std::move(options));
  if (!node) {
    ADD_FAILURE() << "LAN node: " << node.error().to_string();
    std::abort();
  }
  ProfileLanNode out{.endpoint = "http://127.0.0.1:" + std::to_string(node->http_port), .inbox = std::move(rx)};
  profile.state().lan_node.lock().value()->emplace(std::move(*node));
  return out;
}

}  // namespace quorvane::app::testing
