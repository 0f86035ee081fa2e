// Throughput of the strict reader on a typical record, and of the writer.
#include <benchmark/benchmark.h>

#include "common/json/byte_codecs.hpp"
#include "common/json/codec.hpp"

namespace {

struct Envelope {
  std::string id;
  std::string from_peer_id;
  std::string to_peer_id;
  std::int64_t sent_at_ms = 0;
  std::vector<std::uint8_t> payload;
  static constexpr std::string_view json_name = "Envelope";
  // Each entry ties a JSON key to a member, and both the reader and the writer work from this
  // list. The payload names its own codec because it holds raw bytes.
  static constexpr auto json_fields() {
    using quorvane::json::field;
    return std::tuple{field("id", &Envelope::id), field("from_peer_id", &Envelope::from_peer_id),
                      field("to_peer_id", &Envelope::to_peer_id), field("sent_at_ms", &Envelope::sent_at_ms),
                      field("payload", &Envelope::payload, quorvane::json::via<quorvane::json::CompactBytes>)};
  }
};

Envelope sample() {
  // Values are matched to members by declaration order, so reordering Envelope's fields means
  // reordering these too.
  return Envelope{"0b7c2f7e-3d1a-4c55-9b61-1f2e3d4c5b6a", "quor_0123456789abcdef01234567",
                  "quor_76543210fedcba9876543210", 1765000000000, std::vector<std::uint8_t>(4096, 0x5A)};
}

void BM_ReadRecord(benchmark::State& state) {
  // The input comes from the writer, so the reader is timed on a record it accepts.
  const std::string text = quorvane::json::to_compact(sample());
  for (auto _ : state) {
    auto value = quorvane::json::from_text<Envelope>(text);
    benchmark::DoNotOptimize(value);
  }
  // Bytes are those of the whole JSON text, not just the 4096 of the payload.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecord);

void BM_WriteRecord(benchmark::State& state) {
  const Envelope envelope = sample();
  for (auto _ : state) {
    auto text = quorvane::json::to_compact(envelope);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteRecord);

}  // namespace
