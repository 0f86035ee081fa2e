#pragma once
// Bundles for the sessions a restore or a moved vault marked to start
// afresh with contacts known only from their X3DH header (they wrote first,
// so no bundle of theirs was ever stored): without one this side cannot
// start the session. The bundle is fetched from the profile's relay or the
// contact's LAN node, and kept only when it carries the identity keys stored
// for the contact; another is refused, logged, and changes nothing. The same
// for senders who are no contact and whose envelopes could not be read: a
// bundle that is theirs makes them a contact, and the page hears of the
// notice that opens their conversation.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_log.hpp"
#include "app/guarded.hpp"
#include "app/page_events.hpp"
#include "net/lan_client.hpp"
#include "net/relay_http_client.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::app {

struct RestartBundles {
  std::shared_ptr<Guarded<store::ChatVault>> vault;
  LogWriter log;
  PageEvents events;
};

// Whether a marked contact or a sender who is no contact waits for a bundle.
bool restart_awaits_bundle(Guarded<store::ChatVault>& vault);

// Each such contact's bundle from the profile's relay, asked over one
// connection; every failure leaves the contact waiting as before.
boost::asio::awaitable<void> fetch_restart_bundles_from_relay(RestartBundles bundles, net::RelayClientConfig config);

// The bundle of `peer_id`, when it is such a contact or sender, from its LAN
// node at `endpoint`.
boost::asio::awaitable<void> fetch_restart_bundle_over_lan(RestartBundles bundles, std::string peer_id,
                                                           std::string endpoint, net::LanClientTiming timing);

}  // namespace quorvane::app
