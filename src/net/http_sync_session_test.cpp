/*
 * Runs the polling session against a scripted HTTP relay and checks it from outside, through the
 * events it reports, the result it ends with and the requests the relay recorded. Poll answers are
 * lined up on the relay, outbound items and the stop signal go in through the harness, and waiting
 * for a number of polls serves as the clock: once a later poll has arrived, the session has dealt
 * with the earlier answers. Items sent before the session starts sit in its queue during the
 * opening poll. The pace of polling is checked separately, without a relay.
 */
#include "net/http_sync_session.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/relay_session_testkit.hpp"
#include "net/scripted_relay.hpp"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::ScriptedRelay;
using testing::SeenRequest;
using testing::SessionHarness;

// The id goes into the JSON text as it is, without escaping, so it must hold no quote or
// backslash. With a two-character id the object is 94 bytes long, which matters to the test that
// caps the size of an answer.
std::string envelope_json(const std::string& id) {
  return R"({"id":")" + id + R"(","from_peer_id":"quor_a","to_peer_id":"quor_me","sent_at_ms":1,"payload_b64":"cA=="})";
}

std::string poll_answer(const std::vector<std::string>& envelope_ids, const std::vector<std::string>& online = {},
                        const std::vector<std::string>& typing = {}) {
  // Joins items into a JSON array: peer ids need quotes, while envelopes are already JSON objects
  // and must go in bare. The items {"a","b"} with quotes give ["a","b"], and no items give [].
  const auto list = [](const std::vector<std::string>& items, bool quote) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
      out += (i ? "," : "") + (quote ? "\"" + items[i] + "\"" : items[i]);
    }
    return out + "]";
  };
  std::vector<std::string> envelopes;
  for (const auto& id : envelope_ids) {
    envelopes.push_back(envelope_json(id));
  }
  return R"({"envelopes":)" + list(envelopes, false) + R"(,"online_peers":)" + list(online, true) +
         R"(,"typing_peers":)" + list(typing, true) + "}";
}

// A polling relay whose poll answers the test lines up; after the last one
// it keeps giving the fallback answer (empty unless set). Other routes
// answer as `others` says.
class PollingRelay {
 public:
  PollingRelay() {
    // The lock is held for the whole answer, the call to `others_` included. A handler given to
    // others() must therefore not call then_poll(), afterwards() or others() itself, because the
    // mutex is not recursive.
    relay.on_http([this](const SeenRequest& request) {
      std::lock_guard lock(mutex_);
      if (request.path() == "/v1/poll") {
        if (answers_.empty()) {
          return Reply::json(200, fallback_);
        }
        Reply next = answers_.front();
        answers_.pop_front();
        return next;
      }
      // Without a handler of the test's own, a submitted envelope counts as delivered live.
      // Acknowledgement and typing requests get the same body, which does no harm because the
      // session ignores their results.
      return others_ ? others_(request) : Reply::json(200, R"({"envelope_id":"x","delivered_live":true,"queued_offline":false})");
    });
  }
  void then_poll(Reply answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  // Shorthand for an answer with status 200; the other overload is for refusals, stalls and other
  // replies that are not a plain poll body.
  void then_poll(std::string body) { then_poll(Reply::json(200, std::move(body))); }
  void afterwards(std::string body) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(body);
  }
  void others(std::function<Reply(const SeenRequest&)> handler) {
    std::lock_guard lock(mutex_);
    others_ = std::move(handler);
  }

  ScriptedRelay relay;

 private:
  std::mutex mutex_;
  std::deque<Reply> answers_;
  // The peer lists may be left out of a poll answer, but `envelopes` may not:
  // FailedPollsEndTheSession uses a body without it as a broken answer.
  std::string fallback_ = R"({"envelopes":[]})";
  std::function<Reply(const SeenRequest&)> others_;
};

class HttpSyncSession : public ::testing::Test {
 protected:
  PollingRelay polling;
  std::optional<RelayHttpClient> client;  // outlives the harness and its session
  SessionHarness harness;

  void start(RelayClientConfig config = testing::fast_config()) {
    // The client must be in place before the harness starts, because the session's factory
    // dereferences it and the session keeps a reference to it, not a copy.
    client = *RelayHttpClient::with_token(polling.relay.base_url(), std::nullopt, config);
    harness.start([this] { return run_http_sync_session(*client, "poll-svc", harness.io()); });
  }

  // A missing event marks the test as failed and yields a `Disconnected`, so a caller's std::get
  // for another kind throws instead of reading an empty optional.
  RelayConnectionEvent event() {
    auto next = harness.next_event();
    EXPECT_TRUE(next.has_value());
    return next.value_or(RelayConnectionEvent{RelayConnectionEvent::Disconnected{"no event"}});
  }

  // The owner's answer for each envelope, as the application gives it.
  void acknowledge(const std::vector<std::string>& ids) {
    // Each id is an item of its own. How many share one request depends on whether the session
    // finds the next item already waiting when it handles the previous one.
    for (const auto& id : ids) {
      harness.outbound_tx.send(RelayWsOutbound{RelayWsOutbound::Acknowledge{id}});
    }
  }

  // Every id the relay was told to forget, over all acknowledgement requests.
  std::multiset<std::string> acknowledged_ids() {
    // A multiset keeps repeats, so an id acknowledged twice shows up as two entries instead of
    // hiding behind one.
    std::multiset<std::string> ids;
    for (const auto& request : polling.relay.requests_to("/v1/ack")) {
      if (auto ack = json::from_text<AckEnvelopesRequest>(request.body)) {
        ids.insert(ack->envelope_ids.begin(), ack->envelope_ids.end());
      }
    }
    return ids;
  }

  std::string failure_text() {
    auto result = harness.result_within(5s);
    if (!result || result->has_value()) {
      // ADD_FAILURE with a return, since the ASSERT macros can only be used in functions that
      // return void.
      ADD_FAILURE() << "session did not fail";
      return {};
    }
    return result->error();
  }
};

TEST(PollPace, DelaysBackOffWhileNothingHappens) {
  const RelayTiming timing;
  const PollInboxResponse nothing{};
  // The lists stand in the order envelopes, online peers, typing peers. Somebody being online does
  // not count as activity, but somebody typing does.
  const PollInboxResponse presence_only{{}, {"quor_a"}, {}};
  const PollInboxResponse typing_only{{}, {}, {"quor_t"}};
  struct Case {
    std::uint32_t idle_before;
    const PollInboxResponse* answer;
    std::uint32_t idle_after;
    std::chrono::milliseconds delay;
  };
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Each row is the count before the poll, the answer, the count after it and the resulting delay.
  // The rows sit on the edges: 12 becomes 13 and stays at 1500ms, 13 becomes 14 and moves to
  // 3000ms, 27 becomes 28 and moves to 6000ms. At the maximum the count stays put; wrapping to 0
  // would bring a long idle session back to the fastest pace.
  const Case cases[] = {
      {0, &nothing, 1, 1500ms},         {12, &presence_only, 13, 1500ms}, {13, &nothing, 14, 3000ms},
      {26, &presence_only, 27, 3000ms}, {27, &nothing, 28, 6000ms},       {kMax - 1, &nothing, kMax, 6000ms},
      {kMax, &nothing, kMax, 6000ms},   {kMax, &typing_only, 0, 1500ms},  {30, &typing_only, 0, 1500ms},
  };
  for (const auto& c : cases) {
    PollPace pace(c.idle_before);
    pace.after_poll(*c.answer);
    EXPECT_EQ(pace.idle_polls(), c.idle_after) << c.idle_before;
    EXPECT_EQ(pace.delay(timing), c.delay) << c.idle_before;
  }
  PollInboxResponse with_envelope;
  with_envelope.envelopes.push_back(crypto::WireEnvelope{"e", "a", "b", 1, "cA=="});
  // Starting from 40, well into the slowest pace, shows that one envelope brings the count
  // straight to 0 and not just down a step.
  PollPace busy(40);
  busy.after_poll(with_envelope);
  EXPECT_EQ(busy.idle_polls(), 0u);
  PollPace item(40);
  item.after_item();
  EXPECT_EQ(item.idle_polls(), 0u);
}

TEST_F(HttpSyncSession, FirstAnswerReportsConnectedThenEnvelopesThenOneAck) {
  // The repeated peer is deliberate: the session compares presence as sets, so the later answer
  // that lists `quor_a` once must not look like a change.
  polling.then_poll(poll_answer({"e1", "e2"}, {"quor_a", "quor_a", "quor_b"}, {"quor_t"}));
  polling.afterwards(poll_answer({}, {"quor_a", "quor_b"}, {}));
  start();
  const auto connected = std::get<RelayConnectionEvent::Connected>(event().value);
  EXPECT_EQ(connected.service, "poll-svc");
  EXPECT_EQ(connected.transport, "http-sync");
  // `Connected` carries the relay's list untouched, repeats included; only the session's own
  // record of who is online folds them.
  EXPECT_EQ(connected.online_peers, (std::vector<std::string>{"quor_a", "quor_a", "quor_b"}));
  EXPECT_EQ(std::get<RelayConnectionEvent::IncomingEnvelope>(event().value).envelope.id, "e1");
  EXPECT_EQ(std::get<RelayConnectionEvent::IncomingEnvelope>(event().value).envelope.id, "e2");
  // The session sends waiting acknowledgements before each later poll, so by the third poll a
  // premature one would already have reached the relay.
  ASSERT_TRUE(polling.relay.wait_for_requests("/v1/poll", 3));
  EXPECT_TRUE(polling.relay.requests_to("/v1/ack").empty()) << "nothing is acknowledged before the owner answers";
  acknowledge({"e1", "e2"});
  ASSERT_TRUE(polling.relay.wait_for_requests("/v1/ack", 1));
  // Answers go out together when both are waiting; a session that ran between the two sends
  // its first answer alone, and the second follows in a request of its own.
  if (acknowledged_ids().size() < 2) {
    ASSERT_TRUE(polling.relay.wait_for_requests("/v1/ack", 2));
  }
  EXPECT_EQ(acknowledged_ids(), (std::multiset<std::string>{"e1", "e2"}));

  // The first typing list reports nothing; its end reports a stop.
  const auto stopped = std::get<RelayConnectionEvent::PeerTyping>(event().value);
  EXPECT_EQ(stopped.peer_id, "quor_t");
  EXPECT_FALSE(stopped.is_typing);
  ASSERT_TRUE(polling.relay.wait_for_requests("/v1/poll", 5));
  EXPECT_FALSE(harness.next_event(50ms).has_value()) << "a duplicate that stays listed makes no presence event";
  EXPECT_EQ(acknowledged_ids().size(), 2u) << "answers without envelopes send no ack";
}

// An inbox larger than the client reads at once: the session asks for fewer
// envelopes (a relay that honours the limit keeps the rest) instead of
// failing every round, and every envelope arrives in order.
TEST_F(HttpSyncSession, AnInboxOverTheAnswerCapIsFetchedInParts) {
  // The relay's thread answers until the fixture goes, after this body's
  // locals: what its handler touches is shared with it.
  struct Inbox {
    std::mutex mutex;
    std::deque<std::string> queued;
    // The limit of each poll in order of arrival, or "all" for a poll without one.
    std::vector<std::string> asked;
  };
  constexpr int kQueued = 300;
  auto inbox = std::make_shared<Inbox>();
  for (int i = 0; i < kQueued; ++i) {
    inbox->queued.push_back("e" + std::to_string(i));
  }
  // This handler answers in place of the one PollingRelay sets up, because the inbox has to shrink
  // as acknowledgements come in, which a fixed list of answers cannot do.
  polling.relay.on_http([inbox](const SeenRequest& request) {
    std::lock_guard lock(inbox->mutex);
    if (request.path() == "/v1/ack") {
      // Acknowledged envelopes leave the inbox.
      if (auto ack = json::from_text<AckEnvelopesRequest>(request.body)) {
        for (const auto& id : ack->envelope_ids) {
          std::erase(inbox->queued, id);
        }
      }
      return Reply::json(200, "{}");
    }
    if (request.path() != "/v1/poll") {
      return Reply::json(200, "{}");
    }
    const auto query = request.target.find("?limit=");
    // "?limit=" is seven characters long, so the number begins seven places after the match.
    inbox->asked.push_back(query == std::string::npos ? "all" : request.target.substr(query + 7));
    std::size_t count = inbox->queued.size();
    if (query != std::string::npos) {
      count = std::min<std::size_t>(count, std::stoul(request.target.substr(query + 7)));
    }
    // Polled envelopes are copied from the front and stay queued. Until they are acknowledged the
    // next poll gets them again, and the session must hold back the ones it has already reported.
    std::vector<std::string> ids(inbox->queued.begin(), inbox->queued.begin() + static_cast<std::ptrdiff_t>(count));
    return Reply::json(200, poll_answer(ids));
  });
  RelayClientConfig config = testing::fast_config();
  // At roughly 95 bytes an envelope, 62 of them make close to 5,900 bytes and are refused, while
  // 31 make about 3,000 and fit. Changing the cap or the envelope's length can change the list of
  // limits expected at the end.
  config.max_response_body_bytes = 4'000;  // about 35 envelopes
  start(config);
  ASSERT_TRUE(std::holds_alternative<RelayConnectionEvent::Connected>(event().value));
  for (int i = 0; i < kQueued; ++i) {
    const auto next = event();
    const auto* incoming = std::get_if<RelayConnectionEvent::IncomingEnvelope>(&next.value);
    ASSERT_NE(incoming, nullptr) << i;
    EXPECT_EQ(incoming->envelope.id, "e" + std::to_string(i));
    // Answering as the envelopes arrive is what moves the inbox on: the limited poll returns the
    // front of the queue, so without it the same 31 envelopes would come back each time. Once
    // fewer than 31 are left, the short answer makes the session drop its limit, and the rest fits
    // in one body.
    acknowledge({incoming->envelope.id});
  }
  // The session is still polling, so the relay's thread may be adding to `asked` while it is read
  // here.
  std::lock_guard lock(inbox->mutex);
  const auto& asked = inbox->asked;
  ASSERT_GE(asked.size(), 5U);
  // All five requests belong to the opening poll, before `Connected`: no limit, then 250, then
  // halves rounded down, 125, 62 and 31. Later polls depend on timing, so only this beginning is
  // compared.
  EXPECT_EQ((std::vector<std::string>(asked.begin(), asked.begin() + 5)),
            (std::vector<std::string>{"all", "250", "125", "62", "31"}));
}

TEST_F(HttpSyncSession, PresenceAndTypingChangesBetweenPolls) {
  polling.then_poll(poll_answer({}, {"quor_a", "quor_b"}));
  // Against the first answer, `quor_c` has joined, `quor_a` has left, `quor_b` has stayed and
  // `quor_t` has begun typing, so this poll makes three events.
  polling.then_poll(poll_answer({}, {"quor_b", "quor_c"}, {"quor_t"}));
  // The same lists again must make no event. If they did, the last check of this test would read a
  // second start of typing instead of the stop.
  polling.then_poll(poll_answer({}, {"quor_b", "quor_c"}, {"quor_t"}));
  polling.afterwards(poll_answer({}, {"quor_b", "quor_c"}, {}));
  start();
  ASSERT_TRUE(std::holds_alternative<RelayConnectionEvent::Connected>(event().value));
  // Collected in a set, so the test does not depend on whether joins or departures are reported
  // first.
  std::set<std::pair<std::string, bool>> presence;
  for (int i = 0; i < 2; ++i) {
    const auto p = std::get<RelayConnectionEvent::PeerPresence>(event().value);
    presence.emplace(p.peer_id, p.online);
  }
  EXPECT_EQ(presence, (std::set<std::pair<std::string, bool>>{{"quor_c", true}, {"quor_a", false}}));
  // Presence changes are reported before typing changes of the same poll, so the two presence
  // events have to be read first.
  const auto typing = std::get<RelayConnectionEvent::PeerTyping>(event().value);
  EXPECT_EQ(typing.peer_id, "quor_t");
  EXPECT_TRUE(typing.is_typing);
  const auto stopped = std::get<RelayConnectionEvent::PeerTyping>(event().value);
  EXPECT_FALSE(stopped.is_typing);
}

// A poll lists everything unacknowledged: an envelope reaches the owner once
// until it answers; a release has the next poll report it again.
TEST_F(HttpSyncSession, AnEnvelopeIsReportedOnceUntilAnsweredAndAgainAfterARelease) {
  // An empty opening answer makes `e1` arrive through an ordinary poll, the path that also flushes
  // acknowledgements.
  polling.then_poll(poll_answer({}));
  polling.afterwards(poll_answer({"e1"}));
  polling.others([](const SeenRequest& request) {
    // The acknowledgement fails while the fallback goes on listing `e1`, as a relay would that
    // never processed the request.
    return request.path() == "/v1/ack" ? Reply::text(500, "ack lost") : Reply::text(404, "");
  });
  start();
  ASSERT_TRUE(std::holds_alternative<RelayConnectionEvent::Connected>(event().value));
  EXPECT_EQ(std::get<RelayConnectionEvent::IncomingEnvelope>(event().value).envelope.id, "e1");
  // `e1` comes with the second poll, so the third has listed it again by the time the fourth is
  // made.
  ASSERT_TRUE(polling.relay.wait_for_requests("/v1/poll", 4));
  EXPECT_FALSE(harness.next_event(50ms).has_value()) << "listed again while unanswered, reported once";

  harness.outbound_tx.send(RelayWsOutbound{RelayWsOutbound::Release{"e1"}});
  EXPECT_EQ(std::get<RelayConnectionEvent::IncomingEnvelope>(event().value).envelope.id, "e1");
  // A release only makes the session forget that it reported the envelope; the relay is told
  // nothing and simply lists it again.
  EXPECT_TRUE(polling.relay.requests_to("/v1/ack").empty());

  acknowledge({"e1"});
  ASSERT_TRUE(polling.relay.wait_for_requests("/v1/ack", 1));
  EXPECT_EQ(std::get<RelayConnectionEvent::IncomingEnvelope>(event().value).envelope.id, "e1")
      << "the acknowledgement was lost, so the relay lists it again";
  EXPECT_FALSE(harness.result_within(0ms).has_value()) << "failed acks do not end the session";
}

TEST_F(HttpSyncSession, FailedPollsEndTheSession) {
  // The wording of the error depends on the round: a failed opening poll is reported as "auth
  // failed" whatever its cause, a later one as "poll failed".
  polling.then_poll(Reply::text(401, "who are you"));
  start();
  EXPECT_EQ(failure_text(), "http-sync auth failed: relay rejected request (401): who are you");
  EXPECT_FALSE(harness.next_event(0ms).has_value());

  // The first session is over, so a second one gets its own harness but shares the client and
  // relay. The 401 has been used up, which leaves the next two answers to this session.
  SessionHarness later;
  polling.then_poll(poll_answer({}));
  // Status 200 with no `envelopes` list: the request succeeds but its body cannot be used, and
  // that ends the session too.
  polling.then_poll(Reply::json(200, R"({"online_peers":[]})"));
  later.start([&] { return run_http_sync_session(*client, "s", later.io()); });
  auto result = later.result_within(5s);
  ASSERT_TRUE(result && !result->has_value());
  // Only the beginning is compared, which leaves the detail after it free to change.
  EXPECT_TRUE(result->error().starts_with("http-sync poll failed: http error: ")) << result->error();
}

TEST_F(HttpSyncSession, EnvelopeSubmissionFailurePolicy) {
  struct Case {
    unsigned status;
    bool ends;
  };
  // A status from 400 to 499 concerns the one envelope and the session goes on, except for 401 and
  // 429, which end it as the 5xx answers do.
  const Case cases[] = {{400, false}, {404, false}, {413, false}, {401, true}, {429, true}, {500, true}, {503, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    PollingRelay relay;
    relay.others([&](const SeenRequest& request) {
      return request.path() == "/v1/envelopes" ? Reply::text(c.status, "refused") : Reply::text(200, "");
    });
    // Declared between relay and harness so that it is destroyed after the harness whose session
    // refers to it.
    const auto polling_client = *RelayHttpClient::with_token(relay.relay.base_url(), std::nullopt, testing::fast_config());
    SessionHarness local;
    local.outbound_tx.send(RelayWsOutbound{RelayWsOutbound::LiveEnvelope{{"o1", "quor_me", "quor_b", 1, "cA=="}}});
    local.start([&] { return run_http_sync_session(polling_client, "s", local.io()); });
    ASSERT_TRUE(relay.relay.wait_for_requests("/v1/envelopes", 1));
    // The two waits differ in purpose: an ending session returns as soon as it fails, well before
    // 5 seconds, while a surviving one costs the full 50ms to show that nothing happened.
    auto result = local.result_within(c.ends ? 5000ms : 50ms);
    if (c.ends) {
      ASSERT_TRUE(result && !result->has_value());
      EXPECT_EQ(result->error(), "http-sync send failed: relay rejected request (" + std::to_string(c.status) + "): refused");
    } else {
      EXPECT_FALSE(result.has_value()) << "the envelope is dropped and the session goes on";
      // Three polls show that the session is still working, and they give a retry time to appear
      // before the requests are counted below.
      EXPECT_TRUE(relay.relay.wait_for_requests("/v1/poll", 3));
    }
    EXPECT_EQ(relay.relay.requests_to("/v1/envelopes").size(), 1u) << "never retried";
  }
}

// The relay's answer decides: an envelope it queued or delivered is
// reported as taken, one it answered without taking as not taken.
TEST_F(HttpSyncSession, ReportsWhetherTheRelayTookEachEnvelope) {
  polling.others([](const SeenRequest& request) {
    if (request.path() != "/v1/envelopes") return Reply::text(200, "");
    const bool taken = request.body.find(R"("id":"taken")") != std::string::npos;
    // Both answers have status 200 and differ only in `queued_offline`. Either flag alone is
    // enough for the envelope to count as taken, so `delivered_live` can stay false.
    return Reply::json(200, taken ? R"({"envelope_id":"taken","delivered_live":false,"queued_offline":true})"
                                  : R"({"envelope_id":"left","delivered_live":false,"queued_offline":false})");
  });
  for (const char* id : {"taken", "left"}) {
    harness.outbound_tx.send(RelayWsOutbound{RelayWsOutbound::LiveEnvelope{{id, "quor_me", "quor_b", 1, "cA=="}}});
  }
  start();
  std::vector<std::string> answers;
  // Other events, such as `Connected`, are passed over. The loop cannot hang on a missing answer,
  // because the assertion leaves the test when no event comes.
  while (answers.size() < 2) {
    auto event = harness.next_event();
    ASSERT_TRUE(event);
    if (auto* taken = std::get_if<RelayConnectionEvent::EnvelopeQueued>(&event->value)) {
      answers.push_back("taken " + taken->envelope_id);
    } else if (auto* left = std::get_if<RelayConnectionEvent::EnvelopeNotQueued>(&event->value)) {
      answers.push_back("not taken " + left->envelope_id);
    }
  }
  // The order is fixed as well: the session finishes one submission, report included, before it
  // takes the next item. An envelope that was answered but not taken does not stop the one session
  // from serving both.
  EXPECT_EQ(answers, (std::vector<std::string>{"taken taken", "not taken left"}));
}

TEST_F(HttpSyncSession, TypingFailuresAreIgnored) {
  polling.others([](const SeenRequest& request) {
    return request.path() == "/v1/typing" ? Reply::close() : Reply::text(200, "");
  });
  harness.outbound_tx.send(RelayWsOutbound{RelayWsOutbound::Typing{"quor_b", false}});
  start();
  ASSERT_TRUE(polling.relay.wait_for_requests("/v1/typing", 1));
  // The flag has to be written out even when false, since that is what tells the relay that typing
  // has stopped.
  EXPECT_NE(polling.relay.requests_to("/v1/typing")[0].body.find(R"("is_typing":false)"), std::string::npos);
  EXPECT_TRUE(polling.relay.wait_for_requests("/v1/poll", 3));
  EXPECT_FALSE(harness.result_within(0ms).has_value());
}

TEST_F(HttpSyncSession, AStreamOfOutboundItemsCannotHoldOffPolling) {
  RelayClientConfig config = testing::fast_config();
  config.timing.poll_delay_active = 20ms;
  constexpr int kItems = 300;
  // All items are queued before the start, so the outbound queue is ready whenever the session
  // waits. Each handled item also resets the pace, which keeps the delay at 20ms.
  for (int i = 0; i < kItems; ++i) {
    harness.outbound_tx.send(RelayWsOutbound{RelayWsOutbound::Typing{"quor_b", i % 2 == 0}});
  }
  start(config);
  ASSERT_TRUE(polling.relay.wait_for_requests("/v1/typing", kItems, 20s));
  // Polls between the first and the end of the stream: a fixed due time
  // means the poll competes with the items as soon as it is due.
  std::size_t polls_during = 0;
  bool stream_started = false;
  // Counting begins at the first typing request, which leaves out the opening poll: that one is
  // finished before an item is taken. Were the due time pushed back by each item, polls could be
  // held off as long as the stream lasted.
  for (const auto& request : polling.relay.requests()) {
    if (request.path() == "/v1/typing") {
      stream_started = true;
    } else if (request.path() == "/v1/poll" && stream_started) {
      ++polls_during;
    }
  }
  const auto typing = polling.relay.requests_to("/v1/typing");
  EXPECT_GE(polls_during, 2u) << typing.size() << " items were sent";
}

TEST_F(HttpSyncSession, AStopDuringTheFirstPollEndsItAtOnce) {
  polling.then_poll(Reply::stall());
  RelayClientConfig config = testing::fast_config();
  // Longer than the 5 second wait below, so the request cannot time out first and only the stop
  // can end the session.
  config.timing.request_timeout = 60s;
  start(config);
  // The stop must arrive while the poll is under way, so the test waits until the relay has seen
  // the request.
  ASSERT_TRUE(polling.relay.wait_for_requests("/v1/poll", 1));
  harness.shutdown_tx.send(true);
  auto result = harness.result_within(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  // A `Connected` here would mean that the session announced itself without an answer from the
  // relay.
  EXPECT_FALSE(harness.next_event(0ms).has_value());
}

TEST_F(HttpSyncSession, StopsOnTheSignalOrWhenItsSenderIsGone) {
  start();
  ASSERT_TRUE(std::holds_alternative<RelayConnectionEvent::Connected>(event().value));
  // Sending false still wakes the session, which must mark the change as seen and go on waiting.
  harness.shutdown_tx.send(false);
  EXPECT_FALSE(harness.result_within(50ms).has_value()) << "a change to false is no stop";
  { auto gone = std::move(harness.shutdown_tx); }
  // With the sender gone no stop could ever be sent, so its loss counts as one and ends the
  // session with success.
  auto result = harness.result_within(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
}

TEST_F(HttpSyncSession, AClosedOutboundQueueDoesNotSpin) {
  { auto gone = std::move(harness.outbound_tx); }
  start();
  ASSERT_TRUE(std::holds_alternative<RelayConnectionEvent::Connected>(event().value));
  // Once the queue is closed the session leaves it out of what it waits for. Polls and the stop
  // signal must both still get through.
  ASSERT_TRUE(polling.relay.wait_for_requests("/v1/poll", 3));
  harness.shutdown_tx.send(true);
  auto result = harness.result_within(5s);
  ASSERT_TRUE(result && result->has_value());
}

TEST_F(HttpSyncSession, KeepsPollingWithoutAReaderAndAcknowledgesNothing) {
  { auto gone = std::move(harness.events_rx); }
  polling.then_poll(poll_answer({"e1"}));
  polling.then_poll(poll_answer({"e2"}));
  start();
  // With no reader, sending an event fails, and the session then does not record the envelope as
  // awaiting an answer. Later polls carry on as usual.
  ASSERT_TRUE(polling.relay.wait_for_requests("/v1/poll", 4));
  EXPECT_FALSE(harness.result_within(0ms).has_value());
  EXPECT_TRUE(polling.relay.requests_to("/v1/ack").empty()) << "what nobody kept stays with the relay";
}

}  // namespace
}  // namespace quorvane::net
