/*
 * Turns a NetError into display text by visiting the variant it holds and formatting that
 * alternative's fields behind a fixed prefix.
 */
#include "net/net_error.hpp"

#include <fmt/format.h>

namespace quorvane::net {
namespace {

// Merges several lambdas into one visitor; the using-declaration puts their call operators in one
// overload set, so std::visit picks by alternative type.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

// There is no catch-all lambda, so an alternative added to Variant without its own text here fails
// to compile.
std::string NetError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Http& e) { return fmt::format("http error: {}", e.message); },
          [](const RelayRejected& e) { return fmt::format("relay rejected request ({}): {}", e.status, e.body); },
          [](const Crypto& e) { return fmt::format("crypto error: {}", e.error.to_string()); },
          [](const WebSocket& e) { return fmt::format("websocket error: {}", e.message); },
          [](const InvalidEndpoint& e) { return fmt::format("invalid endpoint url: {}", e.url); },
          [](const Io& e) { return fmt::format("io error: {}", e.message); },
          [](const Json& e) { return fmt::format("serialization error: {}", e.message); },
      },
      value_);
}

std::ostream& operator<<(std::ostream& out, const NetError& error) { return out << error.to_string(); }

}  // namespace quorvane::net
