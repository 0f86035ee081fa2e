#pragma once
// One real program in a directory of its own, as the app benchmarks drive
// it: a fresh identity, a relay to use, contacts from bundles and commands
// answered as the page would get them.

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/running_application.hpp"
#include "app/transports.hpp"
#include "store/contacts.hpp"
#include "loopback_settings.hpp"
#include "scratch_dir.hpp"

namespace quorvane::bench {

class BenchProgram {
 public:
  BenchProgram(const std::string& name, std::shared_ptr<app::EventEmitter> page)
      : emitter_(std::move(page)), events_(emitter_) {
    app_ = std::move(*app::RunningApplication::create(
        app::ApplicationOptions{.profile = name, .base_dir = dir_.path()}, emitter_, loopback_settings()));
    auto vault = app_->state().vault->lock();
    id_ = (*vault)->initialize_identity(name, std::nullopt, std::nullopt)->peer_id;
  }
  BenchProgram(const BenchProgram&) = delete;
  BenchProgram& operator=(const BenchProgram&) = delete;
  // The program goes before its directory.
  ~BenchProgram() { app_.reset(); }

  const std::string& id() const { return id_; }
  app::AppState& state() { return app_->state(); }
  app::RunningApplication& app() { return *app_; }

  void use_relay(const std::string& url) {
    auto vault = state().vault->lock();
    store::SettingsUpdate update;
    update.relay_url = url;
    (void)(*vault)->update_settings(update);
  }

  void sync() {
    boost::asio::co_spawn(app_->executor(), app::sync_transports(state(), events_), boost::asio::use_future).get();
  }

  void knows(BenchProgram& other) {
    auto bundle = (*other.state().vault->lock())->build_public_bundle(true).value();
    auto vault = state().vault->lock();
    (void)store::upsert_contact_from_bundle(**vault, bundle, std::nullopt);
  }

  // Runs a command as the page would and returns its answer; a refusal ends the bench.
  nlohmann::json ok(std::string_view name, const nlohmann::json& args) {
    auto promise = std::make_shared<std::promise<app::CommandAnswer>>();
    auto answered = promise->get_future();
    app::Responder responder([promise](app::CommandAnswer answer) { promise->set_value(std::move(answer)); });
    if (!app_->dispatch(name, args.dump(), responder)) throw std::runtime_error(std::string(name) + " not dispatched");
    auto answer = answered.get();
    if (!answer) throw std::runtime_error(std::string(name) + ": " + answer.error());
    return nlohmann::json::parse(*answer);
  }

 private:
  ScratchDir dir_;
  std::shared_ptr<app::EventEmitter> emitter_;
  app::PageEvents events_;
  std::unique_ptr<app::RunningApplication> app_;
  std::string id_;
};

}  // namespace quorvane::bench
