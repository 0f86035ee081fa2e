#pragma once
// Compact JSON of records that hold key material (identities, pre-keys,
// ratchet sessions, epoch states). The text grows in a buffer that is wiped
// whenever it moves and is handed over in one that wipes itself.

#include "common/json/codec.hpp"

namespace quorvane::json {

template <class T, class C = Codec<T>>
SecretChars to_compact_secret(const T& value) {
  Writer out(Writer::Secrecy::Secret);
  C::write(out, value);
  return out.take_secret();
}

}  // namespace quorvane::json
