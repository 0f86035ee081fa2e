#pragma once
// Test helpers for a relay served on 127.0.0.1: a run time with its own
// threads and blocking HTTP calls through the network library's client.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/thread_pool.hpp"

namespace quorvane::relay::testing {

// An io_context run by `threads` threads; its tasks get a grace to end by
// themselves at destruction.
class TestRuntime {
 public:
  explicit TestRuntime(int threads = 2) : pool_(static_cast<std::size_t>(threads)) {}

  boost::asio::any_io_executor executor() { return pool_.executor(); }
  // For a kit that ends what runs on it before its own end.
  net::ThreadPool& pool() { return pool_; }

  // Runs `task` on the run time and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // A future needs a default-constructible value; many results are not.
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    return *boost::asio::co_spawn(pool_.context(), wrapped(std::move(task)), boost::asio::use_future).get();
  }

 private:
  net::ThreadPool pool_;
};

// What a test sees of an answer; status 0 when the request itself failed.
struct Answer {
  unsigned status = 0;
  std::string body;
};

// Blocking requests to one port on 127.0.0.1, each bounded by the client's time-out.
class LoopbackCaller {
 public:
  LoopbackCaller(TestRuntime& runtime, std::uint16_t port) : runtime_(runtime), port_(port) {
    net::HttpClientSettings settings;
    settings.total_timeout = std::chrono::seconds(10);
    auto client = net::HttpClient::create(std::move(settings));
    EXPECT_TRUE(client.has_value());
    client_.emplace(std::move(*client));
  }

  Answer get(const std::string& target, std::vector<net::HttpHeader> headers = {}) {
    return send(request(net::HttpVerb::Get, target, std::move(headers)));
  }
  Answer post(const std::string& target, std::string body, std::vector<net::HttpHeader> headers = {},
              const std::string& content_type = "application/json") {
    headers.push_back({"Content-Type", content_type});
    net::ClientRequest post = request(net::HttpVerb::Post, target, std::move(headers));
    post.body = std::move(body);
    return send(std::move(post));
  }
  net::ClientRequest request(net::HttpVerb verb, const std::string& target,
                             std::vector<net::HttpHeader> headers = {}) const {
    net::ClientRequest out;
    out.verb = verb;
    out.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    out.headers = std::move(headers);
    return out;
  }
  Answer send(net::ClientRequest request) {
    auto answer = runtime_.run(client_->send(std::move(request)));
    if (!answer) {
      ADD_FAILURE() << answer.error().to_string();
      return {};
    }
    return {answer->status, std::move(answer->body)};
  }

 private:
  TestRuntime& runtime_;
  std::uint16_t port_;
  std::optional<net::HttpClient> client_;
};

}  // namespace quorvane::relay::testing
