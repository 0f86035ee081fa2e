#pragma once
// What other tables add to a page of messages (a conversation's or a
// channel's list), each kind read for the whole page with one statement
// instead of one per row. Every look-up gives per id what its one-row
// counterpart gives for that id.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/sqlite.hpp"
#include "store/models.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::store {

// The metas of many attachments, each as `load_attachment_meta` gives it;
// an id without any is absent. Needs the unlocked vault.
StoreResult<std::unordered_map<std::string, AttachmentMeta>> load_attachment_metas(
    ChatVault& vault, std::span<const std::string> attachment_ids);

// The reactions on many messages of one scope: each message with any maps
// to its summaries as `load_reactions` gives them. Needs the unlocked vault.
StoreResult<std::unordered_map<std::string, std::vector<ReactionSummary>>> load_reactions_of(
    ChatVault& vault, std::string_view scope, std::span<const std::string> message_ids);

// The ids among `message_ids` that carry a star in `scope`; as with
// `is_message_starred`, a database failure reads as none starred.
std::unordered_set<std::string> starred_among(ChatVault& vault, std::string_view scope,
                                              std::span<const std::string> message_ids);

// The parts of a page of one scope ("dm" or "space"): attachments by
// attachment id, reactions and stars by message id.
struct LookedUpParts {
  std::unordered_map<std::string, AttachmentMeta> attachments;
  std::unordered_map<std::string, std::vector<ReactionSummary>> reactions;
  std::unordered_set<std::string> starred;

  // Gives `message` (whose row names `attachment_id`) its parts: a deleted
  // message keeps its reactions only.
  template <class Message>
  void fill(Message& message, const std::optional<std::string>& attachment_id) const {
    if (attachment_id && !message.is_deleted) {
      if (const auto meta = attachments.find(*attachment_id); meta != attachments.end()) {
        message.attachment = meta->second;
      }
    }
    if (const auto found = reactions.find(message.id); found != reactions.end()) {
      message.reactions = found->second;
    }
    message.is_starred = !message.is_deleted && starred.contains(message.id);
  }
};

// `attachment_ids` are those the page's undeleted rows name. Needs the
// unlocked vault.
StoreResult<LookedUpParts> look_up_parts(ChatVault& vault, std::string_view scope,
                                         std::span<const std::string> message_ids,
                                         std::span<const std::string> attachment_ids);

// Every row `statement` still gives (columns as `kMessageRowColumns`), each
// read as `read_message_row` reads it, with the parts and reply previews of
// all of them looked up together.
StoreResult<std::vector<StoredMessage>> read_message_rows(ChatVault& vault, sqlite::Statement& statement);

}  // namespace quorvane::store
