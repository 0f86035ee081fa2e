/*
 * Converts nlohmann JSON trees into Content trees, and reads a Content tree back through the
 * Source interface. Two stacks drive the reading: pending_ holds pointers to values handed out but
 * not yet read, and frames_ holds the open containers with the index of their next child.
 * Beginning a container pops its pointer and opens a frame; asking for the next key or element
 * advances that frame and pushes the child, which the caller must read or skip before asking
 * again. The pointers lead into the caller's tree, so that tree must stay alive and unchanged
 * meanwhile.
 */
#include "common/json/content_source.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/secret.hpp"

namespace quorvane::json {

std::string describe_number(const Number& number) {
  return std::visit(
      [](auto v) -> std::string {
        using V = decltype(v);
        if constexpr (std::is_same_v<V, std::uint64_t>) {
          return unexpected::unsigned_integer(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return unexpected::signed_integer(v);
        } else {
          return unexpected::floating(v);
        }
      },
      number);
}


std::string Content::describe() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return unexpected::null_value();
        } else if constexpr (std::is_same_v<V, bool>) {
          return unexpected::boolean(v);
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          return unexpected::unsigned_integer(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return unexpected::signed_integer(v);
        } else if constexpr (std::is_same_v<V, double>) {
          return unexpected::floating(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return unexpected::string(v);
        } else if constexpr (std::is_same_v<V, ContentArray>) {
          // Containers are named by kind alone, so their contents do not end up in a message.
          return unexpected::sequence();
        } else {
          return unexpected::map();
        }
      },
      value);
}

namespace {

// Recurses once per nesting level. Members keep the iteration order of the given type:
// {"b":1,"a":2} gives a, b from the key-sorted json and b, a from ordered_json.
template <class Json>
Content convert(const Json& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      return Content{};
    case nlohmann::detail::value_t::boolean:
      return Content{value.template get<bool>()};
    case nlohmann::detail::value_t::number_unsigned:
      return Content{value.template get<std::uint64_t>()};
    case nlohmann::detail::value_t::number_integer: {
      const auto v = value.template get<std::int64_t>();
      // Non-negative integers are stored unsigned whichever way the library held them: a signed 5
      // becomes unsigned 5, while -5 stays signed. This matches what the text reader produces for
      // the same literals.
      if (v >= 0) {
        return Content{static_cast<std::uint64_t>(v)};
      }
      return Content{v};
    }
    case nlohmann::detail::value_t::number_float:
      return Content{value.template get<double>()};
    case nlohmann::detail::value_t::string:
      return Content{value.template get<std::string>()};
    case nlohmann::detail::value_t::array: {
      ContentArray items;
      items.reserve(value.size());
      for (const auto& item : value) {
        items.push_back(convert(item));
      }
      return Content{std::move(items)};
    }
    case nlohmann::detail::value_t::object: {
      ContentObject members;
      for (auto it = value.begin(); it != value.end(); ++it) {
        members.emplace_back(it.key(), convert(it.value()));
      }
      return Content{std::move(members)};
    }
    // Binary data leaves the switch here and comes out as null.
    case nlohmann::detail::value_t::binary:
      break;
  }
  return Content{};
}

}  // namespace

Content content_from(const nlohmann::json& value) { return convert(value); }
Content content_from(const nlohmann::ordered_json& value) { return convert(value); }

const Content* ContentSource::next_value() const { return pending_.empty() ? nullptr : pending_.back(); }

// Pops before the caller has checked the kind, so a mismatch in a read or begin method still
// consumes the value. The returned pointer stays good after the pop because the tree owns the
// value, not the stack.
ReadResult<const Content*> ContentSource::take_value() {
  const Content* value = next_value();
  if (value == nullptr) {
    return std::unexpected(custom_error("EOF while parsing a value"));
  }
  pending_.pop_back();
  return value;
}

ReadResult<Kind> ContentSource::peek() {
  const Content* value = next_value();
  if (value == nullptr) {
    return std::unexpected(custom_error("EOF while parsing a value"));
  }
  // The cases are positions in the Content variant, so reordering its alternatives means changing
  // this switch too. The three number forms share one kind.
  switch (value->value.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    case 2:
    case 3:
    case 4: return Kind::Number;
    case 5: return Kind::String;
    case 6: return Kind::Array;
    default: return Kind::Object;
  }
}

ReadResult<std::string> ContentSource::read_string(std::string_view expected) {
  auto value = take_value();
  if (!value) return std::unexpected(value.error());
  if (const auto* s = std::get_if<std::string>(&(*value)->value)) {
    return *s;
  }
  return std::unexpected(invalid_type((*value)->describe(), expected));
}

ReadResult<bool> ContentSource::read_bool(std::string_view expected) {
  auto value = take_value();
  if (!value) return std::unexpected(value.error());
  if (const auto* b = std::get_if<bool>(&(*value)->value)) {
    return *b;
  }
  return std::unexpected(invalid_type((*value)->describe(), expected));
}

ReadResult<Number> ContentSource::read_number(std::string_view expected) {
  auto value = take_value();
  if (!value) return std::unexpected(value.error());
  const auto& v = (*value)->value;
  // The stored alternative is passed on without conversion, so the caller does its own range
  // checks.
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return Number{*u};
  if (const auto* i = std::get_if<std::int64_t>(&v)) return Number{*i};
  if (const auto* d = std::get_if<double>(&v)) return Number{*d};
  return std::unexpected(invalid_type((*value)->describe(), expected));
}

ReadResult<bool> ContentSource::take_null() {
  const Content* value = next_value();
  if (value == nullptr) {
    return std::unexpected(custom_error("EOF while parsing a value"));
  }
  // A value that is not null stays pending, so the caller can go on to read it as something else.
  if (!value->is_null()) {
    return false;
  }
  pending_.pop_back();
  return true;
}

ReadResult<void> ContentSource::begin_object(std::string_view expected) {
  auto value = take_value();
  if (!value) return std::unexpected(value.error());
  if (!std::holds_alternative<ContentObject>((*value)->value)) {
    return std::unexpected(invalid_type((*value)->describe(), expected));
  }
  // The new frame starts at child 0 and points at the container, which has already left pending_.
  frames_.push_back(Frame{*value});
  return {};
}

// Needs a frame opened by begin_object. When the members run out it closes that frame itself, so
// objects have no separate end call. Repeated keys are handed out one by one, in stored order.
ReadResult<std::optional<std::string>> ContentSource::next_key() {
  Frame& frame = frames_.back();
  const auto& members = std::get<ContentObject>(frame.container->value);
  if (frame.next >= members.size()) {
    frames_.pop_back();
    return std::optional<std::string>{};
  }
  const auto& member = members[frame.next++];
  // A value left unread here would stay under the next one and surface later in the wrong place.
  pending_.push_back(&member.second);
  return std::optional<std::string>{member.first};
}

ReadResult<void> ContentSource::begin_array(std::string_view expected) {
  auto value = take_value();
  if (!value) return std::unexpected(value.error());
  if (!std::holds_alternative<ContentArray>((*value)->value)) {
    return std::unexpected(invalid_type((*value)->describe(), expected));
  }
  frames_.push_back(Frame{*value});
  return {};
}

// Call it once per element, since a true answer already moves the frame on. A false answer leaves
// the frame open for end_array to close.
ReadResult<bool> ContentSource::has_next() {
  Frame& frame = frames_.back();
  const auto& items = std::get<ContentArray>(frame.container->value);
  if (frame.next >= items.size()) {
    return false;
  }
  pending_.push_back(&items[frame.next++]);
  return true;
}

ReadResult<void> ContentSource::end_array(std::size_t elements_read) {
  // Copied, because the pop on the next line destroys the original.
  const Frame frame = frames_.back();
  frames_.pop_back();
  const auto& items = std::get<ContentArray>(frame.container->value);
  const std::size_t remaining = items.size() - frame.next;
  if (remaining == 0) {
    return {};
  }
  // With 5 elements of which 3 were read, a parsed value reports length 5, "fewer elements in
  // array"; a buffered one reports 3 + 2 = 5, "3 elements in sequence".
  if (origin_ == Origin::Value) {
    return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
  }
  return std::unexpected(invalid_length(
      elements_read + remaining,
      fmt::format("{} element{} in sequence", elements_read, elements_read == 1 ? "" : "s")));
}

ReadResult<void> ContentSource::skip() {
  // Dropping one pointer skips a whole subtree, as children are pushed only once their container
  // is begun.
  auto value = take_value();
  if (!value) return std::unexpected(value.error());
  return {};
}

ReadResult<Content> ContentSource::buffer() {
  auto value = take_value();
  if (!value) return std::unexpected(value.error());
  // Copies the subtree, so the result no longer depends on the root.
  return **value;
}

// Clears values in place and recurses through containers, which keep their size. Member names,
// nulls and booleans stay as they are.
void wipe(Content& content) noexcept {
  if (auto* text = std::get_if<std::string>(&content.value)) {
    // The capacity is wiped rather than the size, to reach bytes that a longer earlier text left
    // behind the current end.
    secure_wipe(text->data(), text->capacity());
    text->clear();
  } else if (auto* items = std::get_if<ContentArray>(&content.value)) {
    for (Content& item : *items) {
      wipe(item);
    }
  } else if (auto* members = std::get_if<ContentObject>(&content.value)) {
    for (auto& member : *members) {
      wipe(member.second);
    }
  } else if (!std::holds_alternative<std::monostate>(content.value) && !std::holds_alternative<bool>(content.value)) {
    // Numbers of all three forms end as an unsigned zero, so a wiped -5 or 1.5 also changes its
    // alternative.
    content.value = std::uint64_t{0};
  }
}

}  // namespace quorvane::json
