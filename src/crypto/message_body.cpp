/*
 * Converts message kinds and whole bodies between memory and JSON. On reading, a name is matched
 * against kNames to give an index, and that index picks the variant alternative whose fields are
 * parsed next; on writing, the alternative's index picks the name. The order of kNames and of the
 * MessageKind alternatives must therefore agree. Bodies go through the generic codec, which
 * reaches MessageKindCodec for the kind member.
 */
#include "crypto/message_body.hpp"

#include <utility>

namespace quorvane::crypto {
namespace {

using json::ReadError;
using json::ReadResult;
using json::Source;

template <std::size_t I>
using KindAt = std::variant_alternative_t<I, MessageKind>;

ReadResult<std::size_t> match_kind(const Source& src, std::string_view name) {
  for (std::size_t i = 0; i < MessageKindCodec::kNames.size(); ++i) {
    if (MessageKindCodec::kNames[i] == name) {
      return i;
    }
  }
  // Matching is exact and case-sensitive, so "Reaction" ends here and the error lists the accepted
  // names.
  return std::unexpected(json::at(src, json::unknown_variant(name, json::one_of(MessageKindCodec::kNames))));
}

// The fields of kind `index`, read from the value of its one member.
template <std::size_t I = 1>
ReadResult<MessageKind> read_fields(Source& src, std::size_t index) {
  // Turns the run-time index into a compile-time one by trying alternatives in turn: index 3
  // recurses through I = 1 and 2, then parses Reaction at I = 3. Counting starts at 1 because text
  // has no fields and the caller handles it.
  if constexpr (I < std::variant_size_v<MessageKind>) {
    if (index == I) {
      auto fields = json::Codec<KindAt<I>>::read(src);
      if (!fields) {
        return std::unexpected(fields.error());
      }
      return MessageKind{std::in_place_index<I>, std::move(*fields)};
    }
    return read_fields<I + 1>(src, index);
  } else {
    return std::unexpected(json::at(src, json::custom_error("unknown message kind")));
  }
}

// The one-member object must hold exactly one member.
ReadError not_single_member(const Source& src) {
  return json::at(src, src.origin() == json::Origin::Text
                           ? json::custom_error("expected value")
                           : json::invalid_value(json::unexpected::map(), "map with a single key"));
}

ReadResult<MessageKind> read_object_form(Source& src) {
  if (auto ok = src.begin_object(MessageKindCodec::expected()); !ok) {
    return std::unexpected(ok.error());
  }
  auto key = src.next_key();
  if (!key) {
    return std::unexpected(key.error());
  }
  if (!*key) {
    return std::unexpected(not_single_member(src));
  }
  auto index = match_kind(src, **key);
  if (!index) {
    return std::unexpected(index.error());
  }
  ReadResult<MessageKind> kind = message_kind::Text{};
  // Index 0 is text, whose object form holds a null: {"text":null} passes and {"text":1} fails.
  if (*index == 0) {
    if (auto ok = json::read_unit(src); !ok) {
      return std::unexpected(ok.error());
    }
  } else {
    kind = read_fields(src, *index);
    if (!kind) {
      return std::unexpected(json::at(src, kind.error()));
    }
  }
  // Fields that parsed well are not enough: the object must also end here, and a second key is an
  // error.
  auto end = src.next_key();
  if (!end) {
    return std::unexpected(end.error());
  }
  if (*end) {
    return std::unexpected(not_single_member(src));
  }
  return kind;
}

}  // namespace

std::string_view kind_name(const MessageKind& kind) { return MessageKindCodec::kNames[kind.index()]; }

ReadResult<MessageKind> MessageKindCodec::read(Source& src) {
  auto next = src.peek();
  if (!next) {
    return std::unexpected(next.error());
  }
  if (*next == json::Kind::Object) {
    return read_object_form(src);
  }
  if (*next == json::Kind::String) {
    auto name = src.read_string(expected());
    if (!name) {
      return std::unexpected(name.error());
    }
    auto index = match_kind(src, *name);
    if (!index) {
      return std::unexpected(index.error());
    }
    if (*index != 0) {
      // A bare name stands only for the kind without fields.
      return std::unexpected(json::at(src, json::invalid_type("unit variant", "struct variant")));
    }
    return message_kind::Text{};
  }
  // peek leaves the value unread, so the position is still that of the character before it. For a
  // 7 in column 30, the position says 29 and the error reports 30.
  if (src.origin() == json::Origin::Text) {
    auto position = src.position();
    if (position) {
      ++position->column;
    }
    return std::unexpected(ReadError{"expected value", position});
  }
  // Other sources get an error naming the type found, so the value is taken in whole before it can
  // be described.
  auto found = src.buffer();
  if (!found) {
    return std::unexpected(found.error());
  }
  return std::unexpected(json::invalid_type(found->describe(), "string or map"));
}

void MessageKindCodec::write(json::Writer& out, const MessageKind& kind) {
  std::visit(
      [&](const auto& fields) {
        using K = std::decay_t<decltype(fields)>;
        if constexpr (std::is_same_v<K, message_kind::Text>) {
          out.string(kNames[0]);
        } else if constexpr (std::is_same_v<K, message_kind::DeliveryReceipt>) {
          // `whole` only when it says something: the receipt of any other
          // message is its id alone, as every peer writes it.
          out.begin_object();
          out.key(kind_name(kind));
          out.begin_object();
          out.key("ack_msg_id");
          out.string(fields.ack_msg_id);
          if (fields.whole) {
            out.key("whole");
            out.boolean(true);
          }
          out.end_object();
          out.end_object();
        } else {
          out.begin_object();
          out.key(kind_name(kind));
          json::Codec<K>::write(out, fields);
          out.end_object();
        }
      },
      kind);
}

std::string DecryptedMessageBody::to_json() const { return json::to_compact(*this); }

ReadResult<DecryptedMessageBody> DecryptedMessageBody::from_json(std::string_view text) {
  return json::from_text<DecryptedMessageBody>(text);
}

ReadResult<DecryptedMessageBody> DecryptedMessageBody::from_json(std::span<const std::uint8_t> bytes) {
  // The view only borrows the bytes, so they must stay unchanged until parsing returns.
  return from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace quorvane::crypto
