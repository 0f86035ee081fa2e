#pragma once
// One unlocked vault holding a direct conversation with Bob beside a
// workspace channel: where the tests of what reads or tidies both kinds of
// message (search, stars, maintenance) begin.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "store/contacts.hpp"
#include "store/test_messages.hpp"
#include "store/test_workspace_rows.hpp"

namespace quorvane::store::testing {

class DmAndChannelTest : public UnlockedVaultTest {
 protected:
  static constexpr std::string_view kSpace = "spc_00000000000000aa";
  static constexpr std::string_view kChannel = "ch_0000000000aa";

  void SetUp() override {
    UnlockedVaultTest::SetUp();
    ASSERT_TRUE(upsert_contact_from_bundle(vault_, bob_.bundle("Bob"), std::nullopt));
    insert_workspace(vault_, kSpace, "Team");
    insert_channel(vault_, kSpace, kChannel, "general");
  }

  TestPeer bob_;
};

}  // namespace quorvane::store::testing
