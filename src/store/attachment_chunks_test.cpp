/*
 * Follows a file of 25 bytes, cut into three chunks, from the first received piece to the stored
 * attachment. The fixture's helpers send a piece or build the announcement; the tests vary order,
 * totals, sizes and digests, then check both the returned result and the rows left behind. A
 * completed transfer must leave the file readable and no chunk or pending row, while a failed join
 * must leave every row where it was.
 */
#include "store/attachment_chunks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "crypto/kdf.hpp"
#include "store/attachments.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

// The peer whose conversation the attachments arrive in.
constexpr std::string_view kSender = "quor_sender";

using testing::count_rows;
using testing::is_crypto_error;
using testing::patterned_bytes;

constexpr std::string_view kId = "att_chunked";

// Gives the same hex text that the assembly computes, which matters because the two digests are
// compared as strings.
std::string digest_of(std::span<const std::uint8_t> bytes) { return hex::encode(crypto::sha256(bytes)); }

class Chunks : public testing::UnlockedVaultTest {
 protected:
  // 25 bytes sent as chunks of 10, 10 and 5 bytes.
  const std::vector<std::uint8_t> content_ = patterned_bytes(25);

  // Piece 0 is bytes 0 to 9, piece 1 is bytes 10 to 19, and any higher index gives the last five,
  // 20 to 24.
  std::span<const std::uint8_t> piece(std::uint16_t index) const {
    const std::span<const std::uint8_t> whole(content_);
    return index < 2 ? whole.subspan(index * 10u, 10) : whole.subspan(20);
  }

  // The index is sent as given, but the bytes are held to piece 2. So send_chunk(3, 4) puts the
  // last five bytes at place 3, which is the stray chunk in ArrivalOrders.
  StoreResult<bool> send_chunk(std::uint16_t index, std::uint16_t total = 3) {
    return store_incoming_file_chunk(vault_, kSender, kId, index, total,
                                     base64::encode(piece(std::min<std::uint16_t>(index, 2))));
  }

  // Carries no data of its own, only a chunk count of 3, so saving it announces a file that
  // arrives in pieces. Size and digest are parameters so that a test can announce wrong ones.
  crypto::AttachmentPayload descriptor(std::uint64_t size, std::string digest) const {
    return crypto::AttachmentPayload{.attachment_id = std::string(kId),
                                     .filename = "photo.jpg",
                                     .mime_type = "image/jpeg",
                                     .size_bytes = size,
                                     .sha256_hex = std::move(digest),
                                     .data_b64 = "",
                                     .chunk_count = 3};
  }
  crypto::AttachmentPayload descriptor() const { return descriptor(content_.size(), digest_of(content_)); }

  // Counts the rows of every id and sender, so a test that expects an exact number has to know
  // what was there before.
  std::int64_t chunk_rows() { return count_rows(vault_, "SELECT COUNT(*) FROM attachment_chunks"); }
  std::int64_t pending_rows() { return count_rows(vault_, "SELECT COUNT(*) FROM pending_attachments"); }

  // A failed ASSERT leaves only this helper, not the calling test; it is here to keep the lines
  // below from reading a missing result.
  void expect_complete() {
    auto stored = get_attachment_bytes(vault_, kId);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(std::ranges::equal(stored->content, content_));
    EXPECT_EQ(stored->meta.filename, "photo.jpg");
    EXPECT_EQ(chunk_rows(), 0);
    EXPECT_EQ(pending_rows(), 0);
  }
};

// Tries both sides of each upper limit: 128 chunks and 131,072 bytes are taken, 129 and 131,073
// are not.
TEST_F(Chunks, InputLimitsAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::uint16_t index;
    std::uint16_t total;
    std::string data_b64;
    std::function<bool(const StoreError&)> fails_with;  // null: accepted
  };
  const auto b64_of_size = [](std::size_t size) { return base64::encode(patterned_bytes(size)); };
  const auto decryption = is_crypto_error<crypto::CryptoError::DecryptionFailed>;
  const Case cases[] = {
      {"total 0", 0, 0, b64_of_size(1), decryption},
      {"total 129", 0, 129, b64_of_size(1), decryption},
      {"index equal to total", 3, 3, b64_of_size(1), decryption},
      {"0 bytes", 0, 2, "", decryption},
      {"131,073 bytes", 0, 2, b64_of_size(131'073), decryption},
      {"unpadded Base64", 0, 2, "AQ", is_crypto_error<crypto::CryptoError::Serialization>},
      {"total 128, last index", 127, 128, b64_of_size(1), nullptr},
      {"131,072 bytes", 1, 2, b64_of_size(131'072), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted cases leave their row behind under an id of their own, so each case is measured
    // against the count before it rather than against 0.
    const std::int64_t before = chunk_rows();
    auto stored = store_incoming_file_chunk(vault_, kSender, fmt::format("att_{}", c.name), c.index, c.total, c.data_b64);
    if (c.fails_with) {
      ASSERT_FALSE(stored);
      EXPECT_TRUE(c.fails_with(stored.error())) << stored.error();
      // The envelope's road refuses it alike rather than calling it a file that does not join.
      auto received =
          receive_incoming_file_chunk(vault_, kSender, fmt::format("att_{}", c.name), c.index, c.total, c.data_b64);
      ASSERT_FALSE(received);
      EXPECT_TRUE(c.fails_with(received.error())) << received.error();
      EXPECT_EQ(chunk_rows(), before);
    } else {
      ASSERT_TRUE(stored) << stored.error();
      // Nothing announces these ids, so an accepted chunk is stored but completes nothing.
      EXPECT_FALSE(*stored);
      EXPECT_EQ(chunk_rows(), before + 1);
    }
  }
  // The decoder's own message has to survive inside the store error. "AQ" lacks the padding of
  // "AQ==".
  auto serialization = store_incoming_file_chunk(vault_, kSender, "att_s", 0, 1, "AQ");
  EXPECT_EQ(serialization.error().to_string(), "crypto error: serialization error: Invalid padding");
}

// One arrival: a chunk (index, total of its own) or the announcing message.
struct Arrival {
  enum Kind { Chunk, Announcement } kind;
  std::uint16_t index = 0;
  // The total the chunk itself states. An announcement ignores it and takes its 3 from
  // descriptor().
  std::uint16_t total = 3;
  // Set on the one step of a case that must report the attachment as complete.
  bool completes = false;
};

Arrival chunk(std::uint16_t index, bool completes = false, std::uint16_t total = 3) {
  return {Arrival::Chunk, index, total, completes};
}
Arrival announced(bool completes = false) { return {Arrival::Announcement, 0, 3, completes}; }

// Every order has to end with the same complete file, and each step also checks that completion is
// reported there and nowhere else.
TEST_F(Chunks, ArrivalOrders) {
  struct Case {
    std::string name;
    std::vector<Arrival> arrivals;
  };
  const Case cases[] = {
      {"chunks out of order, announcement last", {chunk(2), chunk(0), chunk(1), announced(true)}},
      {"announcement first, chunks out of order", {announced(), chunk(1), chunk(2), chunk(0, true)}},
      {"announcement in the middle", {chunk(1), announced(), chunk(0), chunk(2, true)}},
      {"duplicates while pending", {announced(), chunk(0), chunk(0), chunk(2), chunk(2), chunk(1, true)}},
      {"repeated announcement", {announced(), chunk(0), announced(), chunk(1), chunk(2, true)}},
      // A chunk sent with a larger total of its own leaves a gap at 2 and
      // must not keep the attachment from completing once 2 arrives.
      {"stray chunk beyond the total", {announced(), chunk(0), chunk(1), chunk(3, false, 4), chunk(2, true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sql::execute(vault_.connection(), "DELETE FROM attachments"));
    ASSERT_TRUE(sql::execute(vault_.connection(), "DELETE FROM attachment_chunks"));
    ASSERT_TRUE(sql::execute(vault_.connection(), "DELETE FROM pending_attachments"));
    // All cases use the same id. A finished row left by the case before would make every chunk of
    // this one be dropped as a repeat.
    ASSERT_TRUE(sql::execute(vault_.connection(), "DELETE FROM finished_transfers"));
    for (std::size_t step = 0; step < c.arrivals.size(); ++step) {
      SCOPED_TRACE(step);
      const Arrival& arrival = c.arrivals[step];
      if (arrival.kind == Arrival::Chunk) {
        auto completed = send_chunk(arrival.index, arrival.total);
        ASSERT_TRUE(completed) << completed.error();
        EXPECT_EQ(*completed, arrival.completes);
      } else {
        auto meta = save_encrypted_attachment(vault_, kSender, descriptor());
        ASSERT_TRUE(meta) << meta.error();
        // A completed attachment reports 0 chunks, while one still waiting reports the announced
        // 3, so this tells whether the announcement itself finished the file.
        EXPECT_EQ(meta->total_chunks, arrival.completes ? 0 : 3);
      }
    }
    expect_complete();
  }
}

// Here the announcement arrives last and completes the file. The late chunk then meets the
// finished-transfer check: a success, but false and with no row written.
TEST_F(Chunks, ChunkAfterCompletionIsNotKept) {
  for (std::uint16_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(send_chunk(i));
  }
  ASSERT_TRUE(save_encrypted_attachment(vault_, kSender, descriptor()));
  auto late = send_chunk(1);
  ASSERT_TRUE(late) << late.error();
  EXPECT_FALSE(*late);
  EXPECT_EQ(chunk_rows(), 0);
  EXPECT_EQ(pending_rows(), 0);
}

// Each case fails at a different check. With 26 announced the join ends one byte short, with 24
// the third chunk goes over the size, and the wrong digest is found only after a join of the right
// length.
TEST_F(Chunks, MismatchesFailAndKeepEveryRow) {
  struct Case {
    std::string name;
    crypto::AttachmentPayload announcement;
  };
  const auto other = patterned_bytes(25, 42);
  const Case cases[] = {
      {"one byte more announced", descriptor(26, digest_of(content_))},
      {"one byte less announced", descriptor(24, digest_of(content_))},
      {"digest of another file", descriptor(25, digest_of(other))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pending row of the case before is left in place; the count of 1 further down shows that
    // announcing again adds no second row.
    ASSERT_TRUE(sql::execute(vault_.connection(), "DELETE FROM attachment_chunks"));
    ASSERT_TRUE(save_encrypted_attachment(vault_, kSender, c.announcement));
    ASSERT_TRUE(send_chunk(0));
    ASSERT_TRUE(send_chunk(1));
    auto last = send_chunk(2);
    ASSERT_FALSE(last);
    EXPECT_TRUE(is_crypto_error<crypto::CryptoError::DecryptionFailed>(last.error())) << last.error();
    EXPECT_EQ(chunk_rows(), 3);
    EXPECT_EQ(pending_rows(), 1);
    EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM attachments"), 0);
  }
}

TEST_F(Chunks, ChunkThatDoesNotOpenFailsTheReassembly) {
  ASSERT_TRUE(save_encrypted_attachment(vault_, kSender, descriptor()));
  ASSERT_TRUE(send_chunk(0));
  ASSERT_TRUE(send_chunk(1));
  // A sealed chunk moved to another place does not open there.
  ASSERT_TRUE(sql::execute(vault_.connection(),
                           "UPDATE attachment_chunks SET data_ciphertext = "
                           "(SELECT data_ciphertext FROM attachment_chunks WHERE chunk_index = 0) "
                           "WHERE chunk_index = 1"));
  // This chunk fills the last place and so starts the join. Place 1 now holds bytes sealed with an
  // index of 0, and opening them with an index of 1 fails.
  auto last = send_chunk(2);
  ASSERT_FALSE(last);
  EXPECT_TRUE(is_crypto_error<crypto::CryptoError::DecryptionFailed>(last.error()));
  EXPECT_EQ(chunk_rows(), 3);
}

TEST_F(Chunks, ReassemblyDoesNotTakeOverAnotherFilesId) {
  // Chunks and announcement of one file are pending when another file is
  // stored complete under the same id.
  ASSERT_TRUE(save_encrypted_attachment(vault_, kSender, descriptor()));
  ASSERT_TRUE(send_chunk(0));
  ASSERT_TRUE(send_chunk(1));
  const auto other = patterned_bytes(25, 42);
  ASSERT_TRUE(save_raw_encrypted_attachment(vault_, kId, "other.bin", "application/pdf", other));

  // The id already has a stored attachment, but its announcement is still pending, so the chunk is
  // kept and not taken for a repeat. The join matches in size and digest; it is the storing step
  // that refuses to replace the other file.
  auto last = send_chunk(2);
  ASSERT_FALSE(last);
  EXPECT_TRUE(is_crypto_error<crypto::CryptoError::DecryptionFailed>(last.error()));
  EXPECT_EQ(chunk_rows(), 3);
  EXPECT_EQ(pending_rows(), 1);
  auto stored = get_attachment_bytes(vault_, kId);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(std::ranges::equal(stored->content, other));
}

// Sends 128 chunks of one byte each, the highest total a receiver takes, with the announcement
// coming last.
TEST_F(Chunks, MostChunksAReceiverTakes) {
  const auto bytes = patterned_bytes(128);
  for (std::uint16_t i = 0; i < 128; ++i) {
    auto stored = store_incoming_file_chunk(vault_, kSender, kId, i, 128, base64::encode(std::span(bytes).subspan(i, 1)));
    ASSERT_TRUE(stored) << stored.error();
  }
  // Nothing is announced yet, so this counts every row stored under the id. After completion the
  // rows are gone and the same call gives 0.
  EXPECT_EQ(count_received_chunks(vault_, kId), 128);
  auto announcement = descriptor(128, digest_of(bytes));
  // The descriptor says 3 chunks. Left so, only places 0 to 2 would be joined, 3 bytes against an
  // announced 128.
  announcement.chunk_count = 128;
  auto meta = save_encrypted_attachment(vault_, kSender, announcement);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->size_bytes, 128u);
  EXPECT_EQ(meta->total_chunks, 0);
  EXPECT_EQ(count_received_chunks(vault_, kId), 0);
}

TEST_F(Chunks, LockedVault) {
  ASSERT_TRUE(save_encrypted_attachment(vault_, kSender, descriptor()));
  ASSERT_TRUE(send_chunk(0));
  vault_.lock();
  // Input faults still come first.
  auto bad = store_incoming_file_chunk(vault_, kSender, kId, 3, 3, base64::encode(piece(0)));
  EXPECT_TRUE(is_crypto_error<crypto::CryptoError::DecryptionFailed>(bad.error()));
  // Valid input gets as far as the lock check, which comes before the insert, so the row count
  // below stays at 1.
  auto locked = send_chunk(1);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().is<StoreError::VaultLocked>());
  EXPECT_EQ(chunk_rows(), 1);
  // An attachment still missing chunks just waits, even while locked.
  auto waiting = try_assemble_chunked_attachment(vault_, kId);
  // One of three chunks is stored, so the assembly returns at the count and does not get to ask
  // for the key.
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(*waiting, std::nullopt);
  EXPECT_EQ(count_received_chunks(vault_, kId), 1);
}

}  // namespace
}  // namespace quorvane::store
