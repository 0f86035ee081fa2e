#pragma once
// For tests: one profile's whole program on a data directory of its own,
// which stops as an exit stops it (its run time and everything it held in
// memory go) and starts again on the same vault. Its transports bind
// loopback only, and each start's page keeps the events it is sent.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app_testkit.hpp"
#include "app/peers_testkit.hpp"
#include "app/transports.hpp"
#include "store/contacts.hpp"

namespace quorvane::app::testing {

// The time of day, moved on by hand: a weekend passes in a moment.
class ShiftedClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return system_clock().now_ms() + shift_ms_.load(); }
  void pass(std::chrono::milliseconds time) { shift_ms_ += time.count(); }

 private:
  std::atomic<std::int64_t> shift_ms_{0};
};

class RestartingProgram {
 public:
  // Not started yet; `transports()` tunes every start's transports.
  RestartingProgram(std::string name, std::uint16_t discovery_port) : name_(std::move(name)) {
    TransportSettings& transports = settings_.transports;
    transports.relay_client.timing.request_timeout = std::chrono::seconds(3);
    transports.relay_client.timing.challenge_timeout = std::chrono::seconds(3);
    transports.relay_client.timing.ping_interval = std::chrono::seconds(1);
    transports.relay_client.timing.ws_close_timeout = std::chrono::milliseconds(200);
    transports.relay_client.timing.backoff_unit = std::chrono::milliseconds(20);
    transports.relay_client.use_environment_proxies = false;
    transports.lan_node.discovery_port = discovery_port;
    transports.lan_node.beacon_destinations = {"127.0.0.1"};
    transports.lan_node.http_bind_address = "127.0.0.1:0";
  }
  RestartingProgram(const RestartingProgram&) = delete;
  RestartingProgram& operator=(const RestartingProgram&) = delete;
  ~RestartingProgram() { stop(); }

  TransportSettings& transports() { return settings_.transports; }
  // The clock every later start's vault reads; it must outlive the program.
  void use_clock(const Clock& clock) { settings_.vault.clock = &clock; }

  // The first start: a fresh vault with an identity, no passphrase, and
  // no transports until `use_relay`.
  void start_fresh() {
    launch();
    auto vault = state().vault->lock();
    auto summary = (*vault)->initialize_identity(name_, std::nullopt, std::nullopt);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    peer_id_ = summary->peer_id;
  }
  // Every later start: the vault opens with `passphrase` (none: the
  // device key) and the transports start as the unlock starts them.
  void start_again(std::optional<std::string> passphrase = std::nullopt) {
    launch();
    ok("unlock_vault", {{"passphrase", passphrase ? Json(*passphrase) : Json(nullptr)}});
  }
  // The program exits: commands in flight, its tasks and its run time end.
  void stop() {
    if (app_) app_->shutdown();
    app_.reset();
  }
  bool running() const { return app_ != nullptr; }

  // The relay the program uses from now on, its only road.
  void use_relay(const std::string& url) {
    store::SettingsUpdate update;
    update.transport_mode = store::TransportMode::ServerOnly;
    update.relay_url = url;
    update.relay_token = store::ClearRelayToken{};
    {
      auto vault = state().vault->lock();
      auto updated = (*vault)->update_settings(update);
      ASSERT_TRUE(updated.has_value()) << updated.error();
    }
    auto synced = boost::asio::co_spawn(app_->executor(), sync_transports(state(), *events_),
                                        boost::asio::use_future);
    ASSERT_EQ(synced.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  // Stores `other` as a contact from its public bundle.
  void add_contact(RestartingProgram& other) {
    auto bundle = [&] {
      auto vault = other.state().vault->lock();
      return (*vault)->build_public_bundle(true);
    }();
    ASSERT_TRUE(bundle.has_value()) << bundle.error();
    auto vault = state().vault->lock();
    auto added = store::upsert_contact_from_bundle(**vault, *bundle, std::nullopt);
    ASSERT_TRUE(added.has_value()) << added.error();
  }

  RunningApplication& app() { return *app_; }
  AppState& state() { return app_->state(); }
  const std::string& id() const { return peer_id_; }
  bool relay_connected() { return app_ && state().is_relay_ws_connected(); }
  const RecordingEmitter& page() const { return *page_; }

  // A command as the page calls it; its answer's value.
  Json ok(std::string_view name, const Json& args = Json::object()) {
    return success_value(name, answer_of(*app_, name, args.dump(), std::chrono::seconds(30)));
  }

 private:
  void launch() {
    ASSERT_FALSE(app_) << name_ << " runs already";
    page_ = std::make_shared<RecordingEmitter>();
    events_.emplace(page_);
    app_ = start_app(dir_.path(), settings_, page_, name_);
  }

  std::string name_;
  TempDir dir_;
  ApplicationSettings settings_;
  std::shared_ptr<RecordingEmitter> page_;
  // Outlives every transport run it is handed to, which keeps a reference.
  std::optional<PageEvents> events_;
  std::unique_ptr<RunningApplication> app_;
  std::string peer_id_;
};

}  // namespace quorvane::app::testing
