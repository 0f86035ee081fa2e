#pragma once
// The contract between a live relay connection and its owner: the connection
// reports `RelayConnectionEvent`s on a queue the owner reads, and takes
// `RelayWsOutbound` items from a queue the owner fills. WebSocket and polling
// sessions keep the same contract, so the owner never knows which one runs.

#include <string>
#include <variant>
#include <vector>

#include "crypto/envelope.hpp"

namespace quorvane::net {

struct RelayConnectionEvent {
  // The relay accepted a session.
  struct Connected {
    std::string service;                    // `service` of the relay's health answer
    std::string transport;                  // "websocket" or "http-sync"
    std::vector<std::string> online_peers;  // as the relay listed them, repetitions kept
  };
  // A connection attempt or a running session failed.
  struct Disconnected {
    std::string error;  // the failure's display text
  };
  // An envelope exactly as the relay delivered it. The relay keeps it until
  // the owner answers with `Acknowledge` (kept, or can never be kept); after
  // `Release`, or without an answer, the relay delivers it again.
  struct IncomingEnvelope {
    crypto::WireEnvelope envelope;
  };
  struct PeerPresence {
    std::string peer_id;
    bool online = false;
  };
  // That peer started or stopped typing to the local user.
  struct PeerTyping {
    std::string peer_id;
    bool is_typing = false;
  };

  // A live envelope the relay did not take: it refused it (a queue limit,
  // its database) or it never reached the relay (the session ended before
  // the relay answered, or it was too large to send). The owner still has
  // it to send again; only a refusal says the recipient's queue has no room.
  enum class NotTaken { Refused, NotReached };
  struct EnvelopeNotQueued {
    std::string envelope_id;
    std::string to_peer_id;
    NotTaken why = NotTaken::Refused;
  };

  // The relay took a live envelope: it handed it to the recipient's session
  // or queued it for the recipient. Only this makes the envelope sent.
  struct EnvelopeQueued {
    std::string envelope_id;
    std::string to_peer_id;
  };

  using Variant = std::variant<Connected, Disconnected, IncomingEnvelope, PeerPresence, PeerTyping, EnvelopeNotQueued,
                               EnvelopeQueued>;
  Variant value;
};

struct RelayWsOutbound {
  // To deliver through the relay; the session signs it for the relay.
  struct LiveEnvelope {
    crypto::WireEnvelope envelope;
  };
  struct Typing {
    std::string to_peer_id;
    bool is_typing = false;
  };

  // The owner kept the reported envelope, or can never keep it (a duplicate,
  // content that does not open): the relay may forget it.
  struct Acknowledge {
    std::string envelope_id;
  };
  // The owner could not keep the reported envelope for now (the vault is
  // locked or busy, the disk full): the relay is to deliver it again.
  struct Release {
    std::string envelope_id;
  };

  using Variant = std::variant<LiveEnvelope, Typing, Acknowledge, Release>;
  Variant value;
};

}  // namespace quorvane::net
