#include "store/newest_window.hpp"

#include <fmt/format.h>

namespace quorvane::store {

namespace {

// `cursor` narrows the inner search: either a condition on the cursor alone
// (the newest window), or the comparison with the cursor's place that the
// index serves as a range.
std::string window_query(const ListShape& shape, std::string_view cursor) {
  const std::string in_list = fmt::format(fmt::runtime(shape.list), "w");
  return fmt::format(
      "{0} FROM (SELECT w.rowid AS stored_order FROM {1} w WHERE {2} AND {3} "
      "ORDER BY w.sent_at_ms DESC, w.rowid DESC LIMIT {4}) picked "
      "JOIN {1} m ON m.rowid = picked.stored_order ORDER BY m.sent_at_ms ASC, m.rowid ASC",
      shape.columns, shape.table, in_list, cursor, shape.limit);
}

}  // namespace

NewestWindowQueries::NewestWindowQueries(const ListShape& shape)
    // An "is NULL or" over the cursor would hide the range from the planner,
    // so the two ends are two statements.
    : newest_(window_query(shape, fmt::format("{} IS NULL", shape.before))),
      before_cursor_(window_query(
          shape, fmt::format("(w.sent_at_ms, w.rowid) < (SELECT c.sent_at_ms, c.rowid FROM {} c WHERE c.id = {} AND {})",
                             shape.table, shape.before, fmt::format(fmt::runtime(shape.list), "c")))) {}

}  // namespace quorvane::store
