// Workspace wire events and each signed record on its own: each must read or
// give an error, whatever reads must survive a round trip, and checking a
// record's signature (which rebuilds its signing input from the fields as
// read) must answer with a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "crypto/group/group_ciphertext.hpp"
#include "crypto/group/signature.hpp"
#include "crypto/group/wire_event.hpp"
#include "crypto/identity.hpp"
#include "crypto/test_random.hpp"
#include "round_trip.hpp"

namespace {

using quorvane::fuzz::show_refusal;

namespace group = quorvane::crypto::group;

// The key the seeds are signed with, so that valid seeds reach the end of
// every check.
const quorvane::crypto::PublicKey32& signer_key() {
  static const quorvane::crypto::PublicKey32 key = [] {
    quorvane::crypto::testing::CountingRandom random(7);
    return quorvane::crypto::IdentityKeyPair::generate(random).ik_sign_pub();
  }();
  return key;
}

void check_record(const group::GroupCiphertext& message) {
  auto aad = group::build_message_aad(message.space_id, message.channel_id, message.epoch, message.generation,
                                      message.sender_peer_id, message.thread_root_id);
  if (!aad) {
    show_refusal(aad);
    return;
  }
  auto signature = group::decode_signature(message.signature_b64);
  if (!signature) {
    show_refusal(signature);
    return;
  }
  show_refusal(quorvane::crypto::verify_ed25519(signer_key(), group::message_signed_text(*aad, message.ciphertext),
                                        *signature));
}

void check_record(const group::SpaceWelcomeBundle& welcome) {
  show_refusal(welcome.verify(signer_key()));
  show_refusal(welcome.decode_epoch_secret());
}

template <class R>
void check_record(const R& record) {
  show_refusal(record.verify(signer_key()));
}

template <class R>
void check_alone(std::string_view text) {
  if (auto record = quorvane::fuzz::json_round_trip<R>(text)) {
    check_record(*record);
  }
}

template <class... R>
void check_each_alone(std::string_view text, std::variant<R...>* /*tag*/) {
  (check_alone<R>(text), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quorvane::fuzz::as_text(data, size);
  auto event = quorvane::fuzz::read_round_trip(
      text, [](std::string_view t) { return quorvane::json::from_text<group::SpaceWireEvent>(t); },
      [](const group::SpaceWireEvent& e) { return group::to_compact_json(e); });
  if (event) {
    (void)event->event_type();
    (void)event->signer_peer_id();
    std::visit([](const auto& record) { check_record(record); }, event->value);
  }
  check_each_alone(text, static_cast<group::SpaceWireEvent::Alternatives*>(nullptr));
  return 0;
}
