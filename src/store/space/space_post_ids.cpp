#include "store/space/space_post_ids.hpp"

#include <fmt/format.h>

#include "store/space/space_support.hpp"

namespace quorvane::store::space {
namespace {

StoreResult<std::optional<std::string>> stored_sender(ChatVault& vault, std::string_view row_id) {
  return sql::query_optional(
      vault.connection(), "SELECT sender_peer_id FROM space_messages WHERE id = ?1",
      [](RowReader& row) { return row.text(0); }, row_id);
}

}  // namespace

std::string sender_scoped_message_id(std::string_view message_id, std::string_view sender_peer_id) {
  return fmt::format("{}@{}", message_id, sender_peer_id);
}

StoreResult<std::string> row_id_for_incoming_post(ChatVault& vault, std::string_view message_id,
                                                  std::string_view sender_peer_id) {
  if (message_id.find('@') != std::string_view::npos) {
    return std::unexpected(invalid_operation("Invalid message id"));
  }
  const auto already_stored = [&] {
    return std::unexpected(invalid_operation(fmt::format("Message {} is already stored", message_id)));
  };
  auto holder = stored_sender(vault, message_id);
  if (!holder) {
    return std::unexpected(std::move(holder.error()));
  }
  if (!*holder) {
    return std::string(message_id);
  }
  if (**holder == sender_peer_id) {
    return already_stored();
  }
  std::string scoped = sender_scoped_message_id(message_id, sender_peer_id);
  auto scoped_holder = stored_sender(vault, scoped);
  if (!scoped_holder) {
    return std::unexpected(std::move(scoped_holder.error()));
  }
  if (*scoped_holder) {
    return already_stored();
  }
  return scoped;
}

StoreResult<std::optional<std::string>> authored_row_id(ChatVault& vault, std::string_view message_id,
                                                        std::string_view space_id, std::string_view channel_id,
                                                        std::string_view author_peer_id) {
  for (const std::string& row_id :
       {std::string(message_id), sender_scoped_message_id(message_id, author_peer_id)}) {
    auto found = sql::query_optional(
        vault.connection(),
        "SELECT id FROM space_messages WHERE id = ?1 AND space_id = ?2 AND channel_id = ?3 AND sender_peer_id = ?4",
        [](RowReader& row) { return row.text(0); }, row_id, space_id, channel_id, author_peer_id);
    if (!found || *found) {
      return found;
    }
  }
  return std::optional<std::string>{};
}

}  // namespace quorvane::store::space

namespace quorvane::store::space {

StoreResult<ThreadRoot> check_thread_root(ChatVault& vault, std::string_view root_id, std::string_view space_id,
                                          std::string_view channel_id) {
  auto root = sql::query_optional(
      vault.connection(),
      "SELECT space_id = ?2 AND channel_id = ?3 AND thread_root_id IS NULL FROM space_messages WHERE id = ?1",
      [](RowReader& row) { return row.int64(0) != 0; }, root_id, space_id, channel_id);
  if (!root) {
    return std::unexpected(std::move(root.error()));
  }
  if (!*root) {
    return ThreadRoot::NotYetStored;
  }
  if (!**root) {
    return std::unexpected(invalid_operation("Thread root is not a message of this channel"));
  }
  return ThreadRoot::Stored;
}

}  // namespace quorvane::store::space
