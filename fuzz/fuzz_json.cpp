// Feeds arbitrary text to the strict JSON reader: it must answer with a value
// or an error, never crash, and a value it accepts must survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json/byte_codecs.hpp"
#include "common/json/codec.hpp"

namespace {

struct Probe {
  std::string id;
  std::optional<std::uint64_t> count;
  std::vector<std::uint8_t> data;
  std::array<std::uint8_t, 4> key{};
  static constexpr std::string_view json_name = "Probe";
  static constexpr auto json_fields() {
    using quorvane::json::field;
    return std::tuple{field("id", &Probe::id), field("count", &Probe::count),
                      field("data", &Probe::data, quorvane::json::via<quorvane::json::CompactBytes>),
                      field("key", &Probe::key)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto probe = quorvane::json::from_text<Probe>(text);
  if (probe) {
    const std::string again = quorvane::json::to_compact(*probe);
    auto reread = quorvane::json::from_text<Probe>(again);
    if (!reread || reread->id != probe->id || reread->data != probe->data || reread->key != probe->key) {
      std::abort();
    }
  } else {
    (void)probe.error().to_string();
  }
  quorvane::json::TextSource any(text);
  (void)any.skip();
  return 0;
}
