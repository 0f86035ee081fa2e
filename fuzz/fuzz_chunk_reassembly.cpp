// Chunk reassembly as a peer drives it, against a real vault file: a file's
// announcement and its chunks in any order, repeated, cut at any points,
// with indexes, totals, sizes, digests and senders of the peer's choosing,
// through both the plain and the envelope road. Every step gives a value or
// an error; an attachment that completes holds exactly the announced bytes;
// one whose announcement and chunks were all true and all sent completes.
//
// Input: a flags byte (bit 0: the announcement names the file's real
// digest, bit 1: its real size), the number of chunks (1 to 8), the file's
// length (1 to 256) and bytes, then steps of one or two bytes each:
// 0 announce, 1 k (the announcer's chunk k of the even split; k may be out
// of range), 2 k (chunk k from another peer), 3 raw (a chunk whose index,
// total and text come from the input), 4 k (the announcer's chunk k as an
// envelope delivers it).
#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>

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
using quorvane::fuzz::show_refusal;

constexpr std::string_view kAttachmentId = "att_00000000000000000000000000000001";
constexpr std::string_view kAnnouncer = "quor_announcer";
constexpr std::string_view kStranger = "quor_stranger";
constexpr std::size_t kMaxChunks = 8;

// One unlocked vault for the whole run, in a temporary directory of its own.
class Vault {
 public:
  Vault() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-fuzz-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr);
    dir_ = pattern;
    auto opened = store::ChatVault::open(dir_ / "vault.db");
    require(opened.has_value());
    vault_.emplace(std::move(*opened));
    require(vault_->initialize_identity("Fuzz", std::nullopt, std::nullopt).has_value());
  }
  ~Vault() {
    vault_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // The vault with no attachment rows left from the previous input.
  store::ChatVault& fresh() {
    // A finished transfer refuses its id again, so it goes with the rest.
    for (const char* table : {"pending_attachments", "attachment_chunks", "attachments", "finished_transfers"}) {
      require(vault_->connection().exec(std::string("DELETE FROM ") + table).has_value());
    }
    return *vault_;
  }

 private:
  std::filesystem::path dir_;
  std::optional<store::ChatVault> vault_;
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

bool pending_row_exists(store::ChatVault& vault) {
  auto meta = store::load_attachment_meta(vault, kAttachmentId);
  require(meta.has_value());
  return meta->has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Vault shared;
  store::ChatVault& vault = shared.fresh();
  Input input(data, size);
  const std::uint8_t flags = input.byte();
  const std::size_t total = input.byte() % kMaxChunks + 1;
  const std::vector<std::uint8_t> file = [&] {
    const auto bytes = input.bytes(std::size_t{input.byte()} + 1);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }();
  const bool true_announcement = (flags & 3) == 3;

  const quorvane::crypto::AttachmentPayload announcement{
      .attachment_id = std::string(kAttachmentId),
      .filename = "f.bin",
      .mime_type = "application/octet-stream",
      .size_bytes = (flags & 2) != 0 ? file.size() : file.size() + 1,
      .sha256_hex = (flags & 1) != 0 ? quorvane::hex::encode(quorvane::crypto::sha256(file)) : std::string(64, 'a'),
      .data_b64 = {},
      .chunk_count = static_cast<std::uint16_t>(total)};

  bool announced = false;
  bool raw_sent = false;
  std::bitset<kMaxChunks> sent;
  // The text of the announcer's chunk `index`, or a stray one past the end.
  const auto chunk_text = [&](std::size_t index) {
    const auto bytes = index < total ? piece(file, index, total) : std::span<const std::uint8_t>{};
    return bytes.empty() ? std::string("AA==") : quorvane::base64::encode(bytes);
  };

  while (!input.empty()) {
    const std::uint8_t step = input.byte();
    switch (step % 5) {
      case 0: {
        auto saved = store::save_encrypted_attachment(vault, kAnnouncer, announcement);
        show_refusal(saved);
        announced = announced || saved.has_value();
        break;
      }
      case 1:
      case 2: {
        const std::size_t index = input.byte() % (total + 1);
        const bool mine = step % 5 == 1;
        auto stored = store::store_incoming_file_chunk(vault, mine ? kAnnouncer : kStranger, kAttachmentId,
                                                       static_cast<std::uint16_t>(index),
                                                       static_cast<std::uint16_t>(total), chunk_text(index));
        show_refusal(stored);
        if (mine && index < total) {
          sent.set(index);
        }
        break;
      }
      case 3: {
        const std::uint16_t index = input.byte();
        const std::uint16_t raw_total = input.byte();
        const auto raw = input.bytes(input.byte());
        const std::string text(reinterpret_cast<const char*>(raw.data()), raw.size());
        show_refusal(store::store_incoming_file_chunk(vault, kAnnouncer, kAttachmentId, index, raw_total, text));
        raw_sent = true;
        break;
      }
      default: {
        const std::size_t index = input.byte() % (total + 1);
        auto arrival = store::receive_incoming_file_chunk(vault, kAnnouncer, kAttachmentId,
                                                          static_cast<std::uint16_t>(index),
                                                          static_cast<std::uint16_t>(total), chunk_text(index));
        show_refusal(arrival);
        if (index < total) {
          sent.set(index);
        }
        if (arrival && *arrival == store::ChunkArrival::Completed) {
          require(store::get_attachment_bytes(vault, kAttachmentId).has_value());
        }
        // Content that does not join keeps its announcement for a later try.
        if (arrival && *arrival == store::ChunkArrival::Unassemblable) {
          require(pending_row_exists(vault));
        }
        break;
      }
    }
  }

  auto complete = store::get_attachment_bytes(vault, kAttachmentId);
  if (complete) {
    require(complete->content.size() == announcement.size_bytes);
    require(quorvane::hex::encode(quorvane::crypto::sha256(complete->content)) == announcement.sha256_hex);
  }
  // Every piece is non-empty when the file has a byte for each chunk.
  const bool every_piece_sent = file.size() >= total && sent.count() == total;
  if (true_announcement && announced && every_piece_sent && !raw_sent) {
    require(complete.has_value());
  }
  return 0;
}
