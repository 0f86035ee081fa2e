// Bodies that carry records of the crypto layer whole: envelopes and bundles.
#include <gtest/gtest.h>

#include <string>

#include "net/bundle_registration.hpp"
#include "net/envelope_request.hpp"
#include "net/polling_bodies.hpp"

namespace quorvane::net {
namespace {

// Reduces a parse to one string, "ok" or the bare message, so that a case fits on one line. `T`
// cannot be deduced from the argument and has to be named.
template <class T>
std::string outcome(std::string_view text) {
  auto read = json::from_text<T>(text);
  return read ? "ok" : read.error().message;
}

// Serves both as input and as expected output, so its member order and lack of spaces must match
// what the writer produces.
constexpr std::string_view kEnvelope =
    R"({"id":"env-1","from_peer_id":"quor_a","to_peer_id":"quor_b","sent_at_ms":1700000000000,"payload_b64":"eyJ4IjoxfQ=="})";

TEST(EnvelopeRequest, WritesEnvelopeFirstAndRefusesAnIncompleteEnvelope) {
  const SendEnvelopeRequest request{
      crypto::WireEnvelope{"env-1", "quor_a", "quor_b", 1700000000000, "eyJ4IjoxfQ=="}, "k1", "k2", "s"};
  const std::string text = json::to_compact(request);
  EXPECT_EQ(text, R"({"envelope":)" + std::string(kEnvelope) +
                      R"(,"sender_ik_sign_pub_b64":"k1","sender_ik_dh_pub_b64":"k2","signature_b64":"s"})");
  auto read = json::from_text<SendEnvelopeRequest>(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->envelope, request.envelope);

  // The envelope lacks only its time. The message names the inner field without saying that it
  // lies inside `envelope`.
  const std::string without_time =
      R"({"envelope":{"id":"e","from_peer_id":"a","to_peer_id":"b","payload_b64":""},)"
      R"("sender_ik_sign_pub_b64":"k1","sender_ik_dh_pub_b64":"k2","signature_b64":"s"})";
  EXPECT_EQ(outcome<SendEnvelopeRequest>(without_time), "missing field `sent_at_ms`");
  // A null is a value of the wrong type, not a missing field, and gets a different message.
  EXPECT_EQ(outcome<SendEnvelopeRequest>(R"({"envelope":null,"sender_ik_sign_pub_b64":"k1",)"
                                         R"("sender_ik_dh_pub_b64":"k2","signature_b64":"s"})"),
            "invalid type: null, expected struct WireEnvelope");
  EXPECT_EQ(outcome<SendEnvelopeRequest>(R"({"envelope":)" + std::string(kEnvelope) +
                                         R"(,"sender_ik_sign_pub_b64":"k1","signature_b64":"s"})"),
            "missing field `sender_ik_dh_pub_b64`");
}

TEST(PollInboxResponse, DefaultsPeerListsButRequiresEnvelopes) {
  // Absent peer lists are read as empty, so an answer with envelopes alone is complete.
  auto only_envelopes = json::from_text<PollInboxResponse>(R"({"envelopes":[]})");
  ASSERT_TRUE(only_envelopes);
  EXPECT_TRUE(only_envelopes->envelopes.empty());
  EXPECT_TRUE(only_envelopes->online_peers.empty());
  EXPECT_TRUE(only_envelopes->typing_peers.empty());

  // The members are deliberately out of order: reading accepts that, and the text written below
  // has them back in the fixed order.
  auto full = json::from_text<PollInboxResponse>(R"({"typing_peers":["quor_c"],"envelopes":[)" +
                                                 std::string(kEnvelope) + R"(],"online_peers":["quor_b","quor_c"]})");
  ASSERT_TRUE(full) << full.error().to_string();
  ASSERT_EQ(full->envelopes.size(), 1u);
  EXPECT_EQ(full->envelopes[0].id, "env-1");
  EXPECT_EQ(full->online_peers.size(), 2u);
  EXPECT_EQ(json::to_compact(*full), R"({"envelopes":[)" + std::string(kEnvelope) +
                                         R"(],"online_peers":["quor_b","quor_c"],"typing_peers":["quor_c"]})");

  EXPECT_EQ(outcome<PollInboxResponse>(R"({"online_peers":[]})"), "missing field `envelopes`");
  // The default covers only an absent list; a null in its place is refused.
  EXPECT_EQ(outcome<PollInboxResponse>(R"({"envelopes":[],"online_peers":null})"),
            "invalid type: null, expected a sequence");
  // The element has its `id`, so the first field found missing is the next one.
  EXPECT_EQ(outcome<PollInboxResponse>(R"({"envelopes":[{"id":"e"}]})"), "missing field `from_peer_id`");
}

// A key as JSON is an array of 32 numbers, not base64: `key_json(1)` gives "[1,1,...,1]" with 32
// ones. The comma goes before each number but the first.
std::string key_json(std::uint8_t value) {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) {
    out += (i ? "," : "") + std::to_string(value);
  }
  return out + "]";
}

TEST(RegisterBundleRequest, DefaultsDiscoverableAndRequiresTheKeyList) {
  crypto::PreKeyBundle bundle;
  bundle.peer_id = "quor_a";
  bundle.display_name = "Ada";
  // Each key gets its own byte value, 1 to 4 across this test, so two keys written in each other's
  // place would change the text.
  bundle.ik_sign_pub.fill(1);
  bundle.ik_dh_pub.fill(2);
  bundle.spk_id = 7;
  bundle.spk_pub.fill(3);
  bundle.spk_signature_b64 = "c2ln";
  const std::string bundle_json = R"({"peer_id":"quor_a","display_name":"Ada","ik_sign_pub":)" + key_json(1) +
                                  R"(,"ik_dh_pub":)" + key_json(2) + R"(,"spk_id":7,"spk_pub":)" + key_json(3) +
                                  R"(,"spk_signature_b64":"c2ln"})";

  RegisterBundleRequest request{"c-1", bundle, {crypto::PublicOneTimePreKey{9, {}}}, "s", true};
  // The one-time key starts as zeros in the braces above and is filled here, before the request is
  // written.
  request.opks[0].public_key.fill(4);
  const std::string text = json::to_compact(request);
  // The member `public_key` is called "public" in the JSON, and `discoverable` is written even
  // when it has its default value.
  EXPECT_EQ(text, R"({"challenge_id":"c-1","bundle":)" + bundle_json + R"(,"opks":[{"id":9,"public":)" + key_json(4) +
                      R"(}],"signature_b64":"s","discoverable":true})");
  auto read = json::from_text<RegisterBundleRequest>(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->bundle, bundle);
  EXPECT_EQ(read->opks[0].public_key, request.opks[0].public_key);

  // Without `discoverable` the request counts as discoverable. An empty `opks` is accepted, but
  // leaving the list out, as in the next case, is an error.
  auto sparse = json::from_text<RegisterBundleRequest>(R"({"challenge_id":"c","bundle":)" + bundle_json +
                                                       R"(,"opks":[],"signature_b64":"s"})");
  ASSERT_TRUE(sparse) << sparse.error().to_string();
  EXPECT_TRUE(sparse->discoverable);
  EXPECT_TRUE(sparse->opks.empty());
  EXPECT_EQ(outcome<RegisterBundleRequest>(R"({"challenge_id":"c","bundle":)" + bundle_json +
                                           R"(,"signature_b64":"s"})"),
            "missing field `opks`");
  // An explicit false is accepted as well; this case checks only that the text can be read.
  EXPECT_EQ(outcome<RegisterBundleRequest>(R"({"challenge_id":"c","bundle":)" + bundle_json +
                                           R"(,"opks":[],"signature_b64":"s","discoverable":false})"),
            "ok");
  // Entries of the list are checked too: a one-time key with an id but no key is refused, and the
  // message uses the JSON name.
  EXPECT_EQ(outcome<RegisterBundleRequest>(R"({"challenge_id":"c","bundle":)" + bundle_json +
                                           R"(,"opks":[{"id":1}],"signature_b64":"s"})"),
            "missing field `public`");
}

}  // namespace
}  // namespace quorvane::net
