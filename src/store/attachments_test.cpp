/*
 * Runs the attachment functions against an unlocked test vault and checks both what they answer
 * and which rows they leave. Payloads come from two builders, one for inline data and one for
 * announcements, and tests that need a bad descriptor change a field afterwards. Rows are read or
 * altered directly through SQL where the functions' own answers would not be enough proof. Within
 * a test the cases use separate ids, unless a clash on one id is the point, because a complete id
 * is answered from its row.
 */
#include "store/attachments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/json/codec.hpp"
#include "crypto/kdf.hpp"
#include "store/attachment_chunks.hpp"
#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

// The peer whose conversation the attachments arrive in.
constexpr std::string_view kSender = "quor_sender";

using testing::count_rows;
using testing::is_crypto_error;
using testing::patterned_bytes;
using testing::query_text;

// Uses the same hash and hex calls as the store, so it proves which bytes were hashed, not that
// the hashing itself is right.
std::string digest_of(std::span<const std::uint8_t> bytes) { return hex::encode(crypto::sha256(bytes)); }

// Size, digest and Base64 all come from the same bytes, so the payload is consistent. A test that
// then changes one field knows what caused the refusal.
crypto::AttachmentPayload inline_payload(std::string id, std::span<const std::uint8_t> bytes,
                                         std::string mime_type = "application/pdf") {
  return crypto::AttachmentPayload{.attachment_id = std::move(id),
                                   .filename = "file.bin",
                                   .mime_type = std::move(mime_type),
                                   .size_bytes = bytes.size(),
                                   .sha256_hex = digest_of(bytes),
                                   .data_b64 = base64::encode(bytes),
                                   .chunk_count = 0};
}

// The empty data together with a chunk count of at least 1 makes the store take this as an
// announcement; a count of 0 would send it down the inline path. Size and digest are free, so they
// need not fit any real content.
crypto::AttachmentPayload announcement(std::string id, std::uint64_t size, std::string digest,
                                       std::uint16_t chunk_count) {
  return crypto::AttachmentPayload{.attachment_id = std::move(id),
                                   .filename = "big.bin",
                                   .mime_type = "application/octet-stream",
                                   .size_bytes = size,
                                   .sha256_hex = std::move(digest),
                                   .data_b64 = "",
                                   .chunk_count = chunk_count};
}

class Attachments : public testing::UnlockedVaultTest {
 protected:
  std::string stored_column(std::string_view column, std::string_view id) {
    auto& db = testing::raw_connection(vault_);
    return query_text(db, fmt::format("SELECT {} FROM attachments WHERE attachment_id = '{}'", column, id));
  }
};

TEST_F(Attachments, RawContentSizeLimits) {
  struct Case {
    std::size_t size;
    bool accepted;
  };
  // Both edges from both sides: 0 and 1, then 4 MiB and one byte more.
  for (const Case c : {Case{0, false}, Case{1, true}, Case{4'194'304, true}, Case{4'194'305, false}}) {
    SCOPED_TRACE(c.size);
    const std::string id = fmt::format("att_size_{}", c.size);
    const auto content = patterned_bytes(c.size);
    auto meta = save_raw_encrypted_attachment(vault_, id, "f.bin", "application/pdf", content);
    if (c.accepted) {
      ASSERT_TRUE(meta) << meta.error();
      EXPECT_EQ(meta->size_bytes, c.size);
      EXPECT_EQ(meta->sha256_hex, digest_of(content));
      // The returned meta is built from the arguments, so the size is also read back from the row.
      EXPECT_EQ(stored_column("size_bytes", id), std::to_string(c.size));
    } else {
      ASSERT_FALSE(meta);
      // The whole text is compared, including the prefix that comes from the InvalidInviteBundle
      // kind the refusal is wrapped in.
      EXPECT_EQ(
          meta.error().to_string(),
          fmt::format(
              "crypto error: invalid or unsupported invite bundle: attachment size {} exceeds allowed 1..=4194304 "
              "bytes (4 MiB)",
              c.size));
      EXPECT_EQ(stored_column("size_bytes", id), "<none>");
    }
  }
}

// A meta describes the content and never carries it: a page of photos costs
// what its rows say, and the page fetches what it shows.
TEST_F(Attachments, MetaCarriesNoContentOfAnyType) {
  // The largest content allowed makes the size bound below telling: in Base64 it would take more
  // than 5.5 million characters, against a limit of 512.
  const auto content = patterned_bytes(kMaxStoredAttachmentBytes);
  int n = 0;
  // The bare "image/" is an edge case that a check of the prefix alone would take for an image.
  for (const std::string_view mime_type : {"image/png", "image/", "audio/ogg", "video/mp4", "application/pdf"}) {
    SCOPED_TRACE(mime_type);
    const std::string id = fmt::format("att_meta_{}", n++);
    auto saved = save_raw_encrypted_attachment(vault_, id, "p", mime_type, content);
    ASSERT_TRUE(saved) << saved.error();
    auto loaded = load_complete_attachment_meta(vault_, id);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(saved->preview_data_url, std::nullopt);
    // One meta is built from the arguments of the save and the other read from the row, so this
    // holds the two ways of making it together.
    EXPECT_EQ(**loaded, *saved);
    EXPECT_LT(json::to_compact(**loaded).size(), 512u);
    auto stored = get_attachment_bytes(vault_, id);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(std::ranges::equal(stored->content, content));
  }
}

TEST_F(Attachments, CompleteIdAcceptsOnlyItsOwnContentAgain) {
  // Both are 100 bytes long, so the size cannot tell them apart and the refusal below must come
  // from the digest.
  const auto first = patterned_bytes(100, 1);
  const auto other = patterned_bytes(100, 2);
  ASSERT_TRUE(save_raw_encrypted_attachment(vault_, "att_1", "a.bin", "application/pdf", first));

  auto again = save_raw_encrypted_attachment(vault_, "att_1", "renamed.bin", "application/pdf", first);
  ASSERT_TRUE(again) << again.error();
  // The answer repeats the caller's new name, while the row keeps "a.bin", as the last check of
  // this test shows.
  EXPECT_EQ(again->filename, "renamed.bin");

  // Another file under the same id must not be reported as stored.
  auto clash = save_raw_encrypted_attachment(vault_, "att_1", "b.bin", "application/pdf", other);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(is_crypto_error<crypto::CryptoError::DecryptionFailed>(clash.error()));

  // Neither the accepted repeat nor the refused clash may have touched the first row.
  auto stored = get_attachment_bytes(vault_, "att_1");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(std::ranges::equal(stored->content, first));
  EXPECT_EQ(stored->meta.filename, "a.bin");
}

TEST_F(Attachments, BytesOfCompleteAttachmentsOnly) {
  const auto content = patterned_bytes(5000);
  ASSERT_TRUE(save_raw_encrypted_attachment(vault_, "att_ok", "a.png", "image/png", content));
  auto stored = get_attachment_bytes(vault_, "att_ok");
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(std::ranges::equal(stored->content, content));
  EXPECT_EQ(stored->meta.preview_data_url, std::nullopt);
  EXPECT_EQ(stored->meta.total_chunks, 0);

  // The announced 10 bytes do not fit a digest made from 5000. That does not matter here: no chunk
  // arrives, and the id only has to be pending.
  ASSERT_TRUE(save_encrypted_attachment(vault_, kSender, announcement("att_pending", 10, digest_of(content), 2)));
  // A pending id must give the same text as an unknown one, because only complete rows have bytes
  // to return.
  for (const std::string_view id : {"att_missing", "att_pending"}) {
    auto missing = get_attachment_bytes(vault_, id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), fmt::format("invalid workspace operation: Attachment {} not found", id));
  }
}

TEST_F(Attachments, UnopenableContentKeepsItsMetaButFailsBytes) {
  ASSERT_TRUE(save_raw_encrypted_attachment(vault_, "att_t", "a.png", "image/png", patterned_bytes(10)));
  // Written straight into the table, because a save would not produce such a row: five bytes that
  // do not open as sealed content, and a negative size.
  ASSERT_TRUE(sql::execute(vault_.connection(),
                           "UPDATE attachments SET data_ciphertext = x'5152563100', size_bytes = -4 "
                           "WHERE attachment_id = 'att_t'"));
  auto meta = load_attachment_meta(vault_, "att_t");
  // The meta still loads because the sealed column is not read for it, and the size of -4 comes
  // out as 0 through stored_size.
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->preview_data_url, std::nullopt);
  EXPECT_EQ((*meta)->size_bytes, 0u);
  auto bytes = get_attachment_bytes(vault_, "att_t");
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(is_crypto_error<crypto::CryptoError::DecryptionFailed>(bytes.error()));
}

TEST_F(Attachments, LockedVaultRefusesEveryOperation) {
  // The content must be of an accepted size. The raw save checks the size before the lock, so an
  // empty one would fail with the size text instead of VaultLocked.
  const auto content = patterned_bytes(10);
  vault_.lock();
  EXPECT_TRUE(save_raw_encrypted_attachment(vault_, "a", "f", "m", content).error().is<StoreError::VaultLocked>());
  EXPECT_TRUE(load_complete_attachment_meta(vault_, "a").error().is<StoreError::VaultLocked>());
  EXPECT_TRUE(load_attachment_meta(vault_, "a").error().is<StoreError::VaultLocked>());
  EXPECT_TRUE(get_attachment_bytes(vault_, "a").error().is<StoreError::VaultLocked>());
  EXPECT_TRUE(save_encrypted_attachment(vault_, kSender, inline_payload("a", content)).error().is<StoreError::VaultLocked>());
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM attachments"), 0);
}

TEST_F(Attachments, InlinePayloads) {
  const auto content = patterned_bytes(300);
  struct Case {
    std::string name;
    crypto::AttachmentPayload payload;
    bool stored;
    // Null for the cases that are stored; it is called only where the payload must fail.
    std::function<bool(const StoreError&)> fails_with;
  };
  auto upper_digest = inline_payload("att_upper", content);
  // The digest stays the same number but is written in capitals, and the payload must still be
  // refused. The cast to unsigned char is needed because std::toupper is undefined for negative
  // values other than EOF.
  std::ranges::transform(upper_digest.sha256_hex, upper_digest.sha256_hex.begin(),
                         [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  auto bad_base64 = inline_payload("att_b64", content);
  // Three characters are not a full Base64 group of four; "AQ==" would be. The expected error is
  // therefore Serialization and not DecryptionFailed.
  bad_base64.data_b64 = "AQ=";
  auto wrong_size = inline_payload("att_size", content);
  // One more than the 300 bytes that the data decodes to.
  wrong_size.size_bytes = 301;
  auto inline_with_count = inline_payload("att_count", content);
  // Data is present, so the count of 3 must not turn this into an announcement that waits for
  // chunks.
  inline_with_count.chunk_count = 3;
  const Case cases[] = {
      {"plain", inline_payload("att_plain", content), true, nullptr},
      {"data with a chunk count is inline", inline_with_count, true, nullptr},
      {"upper-case digest", upper_digest, false, is_crypto_error<crypto::CryptoError::DecryptionFailed>},
      {"size differs", wrong_size, false, is_crypto_error<crypto::CryptoError::DecryptionFailed>},
      {"bad Base64", bad_base64, false, is_crypto_error<crypto::CryptoError::Serialization>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = save_encrypted_attachment(vault_, kSender, c.payload);
    if (c.stored) {
      ASSERT_TRUE(meta) << meta.error();
      EXPECT_EQ(meta->sha256_hex, digest_of(content));
      auto bytes = get_attachment_bytes(vault_, c.payload.attachment_id);
      ASSERT_TRUE(bytes) << bytes.error();
      EXPECT_TRUE(std::ranges::equal(bytes->content, content));
    } else {
      ASSERT_FALSE(meta);
      EXPECT_TRUE(c.fails_with(meta.error())) << meta.error();
      // A refused payload must not leave a row behind, or its id would later be answered as
      // complete.
      EXPECT_EQ(stored_column("attachment_id", c.payload.attachment_id), "<none>");
    }
  }
}

TEST_F(Attachments, LargestInlineContentAReceiverDecodes) {
  // Above what a sender puts inline (65,536 bytes) on purpose; larger content comes in chunks.
  for (const std::size_t size : {std::size_t{163'840}, std::size_t{163'841}}) {
    SCOPED_TRACE(size);
    const std::string id = fmt::format("att_inline_{}", size);
    auto meta = save_encrypted_attachment(vault_, kSender, inline_payload(id, patterned_bytes(size)));
    // The limit met here is that of decoding, not of the vault: the raw save would take up to 4
    // MiB and refuses with another error kind than the DecryptionFailed expected below.
    if (size == 163'840) {
      ASSERT_TRUE(meta) << meta.error();
      EXPECT_EQ(meta->size_bytes, size);
    } else {
      ASSERT_FALSE(meta);
      EXPECT_TRUE(is_crypto_error<crypto::CryptoError::DecryptionFailed>(meta.error()));
      EXPECT_EQ(stored_column("attachment_id", id), "<none>");
    }
  }
}

TEST_F(Attachments, RepeatedDescriptorOfCompleteAttachment) {
  const auto content = patterned_bytes(200);
  ASSERT_TRUE(save_encrypted_attachment(vault_, kSender, inline_payload("att_x", content, "image/png")));

  // The same descriptor with other (even invalid) data answers with what is stored.
  auto repeat = inline_payload("att_x", content, "image/png");
  // This would fail if it were decoded. Size and digest still match the row, so the store answers
  // before it looks at the data.
  repeat.data_b64 = "not base64";
  auto same = save_encrypted_attachment(vault_, kSender, repeat);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->sha256_hex, digest_of(content));
  EXPECT_EQ(same->preview_data_url, std::nullopt);

  // A descriptor of other content under that id is refused, inline or chunked.
  const auto other = patterned_bytes(200, 9);
  // Three ways to clash: another digest inline, another digest announced, and the right digest
  // with a size of 201 against the stored 200.
  for (const auto& payload : {inline_payload("att_x", other), announcement("att_x", 200, digest_of(other), 1),
                              announcement("att_x", 201, digest_of(content), 1)}) {
    auto clash = save_encrypted_attachment(vault_, kSender, payload);
    ASSERT_FALSE(clash);
    EXPECT_TRUE(is_crypto_error<crypto::CryptoError::DecryptionFailed>(clash.error()));
  }
  // The refusal comes before an announcement is recorded, so the two announced clashes leave no
  // pending row.
  EXPECT_EQ(count_rows(vault_, "SELECT COUNT(*) FROM pending_attachments"), 0);
}

TEST_F(Attachments, AnnouncementLimits) {
  struct Case {
    std::uint64_t size;
    std::uint16_t chunks;
    bool recorded;
  };
  // The cases sit on the limits, 128 and 129 chunks and sizes of 0, 1, 4 MiB and 4 MiB + 1. Each
  // refused case breaks just one limit, so the other cannot hide a missing check.
  const Case cases[] = {{1, 1, true}, {4'194'304, 128, true}, {100, 129, false}, {0, 1, false}, {4'194'305, 64, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("size {} chunks {}", c.size, c.chunks));
    const std::string id = fmt::format("att_ann_{}", n++);
    // The digest is a filler of 64 letters; no chunk arrives, so there is no content to compare it
    // with.
    auto meta = save_encrypted_attachment(vault_, kSender, announcement(id, c.size, std::string(64, 'a'), c.chunks));
    const std::int64_t pending =
        count_rows(vault_, fmt::format("SELECT COUNT(*) FROM pending_attachments WHERE attachment_id = '{}'", id));
    if (c.recorded) {
      ASSERT_TRUE(meta) << meta.error();
      EXPECT_EQ(meta->total_chunks, c.chunks);
      EXPECT_EQ(meta->received_chunks, 0);
      EXPECT_EQ(pending, 1);
    } else {
      ASSERT_FALSE(meta);
      EXPECT_TRUE(is_crypto_error<crypto::CryptoError::DecryptionFailed>(meta.error()));
      EXPECT_EQ(pending, 0);
    }
  }
}

TEST_F(Attachments, PendingMetaCountsStoredChunks) {
  const auto content = patterned_bytes(30);
  const std::span<const std::uint8_t> whole(content);
  // Chunk indexes count from 0, so this is the middle one of three, bytes 10 to 19. It is stored
  // before the announcement, to show that early chunks are kept and counted.
  ASSERT_TRUE(store_incoming_file_chunk(vault_, kSender, "att_p", 1, 3, base64::encode(whole.subspan(10, 10))));
  auto meta = save_encrypted_attachment(vault_, kSender, announcement("att_p", 30, digest_of(content), 3));
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->received_chunks, 1);
  EXPECT_EQ(meta->total_chunks, 3);
  EXPECT_EQ(meta->preview_data_url, std::nullopt);

  // Chunk 0 is left out on purpose. With 2 of 3 the attachment cannot be completed, so the meta
  // read next has to come from the pending row and a fresh count.
  ASSERT_TRUE(store_incoming_file_chunk(vault_, kSender, "att_p", 2, 3, base64::encode(whole.subspan(20, 10))));
  auto loaded = load_attachment_meta(vault_, "att_p");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->received_chunks, 2);
  EXPECT_EQ((*loaded)->total_chunks, 3);
  EXPECT_EQ((*loaded)->size_bytes, 30u);
  EXPECT_EQ((*loaded)->filename, "big.bin");
  // An unknown id is a success that holds no value, not an error.
  auto none = load_attachment_meta(vault_, "att_unknown");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

}  // namespace
}  // namespace quorvane::store
