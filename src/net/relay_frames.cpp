#include "net/relay_frames.hpp"

#include <array>
#include <utility>

#include "net/debug_struct.hpp"

namespace quorvane::net {
namespace {

constexpr std::string_view kTag = "type";

// "type" first, then the members the variant's own codec writes.
template <class Frame>
std::string write_tagged(const Frame& frame) {
  json::Writer out;
  out.begin_object();
  out.key(kTag);
  // The tag is found by position alone, so `tags` and `Variant` must be reordered together; a
  // mismatch would still compile and write the wrong name.
  out.string(Frame::tags[frame.value.index()]);
  // `write_members` adds to the object already opened here, which is why a send frame's members
  // stand beside "type" and not in an object of their own. A variant without members, such as
  // `Ping`, gives just `{"type":"ping"}`.
  std::visit(
      [&](const auto& variant) { json::Codec<std::decay_t<decltype(variant)>>::write_members(out, variant); },
      frame.value);
  out.end_object();
  return out.take();
}

template <class Frame, std::size_t I>
json::ReadResult<Frame> read_alternative(json::Source& members) {
  using Alternative = std::variant_alternative_t<I, typename Frame::Variant>;
  auto value = json::Codec<Alternative>::read(members);
  if (!value) {
    return std::unexpected(value.error());
  }
  // Built by index, not by type, so the frame holds exactly the alternative whose tag was matched.
  return Frame{typename Frame::Variant{std::in_place_index<I>, std::move(*value)}};
}

// One reader per variant, indexed like the tag list.
template <class Frame, std::size_t... I>
constexpr auto alternative_readers(std::index_sequence<I...> /*indices*/) {
  using Reader = json::ReadResult<Frame> (*)(json::Source&);
  // The index is known only at run time but `I` must be a constant, so each alternative gets its
  // own instance, reached through a table.
  return std::array<Reader, sizeof...(I)>{&read_alternative<Frame, I>...};
}

template <class Frame>
json::ReadResult<Frame> read_frame(std::string_view text, std::string_view expected) {
  // Static, so the lambda below can use the table without capturing it.
  static constexpr auto readers =
      alternative_readers<Frame>(std::make_index_sequence<std::variant_size_v<typename Frame::Variant>>{});
  json::TextSource src(text);
  auto frame = json::read_tagged<Frame>(src, kTag, expected, Frame::tags,
                                        [](std::size_t index, json::Source& members) { return readers[index](members); });
  if (!frame) {
    return std::unexpected(json::at(src, frame.error()));
  }
  // Runs only once a frame has been read, so an unknown tag is reported ahead of trailing text.
  // `{"type":"pong"}x` yields a pong first and is then refused here.
  if (auto ok = src.finish(); !ok) {
    return std::unexpected(ok.error());
  }
  return frame;
}

// Rendered apart so the caller can insert it through `rendered` as a nested struct and not as a
// quoted string.
std::string debug_render_envelope(const crypto::WireEnvelope& envelope) {
  return DebugStruct("WireEnvelope")
      .text("id", envelope.id)
      .text("from_peer_id", envelope.from_peer_id)
      .text("to_peer_id", envelope.to_peer_id)
      .signed_integer("sent_at_ms", envelope.sent_at_ms)
      .text("payload_b64", envelope.payload_b64)
      .finish();
}

// One overload per alternative of the server variant; `std::visit` will not compile if a new
// alternative has none.
struct ServerFrameRenderer {
  using F = RelayWsServerFrame;
  std::string operator()(const F::Challenge& f) const {
    return DebugStruct("Challenge").text("nonce_b64", f.nonce_b64).finish();
  }
  std::string operator()(const F::Authenticated& f) const {
    return DebugStruct("Authenticated")
        .text("peer_id", f.peer_id)
        .unsigned_integer("queued_count", f.queued_count)
        .text_list("online_peers", f.online_peers)
        .finish();
  }
  std::string operator()(const F::Envelope& f) const {
    return DebugStruct("Envelope").rendered("envelope", debug_render_envelope(f.envelope)).finish();
  }
  std::string operator()(const F::SendResult& f) const {
    return DebugStruct("SendResult")
        .text("envelope_id", f.envelope_id)
        .boolean("delivered_live", f.delivered_live)
        .boolean("queued_offline", f.queued_offline)
        .finish();
  }
  std::string operator()(const F::Acked& f) const {
    return DebugStruct("Acked").text("envelope_id", f.envelope_id).finish();
  }
  std::string operator()(const F::Presence& f) const {
    return DebugStruct("Presence").text("peer_id", f.peer_id).boolean("online", f.online).finish();
  }
  std::string operator()(const F::Typing& f) const {
    return DebugStruct("Typing").text("from_peer_id", f.from_peer_id).boolean("is_typing", f.is_typing).finish();
  }
  std::string operator()(const F::Error& f) const { return DebugStruct("Error").text("message", f.message).finish(); }
  std::string operator()(const F::Pong& /*f*/) const { return DebugStruct("Pong").finish(); }
};

}  // namespace

std::string write_client_frame(const RelayWsClientFrame& frame) { return write_tagged(frame); }

std::string write_server_frame(const RelayWsServerFrame& frame) { return write_tagged(frame); }

json::ReadResult<RelayWsClientFrame> read_client_frame(std::string_view text) {
  return read_frame<RelayWsClientFrame>(text, "internally tagged enum RelayWsClientFrame");
}

json::ReadResult<RelayWsServerFrame> read_server_frame(std::string_view text) {
  return read_frame<RelayWsServerFrame>(text, "internally tagged enum RelayWsServerFrame");
}

std::string debug_render(const RelayWsServerFrame& frame) { return std::visit(ServerFrameRenderer{}, frame.value); }

std::string debug_render(const json::ReadResult<RelayWsServerFrame>& result) {
  return result ? "Ok(" + debug_render(*result) + ")" : "Err(" + result.error().to_string() + ")";
}

}  // namespace quorvane::net
