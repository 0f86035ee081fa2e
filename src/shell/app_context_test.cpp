/*
 * Exercises the context builder with the real embedded table and with altered copies of it, the
 * lookup of facility names, and the runner that gives work a larger stack.
 */
#include "shell/app_context.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <vector>

#include <fmt/format.h>

#include "shell/large_stack.hpp"

namespace quorvane::shell {
namespace {

TEST(AppContext, IsBuiltFromTheFivePageFilesInTheirOrder) {
  auto context = build_app_context(page_assets());
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->window.label, "main");
  EXPECT_EQ(context->window.width, 1340);
  EXPECT_EQ(context->window.height, 860);
  EXPECT_EQ(context->window.min_width, 900);
  EXPECT_EQ(context->window.min_height, 580);
  EXPECT_EQ(context->content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
            "media-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost");

  // Works on a copy, since the table is read-only. Exchanging entries 1 and 3 puts the stylesheet
  // where the script belongs, so the loop stops at index 1 and the error names swapped[1].
  std::vector<Asset> swapped(page_assets().begin(), page_assets().end());
  std::swap(swapped[1], swapped[3]);
  auto refused = build_app_context(swapped);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), fmt::format("page file {} is out of place in the asset table", swapped[1].path));
  // The four entries left are still out of order, but the count is tested first, so its message is
  // the one returned.
  swapped.pop_back();
  EXPECT_EQ(build_app_context(swapped).error(), "the page files hold 4 entries instead of 5");
}

TEST(AppContext, GrantsOnlyTheShellsOwnFacilities) {
  EXPECT_EQ(facility_named("set_title"), Facility::SetTitle);
  EXPECT_EQ(facility_named("open_url"), Facility::OpenUrl);
  EXPECT_EQ(facility_named("execute").error(), "the shell does not grant execute to the page");
  // Names are matched byte for byte, so a capital letter is enough for a refusal.
  EXPECT_FALSE(facility_named("Set_title").has_value());
}

TEST(LargeStack, RunsTheWorkOnAThreadWithTheAskedStack) {
  std::size_t stack = 0;
  // The size must be read inside the callback, where pthread_self() is the thread doing the work.
  // A failed ASSERT_EQ leaves only the lambda; stack then stays 0 and the last check fails too.
  ASSERT_TRUE(run_with_stack(kContextStackBytes, [&] {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  }));
  EXPECT_GE(stack, kContextStackBytes);
}

}  // namespace
}  // namespace quorvane::shell
