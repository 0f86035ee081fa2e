#pragma once
// Runs one coroutine to its end on a fresh run time, for tests: the result,
// or a test failure (and a default value) when it throws or takes too long.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quorvane::net::testing {

template <class T>
T run_task(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  auto keep = [](boost::asio::awaitable<T> inner, std::optional<T>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(inner));
  };
  boost::asio::co_spawn(io, keep(std::move(task), result), [&](std::exception_ptr e) { failure = e; });
  io.run_for(limit);
  if (failure) {
    std::rethrow_exception(failure);
  }
  if (!result) {
    ADD_FAILURE() << "task did not finish in time";
    throw std::runtime_error("task did not finish in time");
  }
  return std::move(*result);
}

}  // namespace quorvane::net::testing
