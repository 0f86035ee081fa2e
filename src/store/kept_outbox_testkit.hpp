#pragma once
// Ann and Bob, each other's contacts with real vault files, after Ann's
// first message reached Bob: where the tests of what one keeps for the
// other until a road takes it begin.

#include <optional>

#include "crypto/envelope.hpp"
#include "crypto/message_body.hpp"
#include "store/test_conversation.hpp"

namespace quorvane::store::testing {

class KeptOutboxTest : public TwoVaultTest {
 protected:
  void SetUp() override {
    TwoVaultTest::SetUp();
    introduce(ann_, bob_, /*with_opk=*/true);
    introduce(bob_, ann_, /*with_opk=*/true);
    first_ = send(ann_, bob_id_, "first");
    receive(bob_, first_);
  }

  // What `reader` finds in a kept item's envelope as it would go now; none
  // when nothing would go.
  static std::optional<crypto::MessageKind> read_by(ChatVault& reader,
                                                    const std::optional<crypto::WireEnvelope>& envelope) {
    if (!envelope) return std::nullopt;
    return peek_body(reader, *envelope).kind;
  }

  crypto::WireEnvelope first_;
};

}  // namespace quorvane::store::testing
