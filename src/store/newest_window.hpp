#pragma once
// The query shape of a list read back window by window from its newest end:
// a conversation, a channel's posts, a thread's replies.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::store {

// One list of a table. `list` picks its rows; it names the table's alias
// as {0}, e.g. "{0}.peer_id = ?1". `columns` is the SELECT of the answer,
// over the table's alias `m`. `limit` and `before` are the parameters
// ("?2", "?3") of the window's size and of the id of the row the window
// ends before (NULL for the newest window).
struct ListShape {
  std::string_view table;
  std::string columns;
  std::string_view list;
  std::string_view limit;
  std::string_view before;
};

// The two queries of one list: its newest `limit` rows, or with `before`
// the newest `limit` rows older than that row of the list (none when the
// list holds no such row), both turned back into ascending order. Equal
// times are ordered by the row id in both directions, so a window ends
// exactly where the next older one begins. Each is one index search from
// where the window starts, whatever the list's length, given an index on
// the list's columns and the send time (the row id is part of every index).
class NewestWindowQueries {
 public:
  explicit NewestWindowQueries(const ListShape& shape);

  // The query for a window ending at the list's newest row or before `before`;
  // both bind `before` (NULL or an id) at the shape's parameter.
  const std::string& ending(const std::optional<std::string_view>& before) const {
    return before ? before_cursor_ : newest_;
  }

 private:
  std::string newest_;
  std::string before_cursor_;
};

}  // namespace quorvane::store
