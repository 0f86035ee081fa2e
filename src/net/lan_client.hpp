#pragma once
// The clients that talk to another instance's LAN node at a known endpoint:
// fetch its verified bundle, or deliver one signed envelope. Each call builds
// its own HTTP client (no proxy, no connection reuse) and never retries;
// falling back to a relay is the caller's decision.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "crypto/bundle.hpp"
#include "crypto/envelope.hpp"
#include "crypto/identity.hpp"
#include "net/net_error.hpp"

namespace quorvane::net {

struct LanClientTiming {
  std::chrono::milliseconds connect_timeout{3'000};
  std::chrono::milliseconds total_timeout{6'000};  // connect, request, answer and its body
};

// The endpoint with white space around it and every trailing "/" removed;
// the routes are appended to this.
std::string normalize_lan_endpoint(std::string_view endpoint);

// Whether two endpoint texts name the same server: scheme and host compared
// without case, the port with http's 80 when absent; texts that are not
// URLs are compared after `normalize_lan_endpoint`.
bool same_lan_endpoint(std::string_view a, std::string_view b);

// GET "{endpoint}/lan/bundle". Transport failures, time-outs and a body that
// is not a bundle are `NetError::Http`; a status outside 200..299 is
// `RelayRejected` with the status and body; a bundle that fails
// `PreKeyBundle::verify` is `NetError::Crypto`. Whose bundle it is is not checked.
boost::asio::awaitable<NetResult<crypto::PreKeyBundle>> fetch_lan_peer_bundle(std::string endpoint,
                                                                               LanClientTiming timing = {});

// POST "{endpoint}/lan/envelope" with the envelope signed by `identity`. Any
// status within 200..299 is success (the body is not read); others are
// `RelayRejected`; transport failures and time-outs are `NetError::Http`.
boost::asio::awaitable<NetResult<void>> send_direct_lan_envelope(std::string endpoint,
                                                                  const crypto::IdentityKeyPair& identity,
                                                                  crypto::WireEnvelope envelope,
                                                                  LanClientTiming timing = {});

}  // namespace quorvane::net
