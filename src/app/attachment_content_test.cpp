/*
 * Checks which attachments the application hands to the page and how it words each refusal. Every
 * test starts an application on its own directory, prepares the vault directly under its lock,
 * then reads through read_attachment as a shell would. The reads thus cover the posting to the
 * pool as well as the mapping of store errors to reasons.
 */
#include "app/attachment_content.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/app_testkit.hpp"
#include "common/hex.hpp"
#include "crypto/attachment.hpp"
#include "crypto/kdf.hpp"
#include "store/attachments.hpp"
#include "store/test_messages.hpp"

namespace quorvane::app {
namespace {

using Reason = AttachmentRefusal::Reason;

struct Read {
  AttachmentAnswer answer;
  bool on_caller_thread = false;
};

// One read through the application, as a shell makes it.
Read read(RunningApplication& app, std::string id) {
  // The responder refers to this local promise, so the function must not return before the answer.
  // A wait past the bound is reported as a failure, and get() then goes on waiting.
  std::promise<Read> promise;
  auto future = promise.get_future();
  const auto caller = std::this_thread::get_id();
  app.read_attachment(std::move(id), AttachmentResponder([&promise, caller](AttachmentAnswer answer) {
                        promise.set_value(Read{std::move(answer), std::this_thread::get_id() == caller});
                      }));
  EXPECT_EQ(future.wait_for(testing::kAnswerBound), std::future_status::ready);
  return future.get();
}

class AttachmentContent : public ::testing::Test {
 protected:
  // The vault lock is held while `operation` runs, so it must not call read(): the read would wait
  // for this lock on a pool thread while the operation waited for its answer.
  template <class Operation>
  void with_vault(Operation operation) {
    auto vault = app_->state().vault->lock();
    ASSERT_TRUE(vault);
    operation(**vault);
  }

  // Declared before `app_`, so the application has its directory when it starts and is shut down
  // before the directory object goes.
  testing::TempDir dir_;
  std::unique_ptr<RunningApplication> app_ = testing::start_app(dir_.path());
};

TEST_F(AttachmentContent, OnlyCompleteAttachmentsOfTheUnlockedVaultAreRead) {
  const std::vector<std::uint8_t> photo(300'000, 0x5a);
  const auto refused = [&](std::string id) {
    auto result = read(*app_, std::move(id));
    EXPECT_FALSE(result.on_caller_thread);
    return result.answer ? AttachmentRefusal{} : result.answer.error();
  };
  // No identity exists yet, so even an unknown id is refused as Locked, not as NotFound.
  EXPECT_EQ(refused("att_photo").reason, Reason::Locked);

  with_vault([&](store::ChatVault& vault) {
    ASSERT_TRUE(vault.initialize_identity("Ada", std::nullopt, std::nullopt));
    ASSERT_TRUE(store::save_raw_encrypted_attachment(vault, "att_photo", "p.jpg", "image/jpeg", photo));
    // Announced, its chunks still on the way.
    const crypto::AttachmentPayload pending{.attachment_id = "att_pending",
                                            .filename = "big.bin",
                                            .mime_type = "image/png",
                                            .size_bytes = 100'000,
                                            .sha256_hex = hex::encode(crypto::sha256(photo)),
                                            .data_b64 = "",
                                            .chunk_count = 2};
    // Saves the announcement alone: two chunks are promised and none follows, so the id is known
    // but its content stays incomplete.
    ASSERT_TRUE(store::save_encrypted_attachment(vault, "quor_peer", pending));
  });
  const Read read_photo = read(*app_, "att_photo");
  ASSERT_TRUE(read_photo.answer) << read_photo.answer.error().text;
  EXPECT_FALSE(read_photo.on_caller_thread);
  EXPECT_EQ(read_photo.answer->mime_type, "image/jpeg");
  EXPECT_EQ(read_photo.answer->bytes, photo);

  // An id that was never saved and one still arriving get the same reason and the same wording.
  for (const std::string id : {"att_missing", "att_pending"}) {
    const AttachmentRefusal refusal = refused(id);
    EXPECT_EQ(refusal.reason, Reason::NotFound) << id;
    EXPECT_EQ(refusal.text, "invalid workspace operation: Attachment " + id + " not found");
  }

  // This locks the vault itself, not the mutex around it. The photo was readable a moment ago, so
  // the refusal can only come from the lock.
  with_vault([](store::ChatVault& vault) { vault.lock(); });
  const AttachmentRefusal locked = refused("att_photo");
  EXPECT_EQ(locked.reason, Reason::Locked);
  EXPECT_EQ(locked.text, "vault is locked; unlock with your passphrase first");
}

// No purge has come yet: the file of a message that expired reads as gone
// all the same, while that of one still to expire reads.
TEST_F(AttachmentContent, AnExpiredMessagesFileIsGoneBeforeAnyPurge) {
  const std::vector<std::uint8_t> photo(1'000, 0x7e);
  with_vault([&](store::ChatVault& vault) {
    ASSERT_TRUE(vault.initialize_identity("Ada", std::nullopt, std::nullopt));
    const std::int64_t now = vault.clock().now_ms();
    // The two cases differ only in expiry: one millisecond in the past, and 3,600,000 ms, one
    // hour, ahead. Both are counted from the vault's own clock.
    for (const auto& [message, attachment, expiry] : {std::tuple{"m_gone", "att_gone", now - 1},
                                                      std::tuple{"m_later", "att_later", now + 3'600'000}}) {
      ASSERT_TRUE(store::save_raw_encrypted_attachment(vault, attachment, "p.png", "image/png", photo));
      // The expiry belongs to the message, not to the attachment, which is saved the same way in
      // both cases.
      store::testing::insert_message(vault, {.id = message,
                                             .peer_id = "quor_peer",
                                             .attachment_id = attachment,
                                             .expires_at_ms = expiry});
    }
  });
  const Read later = read(*app_, "att_later");
  ASSERT_TRUE(later.answer) << later.answer.error().text;
  EXPECT_EQ(later.answer->bytes, photo);
  const Read gone = read(*app_, "att_gone");
  // Stops the test here on a successful read, because error() may only be called on an answer that
  // holds one.
  ASSERT_FALSE(gone.answer);
  EXPECT_EQ(gone.answer.error().reason, Reason::NotFound);
  EXPECT_EQ(gone.answer.error().text, "invalid workspace operation: Attachment att_gone not found");
}

}  // namespace
}  // namespace quorvane::app
