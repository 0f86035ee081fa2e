#pragma once
// Test fixture for the conversation commands: Alice's running application
// on a real vault file (a manual clock, so expiry needs no sleeping) and
// Bob's vault beside it, already Alice's contact, for what Alice's
// envelopes would do at his end. Commands go through the dispatcher with
// JSON arguments.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_testkit.hpp"
#include "app/page_events.hpp"
#include "app/peers_testkit.hpp"
#include "store/contacts.hpp"
#include "store/outgoing_messages.hpp"

namespace quorvane::app::testing {

inline constexpr std::string_view kVaultLocked = "vault is locked; unlock with your passphrase first";

class ConversationTest : public ::testing::Test {
 protected:
  // Runs `operation` on Alice's vault under the application's vault lock.
  template <class Operation>
  auto alice_vault(Operation&& operation) {
    auto vault = app_->state().vault->lock();
    EXPECT_TRUE(vault.has_value());
    return std::forward<Operation>(operation)(**vault);
  }

  void SetUp() override {
    ApplicationSettings settings;
    settings.vault = vault_options();
    auto app = RunningApplication::create(ApplicationOptions{.profile = std::nullopt, .base_dir = dir_.path()},
                                          emitter_, std::move(settings));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    auto alice = alice_vault([](store::ChatVault& vault) {
      return vault.initialize_identity("Alice", std::nullopt, std::nullopt);
    });
    ASSERT_TRUE(alice) << alice.error();
    alice_id_ = alice->peer_id;

    auto bob = store::ChatVault::open(dir_.path() / "bob.db", vault_options());
    ASSERT_TRUE(bob) << bob.error();
    bob_.emplace(std::move(*bob));
    auto bob_profile = bob_->initialize_identity("Bob", std::nullopt, std::nullopt);
    ASSERT_TRUE(bob_profile) << bob_profile.error();
    bob_id_ = bob_profile->peer_id;
    auto bundle = bob_->build_public_bundle(/*include_opk=*/true);
    ASSERT_TRUE(bundle) << bundle.error();
    ASSERT_TRUE(alice_vault([&](store::ChatVault& vault) {
      return store::upsert_contact_from_bundle(vault, *bundle, std::nullopt);
    }));
  }

  store::VaultOptions vault_options() {
    store::VaultOptions options = cheap_vault_options();
    options.clock = &clock_;
    return options;
  }

  CommandAnswer run(std::string_view name, const Json& args = Json::object()) {
    return answer_of(*app_, name, args.dump());
  }
  Json value(std::string_view name, const Json& args = Json::object()) { return success_value(name, run(name, args)); }
  std::string error(std::string_view name, const Json& args = Json::object()) {
    return failure_text(name, run(name, args));
  }

  Json messages_with(std::string_view peer_id) { return value("list_messages", {{"peerId", peer_id}}); }
  // The page events since the last `forget_events`.
  std::vector<std::pair<std::string, std::string>> events() const {
    auto all = emitter_->events();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(events_forgotten_, all.size())));
    return all;
  }
  void forget_events() { events_forgotten_ = emitter_->events().size(); }

  // Bob's conversation's record of the message `sent` once its roads were
  // tried: a send answers before trying them, and none reaches Bob here,
  // so it keeps waiting for a flush to send it.
  Json settled(const Json& sent) {
    Json found;
    const bool done = eventually([&] {
      if (!roads_tried(sent)) return false;
      for (const Json& message : messages_with(bob_id_)) {
        if (message["id"] == sent["id"]) found = message;
      }
      return !found.is_null();
    });
    EXPECT_TRUE(done) << sent["id"];
    return found;
  }
  // The audit records the road that took a message, or that none did.
  bool roads_tried(const Json& sent) {
    return std::ranges::any_of(list_audit_newest_first(*app_->state().envelope_audit),
                               [&](const auto& entry) { return entry.id == sent["id"]; });
  }
  // `send_dm_rich` to Bob or to Note to Self, once settled, the page's events about it forgotten.
  Json send_settled(const Json& args) {
    const Json sent = value("send_dm_rich", args);
    Json after = args.at("peerId") == bob_id_ ? settled(sent) : sent;
    forget_events();
    return after;
  }
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (const auto& entry : *app_->state().log_history->lock().value()) out.push_back(entry.message);
    return out;
  }
  std::vector<std::string> audited_transports() {
    std::vector<std::string> out;
    for (const auto& entry : list_audit_newest_first(*app_->state().envelope_audit)) out.push_back(entry.transport);
    return out;
  }

  // A message written straight into Alice's vault, as if stored earlier.
  void store_message(std::string id, store::MessageDirection direction, std::string text, std::int64_t sent_at_ms) {
    store::StoredMessage message;
    message.id = std::move(id);
    message.peer_id = bob_id_;
    message.direction = direction;
    message.text = std::move(text);
    message.sent_at_ms = sent_at_ms;
    message.transport = "relay";
    auto stored = alice_vault([&](store::ChatVault& vault) { return store::insert_message(vault, message); });
    ASSERT_TRUE(stored) << stored.error();
  }

  ManualClock clock_{1'765'000'000'000};
  TempDir dir_;
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  std::size_t events_forgotten_ = 0;
  std::optional<store::ChatVault> bob_;
  std::unique_ptr<RunningApplication> app_;
  std::string alice_id_;
  std::string bob_id_;
};

}  // namespace quorvane::app::testing
