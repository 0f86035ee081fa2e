#pragma once
// Compact JSON of records that hold key material (identities, pre-keys,
// ratchet sessions, epoch states). Neither the writer's tree nor its text
// reaches memory that is released unwiped: the text grows in a buffer that
// wipes what it gives back, and every string and number of the tree is
// overwritten before the tree goes.

#include <vector>

#include "common/json/codec.hpp"
#include "common/secret.hpp"

namespace quorvane::json {

using SecretChars = std::vector<char, ZeroingAllocator<char>>;

// Overwrites every string and number of the tree with zeros; keys stay.
void wipe(Json& tree) noexcept;

// The text `dump_compact` gives, in a buffer that wipes itself; the tree is
// wiped afterwards.
SecretChars take_compact_secret(Json& tree);

template <class T, class C = Codec<T>>
SecretChars to_compact_secret(const T& value) {
  Json tree = C::write(value);
  return take_compact_secret(tree);
}

}  // namespace quorvane::json
