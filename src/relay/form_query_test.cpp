#include "relay/form_query.hpp"

#include <gtest/gtest.h>

namespace quorvane::relay {
namespace {

TEST(FormQuery, DecodesTheFirstNamedParameter) {
  struct Case {
    const char* query;
    std::optional<std::string> value;  // nothing: absent
    bool readable = true;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"other=1", std::nullopt},
      {"Q=1", std::nullopt},
      {"q", ""},
      {"q=", ""},
      {"q=a+b%20c", "a b c"},
      {"x=1&q=%C3%A9l%2B", "\xC3\xA9l+"},
      {"q=first&q=second", "first"},
      {"q=%25_", "%_"},
      {"q=%zz", std::nullopt, false},
      {"q=%FF", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto value = form_query_value(c.query, "q");
    ASSERT_EQ(value.has_value(), c.readable) << c.query;
    if (c.readable) {
      EXPECT_EQ(*value, c.value) << c.query;
    } else {
      EXPECT_FALSE(value.error().empty());
    }
  }
}

}  // namespace
}  // namespace quorvane::relay
