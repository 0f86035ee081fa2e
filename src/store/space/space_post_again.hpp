#pragma once
// The user's own posts sealed once more under the workspace's current keys,
// as each was first written (same id, text, times and file announcement).
// A member's copy that would reach the member below its position in the
// user's sender chain (later copies overtook it while it waited) goes
// sealed this way, and so do the posts of an epoch that lost to another,
// so every member opens them with the chain it holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/attachment.hpp"
#include "crypto/group/group_ciphertext.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store::space {

// A live post of the user's as stored.
struct OwnPost {
  std::string id;
  std::string space_id;
  std::string channel_id;
  std::optional<std::string> thread_root_id;
  std::vector<std::uint8_t> body;
  std::int64_t sent_at_ms = 0;
  std::optional<std::int64_t> expires_at_ms;
  std::optional<std::string> attachment_id;
};

// The post with this id, when it is the user's and not deleted.
// Needs the unlocked vault.
StoreResult<std::optional<OwnPost>> own_live_post(ChatVault& vault, std::string_view post_id);

// The user's live posts of `epoch` in the workspace, oldest first.
// Needs the unlocked vault.
StoreResult<std::vector<OwnPost>> own_live_posts_of_epoch(ChatVault& vault, std::string_view space_id,
                                                          std::uint64_t epoch);

// A post sealed again, with its file as it goes (announced in the post,
// its chunks after each member's copy).
struct PostSealedAgain {
  crypto::group::GroupCiphertext ciphertext;
  std::optional<crypto::ChunkedAttachment> file;
};

// Seals `post` under the workspace's current epoch, advancing and saving
// the user's sender chain. None when its file is no longer here to send.
// Needs the unlocked vault.
StoreResult<std::optional<PostSealedAgain>> seal_post_again(ChatVault& vault, const OwnPost& post);

// `seal_post_again` of the post with this id; none when it is no longer
// the user's live post here, or its file is gone.
StoreResult<std::optional<crypto::group::GroupCiphertext>> seal_own_post_again(ChatVault& vault,
                                                                                std::string_view post_id);

}  // namespace quorvane::store::space
