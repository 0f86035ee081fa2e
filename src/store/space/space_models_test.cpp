/*
 * Checks the small rules behind workspace records: how a channel name becomes a slug, how stored
 * texts and numbers are read back, what form new ids take, how members sort and what a ciphertext
 * proof shows. Each test calls the helpers directly on values it builds itself and opens no vault.
 * The tests share no state, so their order does not matter.
 */
#include "store/space/space_models.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/codec.hpp"
#include "common/random.hpp"

namespace quorvane::store::space {
namespace {

TEST(SpaceModels, SlugifiesChannelNames) {
  // Blanks, underscores and dashes between words end up as one dash and the ends are trimmed,
  // while other marks vanish without a gap: "a#b" gives "ab". A name with nothing left falls back
  // to "genel", and 60 letters are cut to 48.
  const struct {
    std::string name;
    std::string slug;
  } cases[] = {
      {"  General Chat ", "general-chat"}, {"##news", "news"},       {"a - b", "a-b"},
      {"--x--", "x"},                       {"a-!-b", "a-b"},         {"Çay_Saati", "çay-saati"},
      {"!!!", "genel"},                     {"###", "genel"},         {"", "genel"},
      {"a#b", "ab"},                        {"\u3000Tab\there", "tab-here"},
      {std::string(60, 'Q'), std::string(48, 'q')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slugify_channel_name(c.name), c.slug) << c.name;
  }
  // The cut comes after the dashes are trimmed, so a slug may end in one.
  EXPECT_EQ(slugify_channel_name(std::string(47, 'a') + " b"), std::string(47, 'a') + "-");
}

TEST(SpaceModels, ReadsStoredTextsLeniently) {
  EXPECT_EQ(read_space_role("owner"), SpaceRole::Owner);
  EXPECT_EQ(read_space_role("guest"), SpaceRole::Guest);
  // Matching is case-sensitive, and a text that matches no value falls back instead of failing.
  EXPECT_EQ(read_space_role("Owner"), SpaceRole::Member);
  EXPECT_EQ(read_transport_policy("lan_only"), SpaceTransportPolicy::LanOnly);
  EXPECT_EQ(read_transport_policy("LAN_ONLY"), SpaceTransportPolicy::ZinthoralServer);
  EXPECT_EQ(read_write_policy("moderators_and_above"), ChannelWritePolicy::ModeratorsAndAbove);
  EXPECT_EQ(read_write_policy("Moderators_and_above"), ChannelWritePolicy::AllMembers);
  // Anything below 1 reads as 1, so a negative number never wraps into a huge unsigned epoch.
  EXPECT_EQ(read_epoch(0), 1u);
  EXPECT_EQ(read_epoch(-4), 1u);
  EXPECT_EQ(read_epoch(7), 7u);
}

TEST(SpaceModels, IdentifiersHaveTheirForms) {
  const std::string space = new_space_id(system_random());
  const std::string channel = new_channel_id(system_random());
  ASSERT_EQ(space.size(), 20u);
  EXPECT_EQ(space.substr(0, 4), "spc_");
  // The 20 characters are the prefix's four and 16 of the UUID without its dashes, where the
  // version digit has index 12.
  EXPECT_EQ(space[4 + 12], '4');  // the UUID's version digit
  ASSERT_EQ(channel.size(), 15u);
  EXPECT_EQ(channel.substr(0, 3), "ch_");
  EXPECT_NE(new_space_id(system_random()), space);
}

TEST(SpaceModels, SortsMembersByRankThenLowerCasedName) {
  auto member = [](std::string name, SpaceRole role) {
    return SpaceMemberDto{.peer_id = name, .display_name = name, .role = role};
  };
  // "bob" and "Bob" tie once lower-cased, so the expected order also checks that equal names stay
  // as they came.
  std::vector<SpaceMemberDto> members{member("Zed", SpaceRole::Owner), member("bob", SpaceRole::Member),
                                      member("Amy", SpaceRole::Admin), member("Bob", SpaceRole::Member),
                                      member("al", SpaceRole::Guest)};
  sort_members(members);
  std::vector<std::string> order;
  for (const auto& m : members) {
    order.push_back(m.display_name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Zed", "Amy", "bob", "Bob", "al"}));
}

TEST(SpaceModels, ProofShortensItsPreview) {
  crypto::group::GroupCiphertext message;
  message.epoch = 3;
  message.generation = 2;
  message.signature_b64 = std::string(88, 'S');
  message.confirmation_tag_short = "0011223344556677";
  // Ten bytes make 16 base64 characters, padding included, so this preview stays whole.
  message.ciphertext.assign(10, 0xAB);
  auto proof = build_space_ciphertext_proof(message);
  EXPECT_EQ(proof.protocol, kSpaceProofProtocol);
  EXPECT_EQ(proof.wire_preview_b64.size(), 16u);
  EXPECT_EQ(proof.sender_sig_short, std::string(16, 'S'));
  EXPECT_EQ(proof.ciphertext_sha256.size(), 16u);
  EXPECT_EQ(proof.ciphertext_bytes, 10u);

  // Sixty bytes make 80 base64 characters, more than the 72 shown, so the preview is cut.
  message.ciphertext.assign(60, 0xCD);
  proof = build_space_ciphertext_proof(message);
  EXPECT_EQ(proof.wire_preview_b64.size(), 72u + 3u);  // the ellipsis is three bytes of UTF-8
  EXPECT_EQ(proof.wire_preview_b64.substr(72), "\u2026");
  // Position 1 is right behind the opening brace: the protocol has to be the first key.
  EXPECT_EQ(json::to_compact(proof).find("\"protocol\""), 1u);
}

}  // namespace
}  // namespace quorvane::store::space
