// The JSON bodies relays and LAN peers exchange over HTTP: envelope
// submission, bundle registration, challenge and polling requests, and the
// answers a relay gives. A body is read as the servers read it (any JSON
// first, then the strict reader); each must read or give an error, whatever
// reads must survive a round trip, and the signature checks the servers run
// must answer with a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/bundle_registration.hpp"
#include "net/envelope_request.hpp"
#include "net/polling_bodies.hpp"
#include "net/relay_bodies.hpp"
#include "net/request_checks.hpp"
#include "round_trip.hpp"

namespace {

using quorvane::fuzz::show_refusal;

namespace net = quorvane::net;
using quorvane::fuzz::json_round_trip;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorvane::fuzz::as_text(data, size);
  if (!nlohmann::json::accept(text)) {
    return 0;
  }
  if (auto request = json_round_trip<net::SendEnvelopeRequest>(text)) {
    show_refusal(net::verify_envelope_request(*request));
  }
  if (auto request = json_round_trip<net::RegisterBundleRequest>(text)) {
    show_refusal(net::verify_bundle_registration(request->bundle, "bm9uY2U", request->signature_b64));
  }
  (void)json_round_trip<net::ChallengeRequest>(text);
  (void)json_round_trip<net::PollInboxRequest>(text);
  (void)json_round_trip<net::AckEnvelopesRequest>(text);
  (void)json_round_trip<net::HttpTypingRequest>(text);
  (void)json_round_trip<net::PollInboxResponse>(text);
  (void)json_round_trip<net::ChallengeResponse>(text);
  (void)json_round_trip<net::SendEnvelopeResponse>(text);
  (void)json_round_trip<net::DirectoryPeerEntry>(text);
  (void)json_round_trip<net::RelayHealthResponse>(text);
  return 0;
}
