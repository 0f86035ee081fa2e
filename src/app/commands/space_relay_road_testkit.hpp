#pragma once
// Workspace programs that talk through one in-app relay, run by the first
// of them on loopback: the set-up every workspace road test shares.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/commands/space_command_testkit.hpp"
#include "app/embedded_relay.hpp"
#include "app/transports.hpp"
#include "net/relay_http_client.hpp"
#include "store/contacts.hpp"

namespace quorvane::app::testing {

// Starts the in-app relay of `host`'s program on 127.0.0.1 and sets
// `relay_url` to its address.
inline void start_road_relay(SpaceProfile& host, std::string& relay_url, relay::RelayServerOptions server = {}) {
  auto started = start_embedded_relay_server(host.state(), host.app().executor(), 0, std::nullopt,
                                             EmbeddedRelaySettings{.bind_host = "127.0.0.1", .server = std::move(server)});
  ASSERT_TRUE(started) << started.error();
  relay_url = started->loopback_url;
}

// `owner` stores `peer` as a contact from its bundle.
inline void introduce(SpaceProfile& owner, SpaceProfile& peer) {
  auto bundle = (*peer.state().vault->lock().value()).build_public_bundle(false);
  ASSERT_TRUE(bundle) << bundle.error();
  auto vault = owner.state().vault->lock();
  ASSERT_TRUE(store::upsert_contact_from_bundle(**vault, *bundle, std::nullopt));
}

// Starts `who`'s roads to `relay_url` and waits until the relay has taken it in.
inline void connect_to_road_relay(SpaceProfile& who, const std::string& relay_url) {
  {
    auto vault = who.state().vault->lock();
    store::SettingsUpdate update;
    update.relay_url = relay_url;
    ASSERT_TRUE((*vault)->update_settings(update));
  }
  run_on(who.app().executor(), sync_transports(who.state(), who.page_events()));
  ASSERT_TRUE(eventually([&] { return who.state().relay_status->lock().value()->state == "connected"; }))
      << who.peer_id();
}

// Starts the relay in the first program of `team` and takes every one of
// them onto it, each knowing every other as a contact.
inline void gather_on_road_relay(const std::vector<SpaceProfile*>& team, std::string& relay_url,
                                 relay::RelayServerOptions server = {}) {
  ASSERT_NO_FATAL_FAILURE(start_road_relay(*team.front(), relay_url, std::move(server)));
  for (SpaceProfile* a : team) {
    for (SpaceProfile* b : team) {
      if (a != b) {
        ASSERT_NO_FATAL_FAILURE(introduce(*a, *b));
      }
    }
  }
  for (SpaceProfile* who : team) {
    ASSERT_NO_FATAL_FAILURE(connect_to_road_relay(*who, relay_url));
  }
}

// A workspace `owner` makes on the road relay, with `admin` invited as an
// admin and each of `members` as a member.
struct TeamSpace {
  std::string space;
  std::string channel;
};
inline TeamSpace create_team_space(SpaceProfile& owner, SpaceProfile& admin,
                                   const std::vector<SpaceProfile*>& members, const std::string& relay_url) {
  const Json created =
      owner.ok("create_space", {{"name", "Team"}, {"transportPolicy", "custom_server"}, {"relayUrl", relay_url}});
  TeamSpace team{created["space_id"], created["channels"][0]["channel_id"]};
  owner.ok("invite_space_member", {{"spaceId", team.space}, {"peerId", admin.peer_id()}, {"role", "admin"}});
  for (SpaceProfile* member : members) {
    owner.ok("invite_space_member", {{"spaceId", team.space}, {"peerId", member->peer_id()}});
  }
  return team;
}

// Hands `envelope` to the relay as `from` and waits for its answer.
inline void send_through_road_relay(const std::string& relay_url, SpaceProfile& from,
                                    crypto::WireEnvelope envelope) {
  auto client = net::RelayHttpClient::with_token(relay_url, std::nullopt);
  ASSERT_TRUE(client) << client.error().to_string();
  auto sent = run_on(from.app().executor(), client->send_envelope(from.identity(), std::move(envelope)));
  ASSERT_TRUE(sent) << sent.error().to_string();
}

// The texts of every post of `channel` as `who` lists them, window by window.
inline std::set<std::string> channel_texts(SpaceProfile& who, const std::string& space,
                                           const std::string& channel) {
  std::set<std::string> texts;
  Json where = {{"spaceId", space}, {"channelId", channel}};
  for (Json window = who.ok("list_space_messages", where); !window.empty();
       window = who.ok("list_space_messages", where)) {
    for (const auto& message : window) {
      texts.insert(message["text"].get<std::string>());
    }
    where["before"] = window[0]["id"];
  }
  return texts;
}

}  // namespace quorvane::app::testing
