#include "common/json/byte_codecs.hpp"

namespace quorvane::json {

ReadResult<std::vector<std::uint8_t>> CompactBytes::read(Source& src) {
  auto kind = src.peek();
  if (!kind) {
    return std::unexpected(kind.error());
  }
  if (*kind == Kind::Array) {
    return Codec<std::vector<std::uint8_t>>::read(src);
  }
  if (*kind == Kind::String) {
    return StandardBase64::read(src);
  }
  // Refused with the message of the value found; objects are reported before they are read.
  if (*kind == Kind::Object) {
    return std::unexpected(at(src, invalid_type(unexpected::map(), expected())));
  }
  auto value = src.buffer();
  if (!value) {
    return std::unexpected(value.error());
  }
  return std::unexpected(at(src, invalid_type(value->describe(), expected())));
}

}  // namespace quorvane::json
