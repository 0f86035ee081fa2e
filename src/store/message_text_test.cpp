/*
 * Runs one table of message texts through searchable_display_text and compares both resulting
 * forms, or their absence.
 */
#include "store/message_text.hpp"

#include <gtest/gtest.h>

namespace quorvane::store {
namespace {

TEST(SearchableDisplayText, Table) {
  struct Case {
    std::string text;
    std::optional<SearchableDisplayText> expected;
  };
  const auto pair = [](std::string searchable, std::string display) {
    return std::optional<SearchableDisplayText>(SearchableDisplayText{std::move(searchable), std::move(display)});
  };
  // The marker must match in full: "::quorcall:" lacks the last colon and so counts as ordinary
  // text. Option blanks survive, so " A " and "B" after "Vote" give "vote  a  b" with double
  // blanks, while 3 and null add nothing. An options value that is not a list leaves the question
  // usable.
  const Case cases[] = {
      {"Hello", pair("hello", "Hello")},
      {"ÄÖÜ İ", pair("äöü i̇", "ÄÖÜ İ")},
      {"::quorcall::", std::nullopt},
      {R"(::quorcall::{"duration":42,"media":"audio","outcome":"completed"})", std::nullopt},
      {"::quorcall:", pair("::quorcall:", "::quorcall:")},
      {R"(::quorpoll::{"q":"  Lunch?  ","o":["Pizza","SUSHI"]})", pair("lunch? pizza sushi", "📊 Lunch?")},
      {R"(::quorpoll::{"q":"Vote","o":[" A ",3,null,"B"]})", pair("vote  a  b", "📊 Vote")},
      {R"(::quorpoll::{"q":"Vote","o":"not a list"})", pair("vote", "📊 Vote")},
      {R"(::quorpoll::{"q":"Vote"})", pair("vote", "📊 Vote")},
      {"::quorpoll::not json", std::nullopt},
      {R"(::quorpoll::["q","x"])", std::nullopt},
      {R"(::quorpoll::{"q":"   "})", std::nullopt},
      {R"(::quorpoll::{"q":7})", std::nullopt},
      {R"(::quorpoll::{"o":["a"]})", std::nullopt},
      {"", pair("", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = searchable_display_text(c.text);
    // Both sides must agree on presence before either is dereferenced; a mismatch ends the test,
    // leaving later rows unchecked.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->searchable, c.expected->searchable);
      EXPECT_EQ(got->display, c.expected->display);
    }
  }
}

}  // namespace
}  // namespace quorvane::store
