/*
 * Pins the wire format of envelopes down to exact JSON text and exact error messages, for the
 * outer envelope as well as for the payload inside it. Payload faults are built as text, wrapped
 * in a fixed envelope and run through `decode_payload`; envelope faults go straight to
 * `from_json`. The expected strings include columns, so a change in the reader's position counting
 * fails here too.
 */
#include "crypto/envelope.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "crypto/ratchet.hpp"

namespace quorvane::crypto {
namespace {

PublicKey32 key_of(std::uint8_t value) {
  PublicKey32 key;
  key.fill(value);
  return key;
}

// `opk_id` matters only when `with_x3dh` is true; passing `std::nullopt` then gives an X3DH header
// without a one-time pre-key.
EncryptedPayload sample_payload(bool with_x3dh, std::optional<std::uint32_t> opk_id = 12) {
  EncryptedPayload payload;
  if (with_x3dh) {
    payload.x3dh_init = X3dhInitHeader{"quor_0123456789abcdef01234567", key_of(1), key_of(2), key_of(3), 1, opk_id};
  }
  payload.header = RatchetHeader{key_of(4), 2, 7};
  // The last byte makes the Base64 telling: 1, 2, 3 give "AQID" and 250 gives "+g==", which shows
  // both the standard alphabet's plus sign and the padding.
  payload.ciphertext = {1, 2, 3, 250};
  return payload;
}

std::string encode_text(std::string_view text) {
  return base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

WireEnvelope envelope_with_payload_text(std::string payload_b64) {
  return WireEnvelope{"e1", "quor_a", "quor_b", 5, std::move(payload_b64)};
}

// Folds success and failure into one string, so that a table row needs a single expected value.
std::string decode_outcome(const WireEnvelope& envelope) {
  const auto payload = envelope.decode_payload();
  return payload ? "ok" : payload.error().to_string();
}

TEST(WireEnvelope, CarriesThePayloadAsBase64OfItsJson) {
  const auto payload = sample_payload(true);
  const auto envelope = WireEnvelope::from_payload("id-1", "quor_a", "quor_b", 1'700'000'000'000, payload).value();
  EXPECT_EQ(envelope.id, "id-1");
  EXPECT_EQ(envelope.from_peer_id, "quor_a");
  EXPECT_EQ(envelope.to_peer_id, "quor_b");
  EXPECT_EQ(envelope.sent_at_ms, 1'700'000'000'000);
  EXPECT_EQ(envelope.decode_payload().value(), payload);

  const auto inner = base64::decode(envelope.payload_b64).value();
  const std::string inner_text(inner.begin(), inner.end());
  EXPECT_TRUE(inner_text.starts_with(R"({"version":1,"x3dh_init":{"sender_peer_id":"quor_0123456789abcdef01234567",)"))
      << inner_text;
  // The key is written as an array of numbers but the ciphertext as Base64 text, and this tail
  // fixes both forms along with the field order.
  EXPECT_TRUE(inner_text.ends_with(R"("spk_id":1,"opk_id":12},"header":{"dh_pub":[4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,)"
                                   R"(4,4,4,4,4,4,4,4,4,4,4,4,4,4,4,4],"pn":2,"n":7},"ciphertext":"AQID+g=="})"))
      << inner_text;
}

TEST(WireEnvelope, LeavesOutAbsentX3dhParts) {
  auto text_of = [](const EncryptedPayload& payload) {
    const auto envelope = WireEnvelope::from_payload("i", "a", "b", 0, payload).value();
    const auto bytes = base64::decode(envelope.payload_b64).value();
    return std::string(bytes.begin(), bytes.end());
  };
  // An absent part must leave no key behind at all; a null in its place would still contain the
  // name and fail the search.
  EXPECT_EQ(text_of(sample_payload(false)).find("x3dh_init"), std::string::npos);
  const auto without_opk = text_of(sample_payload(true, std::nullopt));
  EXPECT_NE(without_opk.find("x3dh_init"), std::string::npos);
  EXPECT_EQ(without_opk.find("opk_id"), std::string::npos);
}

TEST(WireEnvelope, DecodePayloadReportsBase64AndJsonFaults) {
  const auto good = WireEnvelope::from_payload("i", "a", "b", 0, sample_payload(false)).value();
  std::string url_safe = good.payload_b64;
  // The underscore belongs to the URL-safe alphabet only. Its character code is 95 and it sits at
  // offset 4, which is where the expected message gets its numbers.
  url_safe[4] = '_';
  // The sample's JSON is 136 bytes, 45 groups of three and one byte over, so its Base64 has 184
  // characters with two padding signs and 182 once they are gone.
  std::string unpadded = good.payload_b64;
  while (unpadded.ends_with('=')) unpadded.pop_back();

  // The fragment is 98 characters long, and the columns below depend on that. With the 13
  // characters of `{"version":1,` before it and a closing brace after it, the missing field is
  // reported at column 112.
  const std::string header = R"("header":{"dh_pub":[)" + std::string("0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,") +
                             "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"pn\":0,\"n\":0}";
  struct Case {
    std::string payload_b64;
    std::string expected;
  };
  // The accepted rows show what the reader tolerates: surrounding whitespace, an unknown field,
  // ciphertext as text or as an array, version 7, and the whole struct as an array. For that last
  // form `substr(9)` cuts the `"header":` name off the fragment. Version 256 fails because the
  // field is a u8.
  const Case cases[] = {
      {"", "serialization error: EOF while parsing a value at line 1 column 0"},
      {"@@@@", "serialization error: Invalid symbol 64, offset 0."},
      {"QQ", "serialization error: Invalid padding"},
      {encode_text(" \n{\"version\":1,\"zz\":[1,{}]," + header + ",\"ciphertext\":\"AQID\"}\n "), "ok"},
      {encode_text("{\"version\":1," + header + ",\"ciphertext\":[1,2,3]}"), "ok"},
      {encode_text("{\"version\":7," + header + ",\"ciphertext\":\"\"}"), "ok"},
      {encode_text("[1,null," + header.substr(9) + ",\"AQID\"]"), "ok"},
      {encode_text("{\"version\":1," + header + ",\"ciphertext\":\"AQID\"} x"),
       "serialization error: trailing characters at line 1 column 134"},
      {encode_text("{\"version\":1," + header + "}"), "serialization error: missing field `ciphertext` at line 1 column 112"},
      {encode_text("{\"version\":256," + header + ",\"ciphertext\":\"\"}"),
       "serialization error: invalid value: integer `256`, expected u8 at line 1 column 14"},
      {encode_text("[1,null]"),
       "serialization error: invalid length 2, expected struct EncryptedPayload with 4 elements at line 1 column 8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_outcome(envelope_with_payload_text(c.payload_b64)), c.expected) << c.payload_b64;
  }
  EXPECT_EQ(decode_outcome(envelope_with_payload_text(url_safe)), "serialization error: Invalid symbol 95, offset 4.");
  // A remainder of 1 can never be valid Base64, so it has a message of its own. The 182 characters
  // here leave 2, which is reported as missing padding.
  EXPECT_EQ(decode_outcome(envelope_with_payload_text(unpadded)),
            unpadded.size() % 4 == 1 ? "serialization error: Invalid input length: " + std::to_string(unpadded.size())
                                     : "serialization error: Invalid padding");
}

TEST(WireEnvelopeJson, WritesFiveFieldsAndReadsStrictly) {
  const WireEnvelope envelope{"e1", "quor_a", "quor_b", -5, "AQID"};
  EXPECT_EQ(envelope.to_json(),
            R"({"id":"e1","from_peer_id":"quor_a","to_peer_id":"quor_b","sent_at_ms":-5,"payload_b64":"AQID"})");
  EXPECT_EQ(WireEnvelope::from_json(envelope.to_json()).value(), envelope);

  struct Case {
    std::string text;
    std::string expected;
  };
  // Field order is free and the unknown `signature` is skipped, but a repeated field is refused as
  // soon as its second name has been read, at column 14 in that row. A number in quotes and 1.0
  // are both refused for `sent_at_ms`, so nothing is converted to fit.
  const Case cases[] = {
      {R"({"signature":"x","payload_b64":"p","sent_at_ms":1,"to_peer_id":"b","from_peer_id":"a","id":"i"})", "ok"},
      {R"(["i","a","b",1,"p"])", "ok"},
      {R"(["i","a","b",1])", "invalid length 4, expected struct WireEnvelope with 5 elements at line 1 column 15"},
      {R"(["i","a","b",1,"p","q"])", "trailing characters at line 1 column 20"},
      {R"({"id":"i","from_peer_id":"a","to_peer_id":"b","sent_at_ms":1})",
       "missing field `payload_b64` at line 1 column 61"},
      {R"({"id":"i","id":"i"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"i","from_peer_id":"a","to_peer_id":"b","sent_at_ms":"1","payload_b64":"p"})",
       "invalid type: string \"1\", expected i64 at line 1 column 62"},
      {R"({"id":"i","from_peer_id":"a","to_peer_id":"b","sent_at_ms":1.0,"payload_b64":"p"})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 62"},
      {"true", "invalid type: boolean `true`, expected struct WireEnvelope at line 1 column 4"},
  };
  for (const auto& c : cases) {
    const auto read = WireEnvelope::from_json(c.text);
    EXPECT_EQ(read ? "ok" : read.error().to_string(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace quorvane::crypto
