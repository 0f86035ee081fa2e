// Turns per key: in the order asked, side by side for other keys, and a
// wait cancelled in the line never holds back those behind it.

#include "app/keyed_turns.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvane::app {
namespace {

namespace asio = boost::asio;

TEST(KeyedTurns, TakenInTheOrderAskedPerKeyAndACancelledWaitLeavesTheLine) {
  asio::io_context io;
  const auto turns = std::make_shared<KeyedTurns>();
  std::vector<std::string> given;
  std::optional<KeyedTurns::Turn> first;
  std::optional<KeyedTurns::Turn> second;
  std::optional<KeyedTurns::Turn> third;
  std::optional<KeyedTurns::Turn> other;
  // The closure must outlive the coroutines, which reach its captures through it; key and who live
  // by value in each coroutine's frame.
  const auto take = [&](std::string key, std::optional<KeyedTurns::Turn>& held, std::string who) -> asio::awaitable<void> {
    held.emplace(co_await turns->take(std::move(key)));
    given.push_back(std::move(who));
  };
  asio::cancellation_signal cancel_second;
  bool second_ended = false;
  // One thread polls io, so the spawn order is the order of asking: first takes x, second and
  // third queue behind it, and y has a line of its own.
  asio::co_spawn(io, take("x", first, "first"), asio::detached);
  asio::co_spawn(io, take("x", second, "second"),
                 asio::bind_cancellation_slot(cancel_second.slot(), [&](std::exception_ptr) { second_ended = true; }));
  asio::co_spawn(io, take("x", third, "third"), asio::detached);
  asio::co_spawn(io, take("y", other, "other"), asio::detached);
  io.poll();
  EXPECT_EQ(given, (std::vector<std::string>{"first", "other"}));

  // second is still waiting, so its ticket was never given and its leaving passes no turn on;
  // first keeps x.
  cancel_second.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(second_ended);
  EXPECT_FALSE(second.has_value());

  // Ends first's turn; with second gone, third is at the front and is woken.
  first.reset();
  io.poll();
  EXPECT_EQ(given, (std::vector<std::string>{"first", "other", "third"}));
  third.reset();
  other.reset();
  // Every key is free again.
  io.restart();
  // The context stopped when its last coroutine ended, so poll() needs the restart. third.reset()
  // dropped x from lines_, so this take does not wait.
  asio::co_spawn(io, take("x", first, "again"), asio::detached);
  io.poll();
  EXPECT_EQ(given.back(), "again");
}

}  // namespace
}  // namespace quorvane::app
