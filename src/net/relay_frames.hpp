#pragma once
// The frames of a live relay WebSocket session ("/v1/ws"): one compact JSON
// object per text message, tagged by its "type" member. The client session
// writes client frames and reads server frames; the in-app relay does the
// reverse. Readers follow the body rules of relay_bodies.hpp; "type" may
// stand anywhere among the members and must name a variant exactly.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "common/json/codec.hpp"
#include "crypto/envelope.hpp"
#include "net/envelope_request.hpp"
#include "net/relay_bodies.hpp"

namespace quorvane::net {

// Client to relay.
struct RelayWsClientFrame {
  // Answers the relay's challenge, signed by `sign_ws_auth` over its nonce.
  struct Auth {
    std::string peer_id;
    std::string ik_sign_pub_b64;
    std::string ik_dh_pub_b64;
    std::string signature_b64;
    std::optional<std::string> server_token;  // left out when absent; null reads as absent

    static constexpr std::string_view json_name = "Auth";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peer_id", &Auth::peer_id),
                        json::field("ik_sign_pub_b64", &Auth::ik_sign_pub_b64),
                        json::field("ik_dh_pub_b64", &Auth::ik_dh_pub_b64),
                        json::field("signature_b64", &Auth::signature_b64),
                        json::field("server_token", &Auth::server_token, json::omit_absent)};
    }
  };
  // One signed envelope; its members stand directly beside "type".
  using Send = SendEnvelopeRequest;
  struct Typing {
    std::string to_peer_id;
    bool is_typing = false;

    static constexpr std::string_view json_name = "Typing";
    static constexpr auto json_fields() {
      return std::tuple{json::field("to_peer_id", &Typing::to_peer_id),
                        json::field("is_typing", &Typing::is_typing)};
    }
  };
  // Confirms receipt of the envelope with this id.
  struct Ack {
    std::string envelope_id;

    static constexpr std::string_view json_name = "Ack";
    static constexpr auto json_fields() { return std::tuple{json::field("envelope_id", &Ack::envelope_id)}; }
  };
  struct Ping {
    static constexpr std::string_view json_name = "Ping";
    static constexpr auto json_fields() { return std::tuple<>{}; }
  };

  using Variant = std::variant<Auth, Send, Typing, Ack, Ping>;
  static constexpr std::array<std::string_view, 5> tags{"auth", "send", "typing", "ack", "ping"};

  Variant value;
};

// Relay to client.
struct RelayWsServerFrame {
  // Opens the session with a fresh nonce.
  struct Challenge {
    std::string nonce_b64;

    static constexpr std::string_view json_name = "Challenge";
    static constexpr auto json_fields() { return std::tuple{json::field("nonce_b64", &Challenge::nonce_b64)}; }
  };
  // Accepts the session.
  struct Authenticated {
    std::string peer_id;
    std::uint64_t queued_count = 0;         // envelopes waiting at the relay
    std::vector<std::string> online_peers;  // missing reads as empty; null is refused

    static constexpr std::string_view json_name = "Authenticated";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peer_id", &Authenticated::peer_id),
                        json::field("queued_count", &Authenticated::queued_count),
                        json::field("online_peers", &Authenticated::online_peers, json::defaulted)};
    }
  };
  struct Envelope {
    crypto::WireEnvelope envelope;

    static constexpr std::string_view json_name = "Envelope";
    static constexpr auto json_fields() { return std::tuple{json::field("envelope", &Envelope::envelope)}; }
  };
  // Answers a `Send`; its members stand directly beside "type".
  using SendResult = SendEnvelopeResponse;
  struct Acked {
    std::string envelope_id;

    static constexpr std::string_view json_name = "Acked";
    static constexpr auto json_fields() { return std::tuple{json::field("envelope_id", &Acked::envelope_id)}; }
  };
  struct Presence {
    std::string peer_id;
    bool online = false;

    static constexpr std::string_view json_name = "Presence";
    static constexpr auto json_fields() {
      return std::tuple{json::field("peer_id", &Presence::peer_id), json::field("online", &Presence::online)};
    }
  };
  // Another peer's typing indicator, passed on by the relay.
  struct Typing {
    std::string from_peer_id;
    bool is_typing = false;

    static constexpr std::string_view json_name = "Typing";
    static constexpr auto json_fields() {
      return std::tuple{json::field("from_peer_id", &Typing::from_peer_id),
                        json::field("is_typing", &Typing::is_typing)};
    }
  };
  // A refusal, with a human-readable text; a refused send names its
  // envelope, so the client can mark that one and go on (left out otherwise;
  // a reader without the key ignores it).
  struct Error {
    std::string message;
    std::optional<std::string> envelope_id;

    static constexpr std::string_view json_name = "Error";
    static constexpr auto json_fields() {
      return std::tuple{json::field("message", &Error::message),
                        json::field("envelope_id", &Error::envelope_id, json::omit_absent)};
    }
  };
  struct Pong {
    static constexpr std::string_view json_name = "Pong";
    static constexpr auto json_fields() { return std::tuple<>{}; }
  };

  using Variant = std::variant<Challenge, Authenticated, Envelope, SendResult, Acked, Presence, Typing, Error, Pong>;
  static constexpr std::array<std::string_view, 9> tags{"challenge", "authenticated", "envelope", "send_result", "acked",
                                                        "presence",  "typing",        "error",    "pong"};

  Variant value;
};

// The JSON text of a frame: "type" first, then the variant's members in order.
// Never fails: text that is not valid UTF-8 is written with U+FFFD in its place.
std::string write_client_frame(const RelayWsClientFrame& frame);
std::string write_server_frame(const RelayWsServerFrame& frame);

// Reads exactly one frame from the text of one message; white space may
// surround it. Any refusal is the JSON reader's error.
json::ReadResult<RelayWsClientFrame> read_client_frame(std::string_view text);
json::ReadResult<RelayWsServerFrame> read_server_frame(std::string_view text);

// The struct-form debug rendering of a server frame, e.g.
// `Challenge { nonce_b64: "abc" }` or `Pong`.
std::string debug_render(const RelayWsServerFrame& frame);

// A reading result as shown in a session's error text: "Ok(" + rendering +
// ")" or "Err(" + the reader's error + ")".
std::string debug_render(const json::ReadResult<RelayWsServerFrame>& result);

}  // namespace quorvane::net
