#include "store/newest_window.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "store/test_messages.hpp"

namespace quorvane::store {
namespace {

// The windows of the vault's lists are one index search each: the search
// starts where the window ends, so a window costs the same however far back
// it lies and however long the list is.
class NewestWindowPlan : public testing::UnlockedVaultTest {
 protected:
  // The steps SQLite plans for `query`, one line each.
  std::string plan_of(const std::string& query) {
    auto statement = vault_.connection().prepare("EXPLAIN QUERY PLAN " + query);
    EXPECT_TRUE(statement) << query;
    std::string plan;
    while (statement && statement->step().value_or(sqlite::StepResult::Done) == sqlite::StepResult::Row) {
      plan += reinterpret_cast<const char*>(sqlite3_column_text(statement->native_handle(), 3));
      plan += '\n';
    }
    return plan;
  }
};

TEST_F(NewestWindowPlan, EveryListSearchesItsIndexFromTheWindowsEnd) {
  const struct {
    const char* what;
    ListShape shape;
    const char* index;
  } lists[] = {
      {"conversation", {"messages", "SELECT m.id", "{0}.peer_id = ?1", "?2", "?3"}, "idx_messages_peer_time"},
      {"channel",
       {"space_messages", "SELECT m.id", "{0}.space_id = ?1 AND {0}.channel_id = ?2 AND {0}.thread_root_id IS NULL",
        "?3", "?4"},
       "idx_space_messages_channel"},
      {"thread",
       {"space_messages", "SELECT m.id", "{0}.space_id = ?1 AND {0}.channel_id = ?2 AND {0}.thread_root_id = ?5",
        "?3", "?4"},
       "idx_space_messages_channel"},
  };
  for (const auto& list : lists) {
    const NewestWindowQueries windows(list.shape);
    const std::string search = std::string("SEARCH w USING COVERING INDEX ") + list.index;
    const std::string newest = plan_of(windows.ending(std::nullopt));
    EXPECT_NE(newest.find(search), std::string::npos) << list.what << "\n" << newest;
    const std::string older = plan_of(windows.ending("cursor"));
    EXPECT_NE(older.find(search), std::string::npos) << list.what << "\n" << older;
    // The range on the send time, not a walk down from the newest row.
    EXPECT_NE(older.find("sent_at_ms<?"), std::string::npos) << list.what << "\n" << older;
    EXPECT_EQ(older.find("SCAN w"), std::string::npos) << list.what << "\n" << older;
  }
}

}  // namespace
}  // namespace quorvane::store
