/*
 * Clears the values of a nlohmann tree in place, and turns such a tree into compact text that is
 * held in a SecretChars buffer. Serialising comes first and wiping second, so the caller gets the
 * text back along with a tree whose strings are empty and whose numbers are zero.
 */
#include "common/json/secret_json.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace quorvane::json {

void wipe(Json& tree) noexcept {
  using Type = Json::value_t;
  switch (tree.type()) {
    case Type::object:
      for (auto it = tree.begin(); it != tree.end(); ++it) {
        wipe(it.value());
      }
      break;
    case Type::array:
      for (Json& item : tree) {
        wipe(item);
      }
      break;
    case Type::string: {
      auto& text = tree.get_ref<Json::string_t&>();
      secure_wipe(text.data(), text.capacity());  // the whole buffer, short texts held inline too
      text.clear();
      break;
    }
    case Type::number_integer:
      tree.get_ref<Json::number_integer_t&>() = 0;
      break;
    case Type::number_unsigned:
      tree.get_ref<Json::number_unsigned_t&>() = 0;
      break;
    case Type::number_float:
      tree.get_ref<Json::number_float_t&>() = 0.0;
      break;
    case Type::binary: {
      auto& bytes = tree.get_binary();
      secure_wipe(bytes.data(), bytes.capacity());
      break;
    }
    default:
      break;
  }
}

SecretChars take_compact_secret(Json& tree) {
  SecretChars text;
  {
    // Writing straight into the secret buffer avoids the ordinary string that dump() would return.
    // The replace handler substitutes invalid UTF-8 instead of throwing, which would skip the wipe
    // below.
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(text), ' ',
                                              Json::error_handler_t::replace);
    writer.dump(tree, false, false, 0);
  }
  wipe(tree);
  return text;
}

}  // namespace quorvane::json
