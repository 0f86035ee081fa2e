// Key material and vault content must not stay behind in heap memory that
// is handed back unwiped. This binary's allocation functions search every
// block freed while a probe is armed for a secret's text before it goes.

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "crypto/group/commit_action.hpp"
#include "crypto/identity.hpp"
#include "store/attachments.hpp"
#include "store/backup.hpp"
#include "store/contacts.hpp"
#include "store/forwarding.hpp"
#include "store/sealed_json.hpp"
#include "store/test_messages.hpp"

namespace {

// Only touched with the probe disarmed; read while it is armed.
char g_pattern[64];
std::size_t g_pattern_size = 0;
std::atomic<bool> g_armed{false};
std::atomic<int> g_hits{0};

[[maybe_unused]] void inspect_before_free(void* block) noexcept {
  if (block == nullptr || !g_armed.load(std::memory_order_relaxed)) {
    return;
  }
  if (::memmem(block, ::malloc_usable_size(block), g_pattern, g_pattern_size) != nullptr) {
    g_hits.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

// The address sanitizer owns the allocation functions: under it, this probe
// stays out and its tests are skipped (the plain build runs them).
#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    return block;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept {
  inspect_before_free(block);
  std::free(block);
}
void operator delete[](void* block) noexcept { ::operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { ::operator delete(block); }
#endif

namespace quorvane::store {
namespace {

// Counts the freed blocks holding `secret` while `work` runs.
template <class Work>
int blocks_left_holding(std::string_view secret, Work work) {
  const std::size_t size = std::min(secret.size(), sizeof g_pattern);
  std::memcpy(g_pattern, secret.data(), size);
  g_pattern_size = size;
  g_hits = 0;
  g_armed = true;
  work();
  g_armed = false;
  return g_hits.load();
}

class SecretBuffers : public testing::UnlockedVaultTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer replaces the allocation functions this probe needs";
#endif
    testing::UnlockedVaultTest::SetUp();
  }
};

TEST_F(SecretBuffers, SealingASecretRecordLeavesNoText) {
  const auto identity = crypto::IdentityKeyPair::generate();
  const std::string text = json::to_compact(identity);
  const std::string secret = text.substr(0, std::min<std::size_t>(text.size(), 40));  // {"ik_sign_secret":[n,n,...
  const auto& key = vault_.require_unlocked().value()->vault_key;
  const int left = blocks_left_holding(secret, [&] { EXPECT_TRUE(seal_json(key, "ad", identity, vault_.random())); });
  EXPECT_EQ(left, 0);
}

TEST_F(SecretBuffers, ReadingAnEpochSecretLeavesNoText) {
  const std::string secret = "Vm0xd1NtUXlWa1pPVldoVFlURndVRlZ0TVZOWFJteFZVMjA1";  // 48 characters
  const std::string text = R"({"reason":"weekly","type":"rotate_epoch","next_epoch":2,"next_epoch_secret_b64":")" +
                           secret + R"("})";
  const int left = blocks_left_holding(secret.substr(0, 24), [&] {
    auto action = json::from_text<crypto::group::SpaceControlAction>(text);
    EXPECT_TRUE(action) << action.error().to_string();
  });
  EXPECT_EQ(left, 0);
}

TEST_F(SecretBuffers, TheBackupSnapshotIsWiped) {
  const testing::TestPeer peer;
  const std::string name = "Zebediah Quillfeather-Oxtongue";
  ASSERT_TRUE(upsert_contact_from_bundle(vault_, peer.bundle(name), std::nullopt));
  const int left =
      blocks_left_holding(name, [&] { EXPECT_TRUE(export_encrypted_backup_bytes(vault_, "backup secret")); });
  EXPECT_EQ(left, 0);
}

TEST_F(SecretBuffers, AForwardedAttachmentIsWiped) {
  const std::string content = "the forwarded file's confidential content";
  ASSERT_TRUE(save_raw_encrypted_attachment(vault_, "att_1", "a.txt", "text/plain", as_bytes(content)));
  testing::insert_message(vault_, {.id = "m1", .peer_id = local_peer_id_, .attachment_id = "att_1"});
  const int left = blocks_left_holding(content, [&] {
    auto forward = prepare_forward_raw(vault_, "dm", "m1");
    ASSERT_TRUE(forward) << forward.error();
    ASSERT_TRUE(forward->attachment);
  });
  EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace quorvane::store
