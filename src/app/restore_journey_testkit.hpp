#pragma once
// Journeys around a restore: Ann and Bob (two programs' cores on the in-app
// relay of a third) talk, one of them backs up and restores the older
// backup, and what each holds of the other is read back from the vaults.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/two_peers_testkit.hpp"
#include "store/message_history.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::app::testing {

class RestoreJourney : public TwoPeers {
 protected:
  using TwoPeers::TwoPeers;

  static constexpr const char* kBackupPassphrase = "backup passphrase";

  template <class... Args>
  static void execute(Peer& peer, std::string_view sql, const Args&... args) {
    auto vault = peer.state().vault->lock();
    ASSERT_TRUE(store::sql::execute((*vault)->connection(), sql, args...));
  }
  static std::string query_text(Peer& peer, std::string_view sql, const std::string& arg) {
    auto vault = peer.state().vault->lock();
    return store::sql::query_optional((*vault)->connection(), sql,
                                      [](store::RowReader& columns) { return columns.text(0); }, arg)
        .value_or(std::nullopt)
        .value_or("<none>");
  }

  // The message's id.
  static std::string send(Peer& from, const Peer& to, const std::string& text) {
    return from.command("send_message", {{"peerId", to.id()}, {"text", text}})["id"];
  }
  // Texts of `holder`'s conversation with `other` in one direction, as stored.
  static std::set<std::string> texts(Peer& holder, const Peer& other, store::MessageDirection direction) {
    std::set<std::string> found;
    auto vault = holder.state().vault->lock();
    for (const auto& message :
         store::list_messages(**vault, other.id(), 2000).value_or(std::vector<store::StoredMessage>{})) {
      if (message.direction == direction && !message.text.empty()) {
        found.insert(message.text);
      }
    }
    return found;
  }
  static bool holds_from(Peer& holder, const Peer& sender, const std::string& text) {
    return texts(holder, sender, store::MessageDirection::Incoming).contains(text);
  }
  // `from` writes, `to` reads it.
  static void talk(Peer& from, Peer& to, const std::string& text) {
    send(from, to, text);
    ASSERT_TRUE(eventually_under_load([&] { return holds_from(to, from, text); })) << text;
  }

  static std::string backup_file(Peer& peer) { return (peer.profile.dir.path() / "older.quorvault").string(); }
  static void back_up(Peer& peer) {
    peer.command("export_encrypted_backup", {{"backupPassphrase", kBackupPassphrase}, {"destPath", backup_file(peer)}});
  }
  static std::future<CommandAnswer> start_restore(Peer& peer) {
    return peer.start_command("restore_encrypted_backup",
                              {{"backupPassphrase", kBackupPassphrase}, {"srcPath", backup_file(peer)}});
  }
  static void restore(Peer& peer) {
    peer.command("restore_encrypted_backup", {{"backupPassphrase", kBackupPassphrase}, {"srcPath", backup_file(peer)}});
  }

  // The conversation's notices that a message could not be read.
  static std::size_t unreadable_notices(Peer& holder) {
    return holder.count_messages("direction = 'incoming' AND transport = 'local'");
  }
  static std::size_t unconfirmed_outgoing(Peer& sender) {
    return sender.count_messages("direction = 'outgoing' AND delivery_state NOT IN ('delivered', 'read')");
  }
};

}  // namespace quorvane::app::testing
