/*
 * Tests the signed workspace events in two groups. The layout tests build records by hand, without
 * signatures, and compare signing_bytes() with expected strings written out byte by byte. The
 * SignedEvents tests sign with real key pairs, then change fields, keys or signature texts and
 * expect verify() to refuse them. The last of these shows why delimited texts may not hold a zero
 * byte.
 */
#include <functional>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "crypto/group/group_testkit.hpp"
#include "crypto/group/signature.hpp"
#include "crypto/group/signed_channel_events.hpp"
#include "crypto/group/signed_commit.hpp"

namespace quorvane::crypto::group {
namespace {

using testkit::as_string;
using testkit::raw;
using A = SpaceControlAction;

// Built with an explicit length, because a "\0" literal added to a string would end at its first
// zero byte and add nothing.
const std::string Z(1, '\0');
// 0x0102030405060708 big-endian.
const std::string kTimeBytes = raw({1, 2, 3, 4, 5, 6, 7, 8});
// All eight bytes differ, so a wrong byte order or a narrower integer shows up in the comparison.
constexpr std::int64_t kTime = 0x0102030405060708;
const SecretText kSecretText{"AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="};

// A refused record is reported with its error and yields an empty string, so the caller's
// comparison fails instead of reading an absent value.
template <class R>
std::string input_of(const R& record) {
  auto bytes = record.signing_bytes();
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? as_string(*bytes) : std::string();
}

// These samples are filled by position, in the order the members are declared. Their signatures
// stay empty because signing_bytes() leaves that field out.
SignedSpaceReaction reaction() { return {"spc_1", "ch_1", "m1", "quor_a", "\xF0\x9F\x91\x8D", true, kTime, ""}; }
SignedSpaceMessageEdit edit() { return {"spc_1", "ch_1", "m1", "quor_a", "new text", kTime, ""}; }
SignedSpaceMessageDelete deletion() { return {"spc_1", "ch_1", "m1", "quor_a", kTime, ""}; }
SignedSpaceFileChunk chunk() { return {"spc_1", "att_1", 3, 10, "AQID", "quor_a", kTime, ""}; }
SignedSpaceHuddleSignal huddle() {
  return {"spc_1", "ch_1", "quor_a", "quor_b", HuddleSignalKind::Offer, true, "v=0", std::nullopt, kTime, ""};
}
SignedSpaceCommit commit() {
  // 258 is 0x0102, so two of the epoch's bytes are non-zero and their order is visible. The
  // negative time shows that a signed integer is written in two's complement: -2 gives seven bytes
  // ff and then fe.
  return {"c1", "spc_1", 258, "quor_a", -2, {A::PinMessage{"ch_1", "m1", false}}, ""};
}
SpaceWelcomeBundle welcome() {
  return {testkit::sample_metadata(), {}, {}, kSecretText, "quor_a", 1, ""};
}

TEST(SignedEventLayout, ReactionEditDeletion) {
  // No zero byte follows the emoji: one flag byte and eight time bytes end the input, so the
  // emoji's end is known from the total length. The edit below does put a zero byte after its
  // text.
  EXPECT_EQ(input_of(reaction()), "quorvane:mls:react:v1:spc_1" + Z + "ch_1" + Z + "m1" + Z + "quor_a" + Z +
                                      "\xF0\x9F\x91\x8D" + raw({1}) + kTimeBytes);
  EXPECT_EQ(input_of(edit()),
            "quorvane:mls:edit:v1:spc_1" + Z + "ch_1" + Z + "m1" + Z + "quor_a" + Z + "new text" + Z + kTimeBytes);
  EXPECT_EQ(input_of(deletion()),
            "quorvane:mls:delete:v1:spc_1" + Z + "ch_1" + Z + "m1" + Z + "quor_a" + Z + kTimeBytes);

  auto withdrawn = reaction();
  withdrawn.active = false;
  const std::string on = input_of(reaction());
  const std::string off = input_of(withdrawn);
  // Equal sizes are required first, as the loop indexes both strings by the length of one.
  // Withdrawing a reaction must change the flag byte and nothing else.
  ASSERT_EQ(on.size(), off.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < on.size(); ++i) differing += on[i] != off[i] ? 1 : 0;
  EXPECT_EQ(differing, 1u);
}

TEST(SignedEventLayout, FileChunkHashesTheBase64Text) {
  // The expected digest covers the four characters "AQID", not the three chunk bytes they encode.
  // Index 3 and total 10 take two bytes each, giving 00 03 00 0a, with no separator around them.
  const auto digest = hex::decode("b70035bb783a47bf61ac3ff70b005308e167ee984365690e638c1481b8ca2936");
  EXPECT_EQ(input_of(chunk()), "quorvane:mls:chunk:v1:spc_1" + Z + "att_1" + Z + raw({0, 3, 0, 10}) + "quor_a" + Z +
                                   kTimeBytes + as_string(*digest));
}

TEST(SignedEventLayout, HuddleSignal) {
  // The kind is written as JSON, so its quotes are signed too. The absent candidate leaves nothing
  // between the zero byte after the sdp and the time.
  EXPECT_EQ(input_of(huddle()), "Quorvane-Space-Huddle-v1spc_1" + Z + "ch_1" + Z + "quor_a" + Z + "quor_b" + Z +
                                    "\"offer\"" + raw({1}) + "v=0" + Z + kTimeBytes);

  // The opposite case: without a target, the zero byte that ends the actor meets the one that ends
  // the target. Without an sdp, its zero byte directly follows the flag. The candidate has no zero
  // byte after it, as the eight time bytes close the input.
  auto for_everyone = huddle();
  for_everyone.kind = HuddleSignalKind::IceCandidate;
  for_everyone.muted = false;
  for_everyone.target_peer_id.reset();
  for_everyone.sdp.reset();
  for_everyone.candidate_json = R"({"c":1})";
  EXPECT_EQ(input_of(for_everyone), "Quorvane-Space-Huddle-v1spc_1" + Z + "ch_1" + Z + "quor_a" + Z + Z +
                                        "\"ice_candidate\"" + raw({0}) + Z + R"({"c":1})" + kTimeBytes);

  // Absent and empty optional texts sign the same bytes.
  auto empty_texts = for_everyone;
  // Only the bytes coincide: as values the two records differ, since an absent optional and one
  // holding an empty string compare unequal.
  empty_texts.target_peer_id = "";
  empty_texts.sdp = "";
  EXPECT_EQ(input_of(empty_texts), input_of(for_everyone));
}

TEST(SignedEventLayout, CommitEndsWithTheActionJson) {
  // The JSON is spelled out because the signature covers its text, not its meaning: another key
  // order or an added space would break signatures.
  EXPECT_EQ(input_of(commit()), "quorvane:mls:commit:v1:c1" + Z + "spc_1" + Z + raw({0, 0, 0, 0, 0, 0, 1, 2}) +
                                    "quor_a" + Z + raw({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}) +
                                    R"({"type":"pin_message","channel_id":"ch_1","msg_id":"m1","pinned":false})");
}

TEST(SignedEventLayout, WelcomeKeepsItsSeparatorsWithEmptyLists) {
  // Written by hand rather than with the codec, so a change in the codec's output cannot go
  // unnoticed. An absent relay_url is signed as null, not left out.
  const std::string metadata_json =
      R"({"space_id":"spc_0123456789abcdef","name":"Team","description":"Our team","transport_policy":"hybrid",)"
      R"("relay_url":null,"allow_lan_hybrid":true,"epoch":4,"created_at_ms":1700000000002,)"
      R"("created_by":"quor_aaaaaaaaaaaaaaaaaaaaaaaa"})";
  EXPECT_EQ(input_of(welcome()), "quorvane:mls:welcome:v1:quor_a" + Z + raw({0, 0, 0, 0, 0, 0, 0, 1}) +
                                     metadata_json + Z + "[]" + Z + "[]" + Z + std::string(kSecretText.view()));

  // Here the elements come from the codec itself, so this part checks the brackets and separators
  // around them, not their own JSON.
  auto full = welcome();
  full.channels = {testkit::sample_channel()};
  full.members = {testkit::sample_member("quor_x")};
  EXPECT_EQ(input_of(full), "quorvane:mls:welcome:v1:quor_a" + Z + raw({0, 0, 0, 0, 0, 0, 0, 1}) + metadata_json +
                                Z + "[" + json::to_compact(full.channels[0]) + "]" + Z + "[" +
                                json::to_compact(full.members[0]) + "]" + Z + std::string(kSecretText.view()));
}

// Alice signs in nearly every test; Bob mostly supplies a valid key that is not the signer's.
class SignedEvents : public ::testing::Test {
 protected:
  IdentityKeyPair alice = testkit::identity(1);
  IdentityKeyPair bob = testkit::identity(100);
};

TEST_F(SignedEvents, BuiltRecordsVerifyOnlyUnderTheSignersKey) {
  auto r = SignedSpaceReaction::build_and_sign(alice, "spc_1", "ch_1", "m1", "x", true, 5);
  auto e = SignedSpaceMessageEdit::build_and_sign(alice, "spc_1", "ch_1", "m1", "t", 5);
  auto d = SignedSpaceMessageDelete::build_and_sign(alice, "spc_1", "ch_1", "m1", 5);
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  auto f = SignedSpaceFileChunk::build_and_sign(alice, "spc_1", "att_1", 0, 1, bytes, 5);
  auto h = SignedSpaceHuddleSignal::build_and_sign(alice, "spc_1", "ch_1", std::nullopt, HuddleSignalKind::Join,
                                                   false, std::nullopt, std::nullopt, 5);
  auto c = SignedSpaceCommit::build_and_sign(alice, "c1", "spc_1", 1, 5, {A::DeleteChannel{"ch_1"}});
  Key32 secret;
  secret.data()[0] = 9;
  auto w = SpaceWelcomeBundle::build_and_sign(alice, testkit::sample_metadata(), {testkit::sample_channel()},
                                              {testkit::member_of(alice, SpaceRole::Owner)}, secret, 5);
  // Stops the test before the results are dereferenced below, which is not allowed for one that
  // holds an error.
  ASSERT_TRUE(r && e && d && f && h && c && w);
  EXPECT_EQ(f->data_b64, "AQID");
  EXPECT_EQ(w->epoch_secret_b64.view(), base64::encode(secret.span()));
  auto decoded = w->decode_epoch_secret();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, secret);

  // One generic check serves all seven record types, which share signer_peer_id(), signature_b64
  // and verify(). A signature of 64 bytes fills 22 Base64 groups of four characters, hence 88.
  auto check = [&](const auto& record) {
    EXPECT_EQ(record.signer_peer_id(), alice.peer_id());
    EXPECT_EQ(record.signature_b64.size(), 88u);
    EXPECT_TRUE(record.verify(alice.ik_sign_pub()));
    EXPECT_EQ(record.verify(bob.ik_sign_pub()), std::unexpected(CryptoError(CryptoError::InvalidSignature{})));
  };
  check(*r);
  check(*e);
  check(*d);
  check(*f);
  check(*h);
  check(*c);
  check(*w);
}

template <class R>
void expect_every_change_breaks(const R& signed_record, const PublicKey32& key,
                                const std::vector<std::function<void(R&)>>& changes) {
  // The untouched record must verify first; otherwise a wrong key would make every change below
  // appear to be caught.
  ASSERT_TRUE(signed_record.verify(key));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // Each change starts from a fresh copy, so one that goes undetected is not hidden by an
    // earlier one.
    R changed = signed_record;
    changes[i](changed);
    EXPECT_EQ(changed.verify(key), std::unexpected(CryptoError(CryptoError::InvalidSignature{}))) << "change " << i;
  }
}

TEST_F(SignedEvents, ChangingAnySignedFieldBreaksTheSignature) {
  const auto key = alice.ik_sign_pub();
  // A well-formed signature by the same key over another target, so the refusal comes from the
  // mismatch and not from the text's form.
  auto other_signature = SignedSpaceReaction::build_and_sign(alice, "spc_1", "ch_1", "m2", "x", true, 5);
  expect_every_change_breaks<SignedSpaceReaction>(
      *SignedSpaceReaction::build_and_sign(alice, "spc_1", "ch_1", "m1", "x", true, 5), key,
      {[](auto& x) { x.space_id += "1"; }, [](auto& x) { x.channel_id += "1"; },
       [](auto& x) { x.target_msg_id += "1"; }, [](auto& x) { x.actor_peer_id += "1"; },
       [](auto& x) { x.emoji = "y"; }, [](auto& x) { x.active = false; }, [](auto& x) { x.timestamp_ms = 6; },
       [&](auto& x) { x.signature_b64 = other_signature->signature_b64; }});
  expect_every_change_breaks<SignedSpaceMessageEdit>(
      *SignedSpaceMessageEdit::build_and_sign(alice, "spc_1", "ch_1", "m1", "t", 5), key,
      {[](auto& x) { x.new_text = "u"; }, [](auto& x) { x.target_msg_id = "m2"; },
       [](auto& x) { x.timestamp_ms = -5; }});
  expect_every_change_breaks<SignedSpaceMessageDelete>(
      *SignedSpaceMessageDelete::build_and_sign(alice, "spc_1", "ch_1", "m1", 5), key,
      {[](auto& x) { x.channel_id = "ch_2"; }, [](auto& x) { x.timestamp_ms = 4; }});
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  // The chunk data enters the signing input only through its hash, so altering one Base64
  // character must still be noticed.
  expect_every_change_breaks<SignedSpaceFileChunk>(
      *SignedSpaceFileChunk::build_and_sign(alice, "spc_1", "att_1", 0, 2, bytes, 5), key,
      {[](auto& x) { x.chunk_index = 1; }, [](auto& x) { x.total_chunks = 3; },
       [](auto& x) { x.data_b64[0] = 'B'; }, [](auto& x) { x.attachment_id = "att_2"; }});
  // The candidate is absent in the signed record and becomes "{}". An empty string would not do
  // here, because it signs the same bytes as an absent one.
  expect_every_change_breaks<SignedSpaceHuddleSignal>(
      *SignedSpaceHuddleSignal::build_and_sign(alice, "spc_1", "ch_1", "quor_b", HuddleSignalKind::Answer, false,
                                               "sdp", std::nullopt, 5),
      key,
      {[](auto& x) { x.muted = true; }, [](auto& x) { x.kind = HuddleSignalKind::Offer; },
       [](auto& x) { x.target_peer_id.reset(); }, [](auto& x) { x.sdp = "sdq"; },
       [](auto& x) { x.candidate_json = "{}"; }});
  // These changes reach inside the action, down to one bit of the member's key, and the last one
  // swaps the whole action for another kind. std::get would throw if the action did not hold an
  // AddMember.
  expect_every_change_breaks<SignedSpaceCommit>(
      *SignedSpaceCommit::build_and_sign(alice, "c1", "spc_1", 7, 5,
                                         {A::AddMember{testkit::sample_member("quor_n"), 8, kSecretText}}),
      key,
      {[](auto& x) { x.commit_id = "c2"; }, [](auto& x) { x.base_epoch = 8; },
       [](auto& x) { std::get<A::AddMember>(x.action.value).next_epoch = 9; },
       [](auto& x) { std::get<A::AddMember>(x.action.value).member.role = SpaceRole::Admin; },
       [](auto& x) { std::get<A::AddMember>(x.action.value).member.ik_dh_pub[0] ^= 1; },
       [](auto& x) { std::get<A::AddMember>(x.action.value).next_epoch_secret_b64 = SecretText("x"); },
       [](auto& x) { x.action = {A::DeleteChannel{"ch_1"}}; }});
  Key32 secret;
  // Turning the absent relay_url into an empty text does break this signature, unlike the optional
  // texts of a huddle signal: the JSON changes from null to "". Clearing the members likewise
  // changes the signed list to "[]".
  expect_every_change_breaks<SpaceWelcomeBundle>(
      *SpaceWelcomeBundle::build_and_sign(alice, testkit::sample_metadata(), {testkit::sample_channel()},
                                          {testkit::sample_member("quor_m")}, secret, 5),
      key,
      {[](auto& x) { x.metadata.epoch = 5; }, [](auto& x) { x.metadata.relay_url = ""; },
       [](auto& x) { x.channels[0].topic = "other"; }, [](auto& x) { x.members[0].display_name = "Eve"; },
       [](auto& x) { x.members.clear(); }, [](auto& x) { x.inviter_peer_id = "quor_z"; },
       [](auto& x) { x.created_at_ms = 6; },
       [](auto& x) { x.epoch_secret_b64 = SecretText("B" + std::string(x.epoch_secret_b64.view().substr(1))); }});
}

TEST_F(SignedEvents, VerifyDoesNotTieTheNamedActorToTheKey) {
  auto record = *SignedSpaceMessageDelete::build_and_sign(bob, "spc_1", "ch_1", "m1", 5);
  record.actor_peer_id = alice.peer_id();
  // sign_record keeps the actor it finds, so Bob's signature ends up on a record that names Alice.
  // It verifies under Bob's key, which is why the caller must look up the stored key of
  // signer_peer_id(); with Alice's key the record is refused.
  auto resigned = sign_record(bob, record);
  ASSERT_TRUE(resigned);
  EXPECT_TRUE(resigned->verify(bob.ik_sign_pub()));
  EXPECT_FALSE(resigned->verify(alice.ik_sign_pub()));
  EXPECT_EQ(resigned->signer_peer_id(), alice.peer_id());
}

TEST_F(SignedEvents, RefusesMalformedSignatureTexts) {
  auto record = *SignedSpaceReaction::build_and_sign(alice, "spc_1", "ch_1", "m1", "x", true, 5);
  const auto signature = *base64::decode(record.signature_b64);
  std::vector<std::uint8_t> shorter(signature.begin(), signature.end() - 1);
  std::vector<std::uint8_t> longer = signature;
  longer.push_back(0);
  // In order: the padding cut off, a line break in the middle, 63 bytes, 65 bytes, no text, and
  // one padding sign too many. All must give InvalidSignature, so callers need not handle a
  // separate decoding error.
  const std::string texts[] = {
      record.signature_b64.substr(0, 86),
      record.signature_b64.substr(0, 44) + "\n" + record.signature_b64.substr(44),
      base64::encode(shorter),
      base64::encode(longer),
      "",
      record.signature_b64 + "=",
  };
  for (const auto& text : texts) {
    auto changed = record;
    changed.signature_b64 = text;
    EXPECT_EQ(changed.verify(alice.ik_sign_pub()), std::unexpected(CryptoError(CryptoError::InvalidSignature{})))
        << text;
  }
  // An unusable key is reported in the same way as a wrong signature.
  PublicKey32 not_a_point{};
  not_a_point.fill(0xff);
  EXPECT_EQ(record.verify(not_a_point), std::unexpected(CryptoError(CryptoError::InvalidSignature{})));
}

TEST_F(SignedEvents, WelcomeSecretDecodingReportsTheLength) {
  auto with_secret = [](std::string text) {
    auto w = welcome();
    w.epoch_secret_b64 = SecretText(std::move(text));
    return w.decode_epoch_secret();
  };
  // 31, 32 and 33 bytes all encode to 44 characters, so the length can only be judged after
  // decoding.
  EXPECT_EQ(with_secret(base64::encode(std::vector<std::uint8_t>(31, 1))).error(),
            CryptoError(CryptoError::InvalidKeyLength{32, 31}));
  EXPECT_EQ(with_secret(base64::encode(std::vector<std::uint8_t>(33, 1))).error(),
            CryptoError(CryptoError::InvalidKeyLength{32, 33}));
  // The asterisk is outside the Base64 alphabet, so there is no decoded length to report and the
  // error carries 0.
  EXPECT_EQ(with_secret("AAAA*AAA").error(), CryptoError(CryptoError::InvalidKeyLength{32, 0}));
  EXPECT_TRUE(with_secret(std::string(kSecretText.view())));
}

// Without the refusal these two different edits would sign the same bytes,
// so a signature over one would verify the other.
TEST_F(SignedEvents, ZeroBytesCannotShiftDelimitedFields) {
  // The first record has the text x 00 y; the second moves "x" into the actor and keeps only "y"
  // as its text. Joined with separators, both would read quor_a 00 x 00 y 00.
  const SignedSpaceMessageEdit first{"spc_1", "ch_1", "m1", "quor_a", "x" + Z + "y", 5, ""};
  SignedSpaceMessageEdit second{"spc_1", "ch_1", "m1", "quor_a" + Z + "x", "y", 5, ""};
  const std::string shared_bytes =
      "quorvane:mls:edit:v1:spc_1" + Z + "ch_1" + Z + "m1" + Z + "quor_a" + Z + "x" + Z + "y" + Z +
      raw({0, 0, 0, 0, 0, 0, 0, 5});

  EXPECT_EQ(first.signing_bytes().error().to_string(),
            "serialization error: field `new_text` must not contain a zero byte");
  EXPECT_EQ(second.signing_bytes().error().to_string(),
            "serialization error: field `actor_peer_id` must not contain a zero byte");
  // Signing the shared bytes directly goes around build_and_sign, so the signature itself is valid
  // for them. verify() must still fail, because the second record's signing input is refused.
  const std::vector<std::uint8_t> message(shared_bytes.begin(), shared_bytes.end());
  second.signature_b64 = base64::encode(alice.sign(message));
  EXPECT_FALSE(second.verify(alice.ik_sign_pub()));

  // Building reports the same error as signing_bytes(), with the field's name. The next two checks
  // cover an optional text and a commit's own id.
  auto built = SignedSpaceMessageEdit::build_and_sign(alice, "spc_1", "ch_1", "m1", "a" + Z + "b", 5);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), CryptoError(CryptoError::Serialization{"field `new_text` must not contain a zero byte"}));
  EXPECT_FALSE(SignedSpaceHuddleSignal::build_and_sign(alice, "spc_1", "ch_1", std::nullopt, HuddleSignalKind::Join,
                                                       false, "a" + Z, std::nullopt, 5));
  EXPECT_FALSE(SignedSpaceCommit::build_and_sign(alice, "c" + Z, "spc_1", 1, 5, {A::DeleteChannel{"x"}}));
  // Inside JSON a zero byte is escaped, so it cannot shift anything there.
  EXPECT_TRUE(SignedSpaceCommit::build_and_sign(alice, "c1", "spc_1", 1, 5, {A::DeleteChannel{"x" + Z}}));
}

}  // namespace
}  // namespace quorvane::crypto::group
