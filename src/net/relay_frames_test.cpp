/*
 * Pins the text of relay frames in both directions, the messages the readers refuse with, and the
 * debug rendering of server frames. The round-trip tables pair a frame with its JSON and compare
 * text after writing, reading and writing again, so frames need no equality operator. The table of
 * reading rules gives one text to both readers, since "typing" is the only tag the two directions
 * share. Small helpers reduce a read to its tag or bare message and build the long unknown-variant
 * messages.
 */
#include "net/relay_frames.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace quorvane::net {
namespace {

using Client = RelayWsClientFrame;
using Server = RelayWsServerFrame;

// Has a negative time, and a payload with `+`, `/` and `=`, which must pass through JSON without
// being escaped.
crypto::WireEnvelope sample_envelope() {
  return {"env-1", "quor_a", "quor_b", -7, "eyJ4Ijoi+/8=="};
}
// The same envelope as `sample_envelope()` in written form; change the two together.
constexpr std::string_view kEnvelopeJson =
    R"({"id":"env-1","from_peer_id":"quor_a","to_peer_id":"quor_b","sent_at_ms":-7,"payload_b64":"eyJ4Ijoi+/8=="})";

// The names are spelled out here and not built from `Client::tags`, so adding, renaming or
// reordering a tag shows up as a failing test. The server twin below works the same way.
std::string not_client(std::string_view tag) {
  return fmt::format("unknown variant `{}`, expected one of `auth`, `send`, `typing`, `ack`, `ping`", tag);
}
std::string not_server(std::string_view tag) {
  return fmt::format(
      "unknown variant `{}`, expected one of `challenge`, `authenticated`, `envelope`, `send_result`, `acked`, "
      "`presence`, `typing`, `error`, `pong`",
      tag);
}

// On success gives the tag of the alternative that was actually built, so a reader that matched
// the right tag but filled the wrong alternative would be caught. On failure the message comes
// without its position.
std::string client_outcome(std::string_view text) {
  auto read = read_client_frame(text);
  return read ? std::string(Client::tags[read->value.index()]) : read.error().message;
}
std::string server_outcome(std::string_view text) {
  auto read = read_server_frame(text);
  return read ? std::string(Server::tags[read->value.index()]) : read.error().message;
}

TEST(RelayFrames, ClientFramesWriteTypeFirstAndReadBackUnchanged) {
  // Kept outside the table because the check after the loop uses it again.
  const std::string send_json = R"({"type":"send","envelope":)" + std::string(kEnvelopeJson) +
                                R"(,"sender_ik_sign_pub_b64":"k1","sender_ik_dh_pub_b64":"k2","signature_b64":"s"})";
  // The two `Auth` rows differ only in the token: an absent one leaves out the whole member
  // instead of writing null.
  const std::pair<Client, std::string> cases[] = {
      {Client{Client::Auth{"quor_a", "k1", "k2", "s", std::nullopt}},
       R"({"type":"auth","peer_id":"quor_a","ik_sign_pub_b64":"k1","ik_dh_pub_b64":"k2","signature_b64":"s"})"},
      {Client{Client::Auth{"quor_a", "k1", "k2", "s", "tok"}},
       R"({"type":"auth","peer_id":"quor_a","ik_sign_pub_b64":"k1","ik_dh_pub_b64":"k2","signature_b64":"s","server_token":"tok"})"},
      {Client{Client::Send{sample_envelope(), "k1", "k2", "s"}}, send_json},
      {Client{Client::Typing{"quor_b", true}}, R"({"type":"typing","to_peer_id":"quor_b","is_typing":true})"},
      {Client{Client::Ack{"env-1"}}, R"({"type":"ack","envelope_id":"env-1"})"},
      {Client{Client::Ping{}}, R"({"type":"ping"})"},
  };
  for (const auto& [frame, text] : cases) {
    EXPECT_EQ(write_client_frame(frame), text);
    auto read = read_client_frame(text);
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    // Compares text with text: a member lost or altered while reading would show up in this second
    // writing.
    EXPECT_EQ(write_client_frame(*read), text);
  }
  // A send frame is exactly the submission body with "type" in front.
  const Client::Send request{sample_envelope(), "k1", "k2", "s"};
  // `substr(1)` drops the body's opening brace, so `{"envelope":...` continues the prefix
  // `{"type":"send",` and forms one flat object.
  EXPECT_EQ(send_json, R"({"type":"send",)" + json::to_compact(request).substr(1));
}

TEST(RelayFrames, ServerFramesWriteTypeFirstAndReadBackUnchanged) {
  // The repeated "quor_b" is deliberate input: the list keeps duplicates and order in both
  // directions. The `Error` row has no envelope id and so expects no such member.
  const std::pair<Server, std::string> cases[] = {
      {Server{Server::Challenge{"bm9uY2U"}}, R"({"type":"challenge","nonce_b64":"bm9uY2U"})"},
      {Server{Server::Authenticated{"quor_a", 3, {"quor_b", "quor_b"}}},
       R"({"type":"authenticated","peer_id":"quor_a","queued_count":3,"online_peers":["quor_b","quor_b"]})"},
      {Server{Server::Envelope{sample_envelope()}},
       R"({"type":"envelope","envelope":)" + std::string(kEnvelopeJson) + "}"},
      {Server{Server::SendResult{"env-1", false, true}},
       R"({"type":"send_result","envelope_id":"env-1","delivered_live":false,"queued_offline":true})"},
      {Server{Server::Acked{"env-1"}}, R"({"type":"acked","envelope_id":"env-1"})"},
      {Server{Server::Presence{"quor_b", false}}, R"({"type":"presence","peer_id":"quor_b","online":false})"},
      {Server{Server::Typing{"quor_b", true}}, R"({"type":"typing","from_peer_id":"quor_b","is_typing":true})"},
      {Server{Server::Error{"authentication failed", std::nullopt}}, R"({"type":"error","message":"authentication failed"})"},
      {Server{Server::Pong{}}, R"({"type":"pong"})"},
  };
  for (const auto& [frame, text] : cases) {
    EXPECT_EQ(write_server_frame(frame), text);
    auto read = read_server_frame(text);
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    EXPECT_EQ(write_server_frame(*read), text);
  }
  // The same brace trick as for send frames: a send result is the HTTP response body with "type"
  // in front.
  EXPECT_EQ(write_server_frame(Server{Server::SendResult{"e", true, false}}),
            R"({"type":"send_result",)" + json::to_compact(SendEnvelopeResponse{"e", true, false}).substr(1));
}

TEST(RelayFrames, ReadersApplyTagAndMemberRules) {
  // One text with what each reader makes of it. A text meant for one side still has a fixed answer
  // on the other, in many rows the unknown-variant message.
  struct Case {
    std::string text;
    std::string client;  // tag read, or the reader's message
    std::string server;
  };
  // Several rows fix which rule wins. Unknown members are ignored, even nested ones or names that
  // another variant uses. A tag in last place still governs the members before it. Case and
  // punctuation count, so "PING" and "send-result" match nothing. A repeated "type" is reported
  // before the members that "typing" lacks. With two objects in one text, the client reader
  // accepts the ping and then objects to the trailing characters, while the server reader already
  // stops at the unknown tag.
  const Case cases[] = {
      {R"({"type":"ping","extra":[1,{"a":null}],"envelope_id":"x"})", "ping", not_server("ping")},
      {R"({"to_peer_id":"quor_b","is_typing":false,"envelope_id":"x","type":"typing"})", "typing",
       "missing field `from_peer_id`"},
      {R"( {"type":"pong"} )", not_client("pong"), "pong"},
      {R"({"type":"Auth"})", not_client("Auth"), not_server("Auth")},
      {R"({"type":"PING"})", not_client("PING"), not_server("PING")},
      {R"({"type":"send-result","envelope_id":"e","delivered_live":true,"queued_offline":true})", not_client("send-result"), not_server("send-result")},
      {R"({"envelope_id":"e"})", "missing field `type`", "missing field `type`"},
      {R"({"type":"typing","type":"typing"})", "duplicate field `type`", "duplicate field `type`"},
      {R"({"type":1,"envelope_id":"e"})", "invalid type: integer `1`, expected variant identifier",
       "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier", "invalid type: null, expected variant identifier"},
      {R"({"type":"ack","envelope_id":"e","envelope_id":"f"})", "duplicate field `envelope_id`", not_server("ack")},
      {R"({"type":"acked","envelope_id":7})", not_client("acked"), "invalid type: integer `7`, expected a string"},
      {R"({"type":"ping"} {"type":"ping"})", "trailing characters", not_server("ping")},
      {R"({"type":"pong"}x)", not_client("pong"), "trailing characters"},
      {"", "EOF while parsing a value", "EOF while parsing a value"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum RelayWsClientFrame",
       "invalid type: string \"ping\", expected internally tagged enum RelayWsServerFrame"},
      // Authenticated: online_peers may be missing but not null; queued_count is required and a u64.
      {R"({"type":"authenticated","peer_id":"quor_a","queued_count":0})", not_client("authenticated"), "authenticated"},
      {R"({"type":"authenticated","peer_id":"quor_a","queued_count":0,"online_peers":null})", not_client("authenticated"),
       "invalid type: null, expected a sequence"},
      {R"({"type":"authenticated","peer_id":"quor_a"})", not_client("authenticated"), "missing field `queued_count`"},
      {R"({"type":"authenticated","peer_id":"quor_a","queued_count":-1})", not_client("authenticated"),
       "invalid value: integer `-1`, expected u64"},
      // The envelope is read whole: every one of its five members is required.
      {R"({"type":"envelope","envelope":{"id":"e","from_peer_id":"a","to_peer_id":"b","payload_b64":""}})", not_client("envelope"),
       "missing field `sent_at_ms`"},
      {R"({"type":"send","envelope":{"id":"e","from_peer_id":"a","to_peer_id":"b","payload_b64":""},)"
       R"("sender_ik_sign_pub_b64":"k1","sender_ik_dh_pub_b64":"k2","signature_b64":"s"})",
       "missing field `sent_at_ms`", not_server("send")},
      {R"({"type":"auth","peer_id":"quor_a","ik_sign_pub_b64":"k1","ik_dh_pub_b64":"k2"})", "missing field `signature_b64`", not_server("auth")},
  };
  for (const auto& c : cases) {
    // The text is added to both checks because many rows share a message, which alone would not
    // tell which row failed.
    EXPECT_EQ(client_outcome(c.text), c.client) << c.text;
    EXPECT_EQ(server_outcome(c.text), c.server) << c.text;
  }
}

TEST(RelayFrames, AuthTokenMissingOrNullReadsAsNone) {
  // "type" stands last here and first in the other text, so the comparison of the two also covers
  // a tag that arrives after its members.
  const std::string without = R"({"peer_id":"p","ik_sign_pub_b64":"k1","ik_dh_pub_b64":"k2","signature_b64":"s","type":"auth"})";
  const std::string with_null = R"({"type":"auth","server_token":null,"peer_id":"p","ik_sign_pub_b64":"k1","ik_dh_pub_b64":"k2","signature_b64":"s"})";
  auto a = read_client_frame(without);
  auto b = read_client_frame(with_null);
  // Must hold before the lines below, which use both results without checking them again.
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(std::get<Client::Auth>(a->value).server_token);
  EXPECT_FALSE(std::get<Client::Auth>(b->value).server_token);
  // Once read, a missing token and a null one cannot be told apart. Writing leaves the member out
  // in both cases, so a null in the input does not come back.
  EXPECT_EQ(write_client_frame(*a), write_client_frame(*b));
  EXPECT_EQ(write_client_frame(*b),
            R"({"type":"auth","peer_id":"p","ik_sign_pub_b64":"k1","ik_dh_pub_b64":"k2","signature_b64":"s"})");
}

// A frame may also come as an array: the tag first, then the members' values in declaration order.
// Here "quor_b" fills `peer_id` and true fills `online`, as the rendering confirms. The writers
// shown here always produce the object form.
TEST(RelayFrames, ReadsThePositionalForm) {
  auto read = read_server_frame(R"(["presence","quor_b",true])");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(debug_render(*read), R"(Presence { peer_id: "quor_b", online: true })");
  // A variant without members needs nothing after its tag.
  EXPECT_TRUE(read_client_frame(R"(["ping"])"));
}

TEST(RelayFrames, DebugRenderingOfServerFrames) {
  // The rows cover the forms a value can take: quoted text, bare numbers and booleans, an empty
  // and a filled list, and a struct inside a struct. In the `Error` row the quotes and the line
  // break must come out as backslash escapes, which keeps the rendering on one line. `Pong` has no
  // members and is rendered without braces.
  const std::pair<Server, std::string> cases[] = {
      {Server{Server::Challenge{"bm9uY2U"}}, R"(Challenge { nonce_b64: "bm9uY2U" })"},
      {Server{Server::Authenticated{"quor_a", 2, {}}}, R"(Authenticated { peer_id: "quor_a", queued_count: 2, online_peers: [] })"},
      {Server{Server::Authenticated{"quor_a", 0, {"quor_b", "quor_c"}}},
       R"(Authenticated { peer_id: "quor_a", queued_count: 0, online_peers: ["quor_b", "quor_c"] })"},
      {Server{Server::Envelope{sample_envelope()}},
       R"(Envelope { envelope: WireEnvelope { id: "env-1", from_peer_id: "quor_a", to_peer_id: "quor_b", sent_at_ms: -7, payload_b64: "eyJ4Ijoi+/8==" } })"},
      {Server{Server::SendResult{"e", true, false}}, R"(SendResult { envelope_id: "e", delivered_live: true, queued_offline: false })"},
      {Server{Server::Acked{"e"}}, R"(Acked { envelope_id: "e" })"},
      {Server{Server::Presence{"quor_b", true}}, R"(Presence { peer_id: "quor_b", online: true })"},
      {Server{Server::Typing{"quor_b", false}}, R"(Typing { from_peer_id: "quor_b", is_typing: false })"},
      {Server{Server::Error{"bad \"token\"\n", std::nullopt}}, R"(Error { message: "bad \"token\"\n" })"},
      {Server{Server::Pong{}}, "Pong"},
  };
  for (const auto& [frame, text] : cases) {
    EXPECT_EQ(debug_render(frame), text);
  }
}

// Checks the wrapper that a session's error text uses: a frame inside "Ok(...)", or the reader's
// error inside "Err(...)".
TEST(RelayFrames, DebugRenderingOfReadingResults) {
  EXPECT_EQ(debug_render(read_server_frame(R"({"type":"pong"})")), "Ok(Pong)");
  EXPECT_EQ(debug_render(read_server_frame(R"({"type":"challenge","nonce_b64":"abc"})")),
            R"(Ok(Challenge { nonce_b64: "abc" }))");
  // Unlike the tables above, this includes the position. The text is 20 characters long, so column
  // 20 is its closing brace, the point where the object ends without the required member.
  EXPECT_EQ(debug_render(read_server_frame(R"({"type":"challenge"})")),
            "Err(missing field `nonce_b64` at line 1 column 20)");
}

}  // namespace
}  // namespace quorvane::net
