// The relay's bundle directory, envelope submission and the polling
// requests: the operations of RelayHttpClient beyond its set-up.
#include <fmt/format.h>

#include "common/clock.hpp"
#include "net/bundle_registration.hpp"
#include "net/envelope_request.hpp"
#include "net/peer_id.hpp"
#include "net/relay_http_client.hpp"
#include "net/request_signing.hpp"

namespace quorvane::net {

namespace asio = boost::asio;

namespace {

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a
// space becomes "+", every other byte of the UTF-8 text a "%XX" escape.
std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain `char` may be signed; the cast keeps bytes from 0x80 up positive for the comparisons
    // and the two-digit escape. "a b&é" in UTF-8 thus becomes "a+b%26%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       byte == '*' || byte == '-' || byte == '.' || byte == '_';
    if (plain) {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned>(byte));
    }
  }
  return out;
}

}  // namespace

// Registers in two round trips: the relay first issues a challenge for this peer id, then receives
// the bundle with a signature over the challenge's nonce and the signed prekey's id. A failed
// challenge ends the call before any bundle is sent. `identity` is a reference used again after
// the first wait, so the caller must keep it alive until the operation completes.
asio::awaitable<NetResult<void>> RelayHttpClient::register_bundle(
    const crypto::IdentityKeyPair& identity, crypto::PreKeyBundle bundle,
    std::vector<crypto::PublicOneTimePreKey> one_time_prekeys, bool discoverable) const {
  // Requests are built into named values before any co_await: g++ 12 may
  // destroy temporaries of an awaited expression twice.
  const ChallengeRequest challenge_request{identity.peer_id()};
  ClientRequest challenge_post = json_post("/v1/challenge", challenge_request);
  auto answer = co_await http_.send(std::move(challenge_post));
  if (!answer) {
    co_return std::unexpected(answer.error());
  }
  auto challenge = parse_json_response<ChallengeResponse>(*answer);
  if (!challenge) {
    co_return std::unexpected(challenge.error());
  }
  RegisterBundleRequest registration;
  registration.challenge_id = std::move(challenge->challenge_id);
  // Must come before the bundle is moved on the next line, since it still reads `bundle.spk_id`.
  registration.signature_b64 = sign_bundle_registration(identity, challenge->nonce_b64, bundle.spk_id);
  registration.bundle = std::move(bundle);
  registration.opks = std::move(one_time_prekeys);
  registration.discoverable = discoverable;
  ClientRequest registration_post = json_post("/v1/bundles", registration);
  co_return co_await send_expecting_success(std::move(registration_post));
}

// Signs the envelope and submits it once; repeating a failed submission is left to the caller. The
// identity has to be the one named in `from_peer_id`, because `verify_envelope_request` derives
// the sender's id from the keys sent along and refuses a different one.
asio::awaitable<NetResult<SendEnvelopeResponse>> RelayHttpClient::send_envelope(const crypto::IdentityKeyPair& identity,
                                                                                 crypto::WireEnvelope envelope) const {
  const SendEnvelopeRequest signed_request = sign_envelope_request(identity, std::move(envelope));
  ClientRequest post = json_post("/v1/envelopes", signed_request);
  auto answer = co_await http_.send(std::move(post));
  if (!answer) {
    co_return std::unexpected(answer.error());
  }
  co_return parse_json_response<SendEnvelopeResponse>(*answer);
}

// Returns a bundle only after three checks: the id's form before the request, then the bundle's
// own signatures and its owner after it. An id of the wrong form costs no round trip.
asio::awaitable<NetResult<crypto::PreKeyBundle>> RelayHttpClient::fetch_bundle(std::string peer_id) const {
  // The id goes into the path unescaped; only the documented form may.
  if (!is_peer_id_form(peer_id)) {
    co_return std::unexpected(NetError::Http{"invalid peer identifier for a bundle request"});
  }
  ClientRequest get = request(HttpVerb::Get, "/v1/bundles/" + peer_id);
  auto answer = co_await http_.send(std::move(get));
  if (!answer) {
    co_return std::unexpected(answer.error());
  }
  auto bundle = parse_json_response<crypto::PreKeyBundle>(*answer);
  if (!bundle) {
    co_return std::unexpected(bundle.error());
  }
  // A bundle that parses may still be forged or damaged, so its contents are verified before the
  // caller can use its keys.
  if (auto verified = bundle->verify(); !verified) {
    co_return std::unexpected(NetError::Crypto{verified.error()});
  }
  // A valid bundle of someone else must not be taken for the peer asked for.
  if (bundle->peer_id != peer_id) {
    co_return std::unexpected(NetError::Crypto{crypto::CryptoError::PeerIdMismatch{}});
  }
  co_return std::move(*bundle);
}

asio::awaitable<NetResult<std::vector<DirectoryPeerEntry>>> RelayHttpClient::search_directory(std::string query) const {
  // The encoding keeps the search text inside the one parameter: an "&" in it would otherwise
  // start another, and a "#" would cut the rest off.
  ClientRequest get = request(HttpVerb::Get, "/v1/directory?q=" + form_encode(query));
  auto answer = co_await http_.send(std::move(get));
  if (!answer) {
    co_return std::unexpected(answer.error());
  }
  co_return parse_json_response<std::vector<DirectoryPeerEntry>>(*answer);
}

asio::awaitable<NetResult<PollInboxResponse>> RelayHttpClient::poll_inbox(const crypto::IdentityKeyPair& identity) const {
  // The time is read anew for each poll because it's part of what gets signed.
  const PollInboxRequest poll = sign_poll_request(identity, system_clock().now_ms());
  ClientRequest post = json_post("/v1/poll", poll);
  auto answer = co_await http_.send(std::move(post));
  if (!answer) {
    co_return std::unexpected(answer.error());
  }
  co_return parse_json_response<PollInboxResponse>(*answer);
}

// Has three outcomes: an error, an inbox, or a success holding an empty optional when the answer
// was larger than the client reads. The last lets the caller tell an oversized inbox from a failed
// request and ask again with a smaller `limit`. Without a limit the path is the same as in
// `poll_inbox`.
asio::awaitable<NetResult<std::optional<PollInboxResponse>>> RelayHttpClient::poll_inbox_at_most(
    const crypto::IdentityKeyPair& identity, std::optional<std::size_t> limit) const {
  const PollInboxRequest poll = sign_poll_request(identity, system_clock().now_ms());
  // The limit travels in the query only; the signed body is made from the identity and the time.
  const std::string path = limit ? "/v1/poll?limit=" + std::to_string(*limit) : std::string("/v1/poll");
  ClientRequest post = json_post(path, poll);
  auto answer = co_await http_.send(std::move(post));
  if (!answer) {
    co_return std::unexpected(answer.error());
  }
  // Has to precede the parse, which expects a complete answer and would report this case as an
  // error.
  if (answer->body_too_large) {
    co_return std::optional<PollInboxResponse>();
  }
  auto inbox = parse_json_response<PollInboxResponse>(*answer);
  if (!inbox) {
    co_return std::unexpected(std::move(inbox.error()));
  }
  // The optional is spelled out so that the outer result says whether the request worked and the
  // inner one whether there is an inbox.
  co_return std::optional<PollInboxResponse>(std::move(*inbox));
}

asio::awaitable<NetResult<void>> RelayHttpClient::ack_envelopes(const crypto::IdentityKeyPair& identity,
                                                                std::vector<std::string> envelope_ids) const {
  // With nothing to acknowledge the call succeeds at once, without signing or sending a request,
  // so callers needn't test for an empty list.
  if (envelope_ids.empty()) {
    co_return NetResult<void>{};
  }
  const auto timestamp = system_clock().now_ms();
  const AckEnvelopesRequest ack = sign_ack_request(identity, timestamp, std::move(envelope_ids));
  ClientRequest post = json_post("/v1/ack", ack);
  co_return co_await send_expecting_success(std::move(post));
}

// The one-request form of a typing indicator: it needs no open session, so it carries its own time
// and signature.
asio::awaitable<NetResult<void>> RelayHttpClient::send_typing_http(const crypto::IdentityKeyPair& identity,
                                                                   std::string to_peer_id, bool is_typing) const {
  const auto timestamp = system_clock().now_ms();
  const HttpTypingRequest typing = sign_http_typing_request(identity, std::move(to_peer_id), is_typing, timestamp);
  ClientRequest post = json_post("/v1/typing", typing);
  co_return co_await send_expecting_success(std::move(post));
}

}  // namespace quorvane::net
