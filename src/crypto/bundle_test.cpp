/*
 * Checks how pre-key bundles are built, written as JSON, read back, verified and carried in invite
 * links. A helper owner supplies real keys and a valid signature, and the refusal tests then
 * damage one part of the bundle or its text. Parsing and verification are tested apart, because
 * the JSON reader accepts a bundle whose signature is wrong, while the link reader does both.
 * Expected messages are compared closely, often down to the column or offset.
 */
#include "crypto/bundle.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "crypto/test_random.hpp"

namespace quorvane::crypto {
namespace {

// Members are initialised in the order they are declared, and the keys depend on that: `random`
// and `clock` must exist before `identity`, `spk` and `opk` are generated from them.
struct Owner {
  testing::CountingRandom random{1};
  ManualClock clock{1'700'000'000'000};
  IdentityKeyPair identity = IdentityKeyPair::generate(random);
  SignedPreKeyPair spk = identity.generate_signed_prekey(1, random, clock);
  OneTimePreKeyPair opk = OneTimePreKeyPair::generate(7, random);

  PreKeyBundle bundle(std::string name = "Alice", bool with_opk = false) const {
    return PreKeyBundle::build(identity, std::move(name), spk,
                               with_opk ? std::optional(opk.to_public()) : std::nullopt, std::nullopt);
  }
};

std::string read_error(std::string_view text) {
  auto read = json::from_text<PreKeyBundle>(text);
  return read ? "ok" : read.error().to_string();
}

// Replaces the first occurrence of `from` in `text`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Text without a match comes back unchanged. In the refusal tests that would read as "ok" and
  // fail the expectation, so a stale pattern cannot pass unnoticed.
  const auto at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(PreKeyBundle, BuildsAVerifiedBundleWithoutOptionalKeys) {
  const Owner owner;
  const PreKeyBundle bundle = owner.bundle();
  EXPECT_EQ(bundle.peer_id, owner.identity.peer_id());
  EXPECT_EQ(bundle.spk_id, 1u);
  // 64 signature bytes are 21 groups of three and one byte over: 84 + 2 = 86 characters without
  // padding.
  EXPECT_EQ(bundle.spk_signature_b64.size(), 86u);
  EXPECT_TRUE(bundle.verify());

  const std::string text = json::to_compact(bundle);
  EXPECT_EQ(text.find("opk"), std::string::npos);
  EXPECT_EQ(text.find("relay_url"), std::string::npos);
  EXPECT_EQ(text.substr(0, 11), "{\"peer_id\":");
  // With both optional members absent, the signature is the last member written.
  EXPECT_TRUE(text.ends_with("\"spk_signature_b64\":\"" + bundle.spk_signature_b64 + "\"}"));
}

TEST(PreKeyBundle, JsonRoundTripsToTheSameBytes) {
  const Owner owner;
  // The name holds a non-ASCII letter, quotes and a line break, so that both escaping and plain
  // UTF-8 output are covered.
  PreKeyBundle bundle = owner.bundle("Zoë \"Z\"\n", true);
  bundle.relay_url = "https://relay.example/api";
  const std::string text = json::to_compact(bundle);
  auto back = json::from_text<PreKeyBundle>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, bundle);
  // Equal structs alone would not show that the text is stable; writing the copy again must give
  // identical bytes.
  EXPECT_EQ(json::to_compact(*back), text);
  EXPECT_NE(text.find("\"opk\":{\"id\":7,\"public\":["), std::string::npos);
  EXPECT_NE(text.find("Zoë \\\"Z\\\"\\n"), std::string::npos);
}

TEST(PreKeyBundle, ReaderAcceptsOtherOrdersNullsAndArrays) {
  const Owner owner;
  const PreKeyBundle bundle = owner.bundle();
  const json::Json written = json::to_value(bundle);

  // The same bundle in an awkward form: explicit nulls for the optional members, an unknown nested
  // member, and the rest back to front.
  json::Json reordered = json::Json::object();
  reordered["relay_url"] = nullptr;
  reordered["opk"] = nullptr;
  reordered["extra"] = {{"nested", {1, 2, {{"x", nullptr}}}}};
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    reordered[it.key()] = it.value();
  }
  auto read = json::from_text<PreKeyBundle>(" \n" + json::dump_compact(reordered) + "\t ");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, bundle);

  json::Json positional = json::Json::array();
  // The absent optional members were never written, so this array has seven elements. Two more are
  // added below, null for `opk` and a text for `relay_url`, and a tenth must be refused.
  for (const auto& item : written) {
    positional.push_back(item);
  }
  auto from_array = json::from_text<PreKeyBundle>(json::dump_compact(positional));
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(*from_array, bundle);
  positional.push_back(nullptr);
  positional.push_back("wss://relay");
  EXPECT_EQ(json::from_text<PreKeyBundle>(json::dump_compact(positional)).value().relay_url, "wss://relay");
  positional.push_back(1);
  EXPECT_FALSE(json::from_text<PreKeyBundle>(json::dump_compact(positional)));
}

TEST(PreKeyBundle, ReaderRefusals) {
  const Owner owner;
  const std::string text = json::to_compact(owner.bundle());
  const std::string key32 = json::dump_compact(json::to_value(owner.bundle().ik_dh_pub));
  std::string short_key = json::dump_compact(json::to_value(owner.bundle().ik_dh_pub));
  // Cutting at the last comma drops the final number, which leaves a well-formed array of 31
  // elements.
  short_key = short_key.substr(0, short_key.rfind(',')) + "]";

  EXPECT_TRUE(read_error(replaced(text, ",\"spk_id\":1", "")).starts_with("missing field `spk_id` at line 1"));
  // The extra name goes in right after the opening brace, so the bundle's own `display_name` is
  // the one reported as the duplicate.
  EXPECT_TRUE(read_error(replaced(text, "{", "{\"display_name\":\"x\","))
                  .starts_with("duplicate field `display_name` at line 1"));
  EXPECT_TRUE(read_error(replaced(text, key32, "\"AAAA\""))
                  .starts_with("invalid type: string \"AAAA\", expected an array of length 32"));
  EXPECT_TRUE(read_error(replaced(text, key32, short_key)).starts_with("invalid length 31, expected an array of length 32"));
  // The added 256 is both out of range for a byte and a 33rd element. It stands first, so the
  // range fault is the one reported.
  EXPECT_TRUE(read_error(replaced(text, key32, replaced(key32, "[", "[256,"))).starts_with("invalid value: integer `256`"));
  EXPECT_EQ(read_error("[\"a\",\"b\"]"), "invalid length 2, expected struct PreKeyBundle with 9 elements at line 1 column 9");
  EXPECT_EQ(read_error("true"), "invalid type: boolean `true`, expected struct PreKeyBundle at line 1 column 4");
  EXPECT_EQ(read_error(text + "x"), "trailing characters at line 1 column " + std::to_string(text.size() + 1));
}

TEST(PreKeyBundle, VerifyChecksIdentifierThenSignature) {
  const Owner owner;
  const PreKeyBundle good = owner.bundle();
  const CryptoError mismatch = CryptoError::PeerIdMismatch{};
  const CryptoError invalid = CryptoError::InvalidSignature{};

  PreKeyBundle upper = good;
  // Changes letter case only after the first five characters, which stay as they are. The check
  // below makes sure that there was a letter to change.
  std::transform(upper.peer_id.begin() + 5, upper.peer_id.end(), upper.peer_id.begin() + 5,
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  ASSERT_NE(upper.peer_id, good.peer_id);
  EXPECT_EQ(upper.verify().error(), mismatch);
  PreKeyBundle swapped = good;
  // Swapping the keys alters what the identifier is derived from. The unreadable signature would
  // give a different error if it were examined first.
  std::swap(swapped.ik_sign_pub, swapped.ik_dh_pub);
  swapped.spk_signature_b64 = "not base64!";
  EXPECT_EQ(swapped.verify().error(), mismatch);  // the signature is not looked at

  const auto signature = base64::decode_url(good.spk_signature_b64).value();
  auto with_signature = [&](std::string text) {
    PreKeyBundle b = good;
    b.spk_signature_b64 = std::move(text);
    return b.verify();
  };
  std::vector<std::uint8_t> flipped = signature;
  flipped[10] ^= 1;
  const std::vector<std::uint8_t> short_sig(signature.begin(), signature.end() - 1);
  std::vector<std::uint8_t> long_sig = signature;
  long_sig.push_back(0);
  // The first two texts carry padding, which the URL-safe decoder refuses. The next two decode to
  // 63 and 65 bytes and stop at the length check. Only the last one, with a single bit flipped in
  // 64 bytes, reaches the Ed25519 check.
  const std::string signature_cases[] = {
      base64::encode(signature, base64::Alphabet::Standard),  // padded, standard alphabet
      good.spk_signature_b64 + "==",
      base64::encode_url(short_sig),
      base64::encode_url(long_sig),
      base64::encode_url(flipped),
  };
  for (const auto& text : signature_cases) {
    EXPECT_EQ(with_signature(text).error(), invalid) << text;
  }
  // The key and signature are untouched; the new id alone must fail, because it is part of the
  // signed message.
  PreKeyBundle other_spk = good;
  other_spk.spk_id = 2;
  EXPECT_EQ(other_spk.verify().error(), invalid);

  // Pins down what the signature does not cover: these three members can be replaced on the way
  // and the bundle still verifies.
  PreKeyBundle unbound = good;
  unbound.display_name = "Mallory";
  unbound.opk = PublicOneTimePreKey{9, {}};
  unbound.relay_url = "https://elsewhere";
  EXPECT_TRUE(unbound.verify());
}

TEST(InviteLink, RoundTripsAndKeepsTheOneTimePreKey) {
  const Owner owner;
  const PreKeyBundle bundle = owner.bundle("Alice", true);
  const std::string link = bundle.to_invite_uri().value();
  EXPECT_TRUE(link.starts_with("quorvane://invite/"));
  // The search starts after the prefix, whose colon and slashes are not in the Base64 alphabet.
  EXPECT_EQ(link.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", kInviteUriPrefix.size()),
            std::string::npos);
  auto back = PreKeyBundle::from_invite_uri(link);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, bundle);
  ASSERT_TRUE(back->opk);
  EXPECT_EQ(back->opk->id, 7u);
  EXPECT_EQ(PreKeyBundle::from_invite_uri(" \t\r\n" + link + "\n\xE3\x80\x80").value(), bundle);  // U+3000 too
}

TEST(InviteLink, FailureTexts) {
  const Owner owner;
  // A display name that makes the encoded text's length not a multiple of 4.
  std::string link;
  // The first test guards the subtraction, which would wrap around while `link` is empty. Each
  // added letter makes the JSON one byte longer, so at most two passes are needed: if "A" gives a
  // multiple of three bytes, "Aa" does not.
  for (std::string name = "A"; link.empty() || (link.size() - kInviteUriPrefix.size()) % 4 == 0; name += "a") {
    link = owner.bundle(name).to_invite_uri().value();
  }
  const std::string body = link.substr(kInviteUriPrefix.size());
  std::string padded = link;
  while ((padded.size() - kInviteUriPrefix.size()) % 4 != 0) {
    padded += '=';
  }
  // The line break lands after eight characters of the body, hence "symbol 10, offset 8" below: 10
  // is its byte value.
  const std::string broken = link.substr(0, kInviteUriPrefix.size() + 8) + "\n" + link.substr(kInviteUriPrefix.size() + 8);
  const std::string prefix_only(kInviteUriPrefix);
  struct Case {
    std::string link;
    std::string display;
  };
  // "e30" decodes to "{}", so it fails only in the JSON reader. "e31" has a last character whose
  // two spare bits are not zero, and a lone "A" carries six bits, too few for a byte. The
  // upper-case scheme shows that the prefix is matched with regard to letter case.
  const Case cases[] = {
      {"QUORVANE://invite/" + body, "invalid or unsupported invite bundle: missing quorvane://invite/ prefix"},
      {"quorvane://invit", "invalid or unsupported invite bundle: missing quorvane://invite/ prefix"},
      {broken, "invalid or unsupported invite bundle: Invalid symbol 10, offset 8."},
      {padded, "invalid or unsupported invite bundle: Invalid padding"},
      {prefix_only, "invalid or unsupported invite bundle: EOF while parsing a value at line 1 column 0"},
      {prefix_only + "e30", "invalid or unsupported invite bundle: missing field `peer_id` at line 1 column 2"},
      {prefix_only + "A", "invalid or unsupported invite bundle: Invalid input length: 1"},
      {prefix_only + "e31", "invalid or unsupported invite bundle: Invalid last symbol 49, offset 2."},
  };
  for (const auto& c : cases) {
    auto result = PreKeyBundle::from_invite_uri(c.link);
    ASSERT_FALSE(result) << c.link;
    EXPECT_EQ(result.error().to_string(), c.display) << c.link;
  }

  PreKeyBundle forged = owner.bundle();
  forged.spk_id = 5;  // signature no longer matches
  // `to_invite_uri` encodes the forged bundle without complaint. The refusal comes from reading,
  // and its kind is not turned into InvalidInviteBundle.
  auto refused = PreKeyBundle::from_invite_uri(forged.to_invite_uri().value());
  EXPECT_EQ(refused.error(), CryptoError(CryptoError::InvalidSignature{}));
}

}  // namespace
}  // namespace quorvane::crypto
