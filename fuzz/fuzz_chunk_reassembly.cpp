// Chunk reassembly as a peer drives it, against a real vault: a file's
// announcement and its chunks in any order, repeated, cut at any points,
// with indexes, totals, sizes, digests and senders of the peer's choosing.
// Every step gives a value or an error, and an attachment that completes
// holds exactly the announced number of bytes with the announced digest.
//
// Input: a flags byte (bit 0: the announcement names the file's real
// digest, bit 1: its real size), the number of chunks (1 to 8), the file's
// length (1 to 255) and bytes, then steps of one or two bytes each:
// 0 announce, 1 k (the announcer's chunk k of the even split; k may be out
// of range), 2 k (chunk k from another peer), 3 raw (a chunk whose index,
// total and text come from the input).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "crypto/attachment.hpp"
#include "crypto/kdf.hpp"
#include "round_trip.hpp"
#include "store/attachment_chunks.hpp"
#include "store/attachments.hpp"
#include "store/sqlite_store.hpp"

namespace {

namespace store = quorvane::store;
using quorvane::fuzz::require;

constexpr std::string_view kAttachmentId = "att_00000000000000000000000000000001";
constexpr std::string_view kAnnouncer = "quor_announcer";
constexpr std::string_view kStranger = "quor_stranger";

// One vault for the whole run, in a directory of its own.
struct Vault {
  std::filesystem::path dir;
  std::optional<store::ChatVault> vault;

  Vault() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-fuzz-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr);
    dir = pattern;
    store::VaultOptions options;
    options.kdf_cost = store::VaultKdfCost{.mem_kib = 8, .iterations = 1, .parallelism = 1};
    auto opened = store::ChatVault::open(dir / "vault.db", options);
    require(opened.has_value());
    vault.emplace(std::move(*opened));
    require(vault->initialize_identity("Fuzz", std::nullopt, std::nullopt).has_value());
  }
  ~Vault() {
    vault.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  store::ChatVault& get() {
    for (const char* table : {"pending_attachments", "attachment_chunks", "attachments"}) {
      require(vault->connection().exec(std::string("DELETE FROM ") + table).has_value());
    }
    return *vault;
  }
};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data, size) {}
  bool empty() const { return at_ >= data_.size(); }
  std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }
  std::span<const std::uint8_t> bytes(std::size_t count) {
    const std::size_t taken = std::min(count, data_.size() - std::min(at_, data_.size()));
    auto out = data_.subspan(at_, taken);
    at_ += taken;
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

// Chunk `index` of `count` even pieces of `file` (the last takes the rest).
std::span<const std::uint8_t> piece(std::span<const std::uint8_t> file, std::size_t index, std::size_t count) {
  const std::size_t size = file.size() / count;
  const std::size_t begin = index * size;
  return file.subspan(begin, index + 1 == count ? file.size() - begin : size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Vault shared;
  store::ChatVault& vault = shared.get();
  Input input(data, size);
  const std::uint8_t flags = input.byte();
  const std::uint8_t total = static_cast<std::uint8_t>(input.byte() % 8 + 1);
  const std::vector<std::uint8_t> file = [&] {
    const auto bytes = input.bytes(input.byte() % 255 + 1);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }();

  quorvane::crypto::AttachmentPayload announcement{
      .attachment_id = std::string(kAttachmentId),
      .filename = "f.bin",
      .mime_type = "application/octet-stream",
      .size_bytes = (flags & 2) != 0 ? file.size() : file.size() + 1,
      .sha256_hex = (flags & 1) != 0 ? quorvane::hex::encode(quorvane::crypto::sha256(file)) : std::string(64, 'a'),
      .data_b64 = {},
      .chunk_count = total};

  while (!input.empty()) {
    const std::uint8_t step = input.byte();
    switch (step % 4) {
      case 0:
        quorvane::fuzz::show_refusal(store::save_encrypted_attachment(vault, kAnnouncer, announcement));
        break;
      case 1:
      case 2: {
        const std::size_t index = input.byte() % (total + 1);
        const std::string text =
            index < total && !file.empty() ? quorvane::base64::encode(piece(file, index, total)) : std::string("AA==");
        quorvane::fuzz::show_refusal(store::store_incoming_file_chunk(
            vault, step % 4 == 1 ? kAnnouncer : kStranger, kAttachmentId, static_cast<std::uint16_t>(index), total,
            text));
        break;
      }
      default: {
        const std::uint16_t index = input.byte();
        const std::uint16_t raw_total = input.byte();
        const auto raw = input.bytes(input.byte());
        const std::string text(reinterpret_cast<const char*>(raw.data()), raw.size());
        quorvane::fuzz::show_refusal(
            store::store_incoming_file_chunk(vault, kAnnouncer, kAttachmentId, index, raw_total, text));
        break;
      }
    }
  }

  auto complete = store::get_attachment_bytes(vault, kAttachmentId);
  if (complete) {
    require(complete->content.size() == announcement.size_bytes);
    require(quorvane::hex::encode(quorvane::crypto::sha256(complete->content)) == announcement.sha256_hex);
  }
  return 0;
}
