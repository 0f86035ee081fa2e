#pragma once
// What a command body receives and gives, and the table of bodies the
// dispatcher runs. A body takes the application state (and, for the rows
// that take it, the application handle) with its arguments already read
// and typed; it answers one JSON value or one error text. Tests replace
// bodies to see exactly what the dispatcher hands over.

#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/commands/command_list.hpp"
#include "app/page_events.hpp"
#include "common/json/codec.hpp"

namespace quorvane::app::commands {

// A success value: a tree, or a record's text already written (a long list
// then goes to the page without being parsed and written a second time).
// Either answers the same compact text.
class CommandValue {
 public:
  CommandValue() = default;
  template <class V>
    requires(!std::same_as<std::remove_cvref_t<V>, CommandValue> &&
             !std::same_as<std::remove_cvref_t<V>, json::Compact> && std::constructible_from<json::Json, V>)
  CommandValue(V&& tree) : value_(std::in_place_type<json::Json>, std::forward<V>(tree)) {}
  CommandValue(json::Compact written) : value_(std::move(written)) {}

  // The compact text the page receives.
  std::string text() &&;
  // The value as a tree, for callers that read a member of a body's answer.
  json::Json tree() const;
  template <class Key>
  json::Json operator[](const Key& key) const {
    return tree().at(key);
  }

 private:
  std::variant<json::Json, json::Compact> value_;
};

// A success value or the error text.
using CommandResult = std::expected<CommandValue, std::string>;

struct CommandContext {
  AppState& state;
  // The application handle: set for the rows that take it, null otherwise.
  const PageEvents* events = nullptr;
  // The application's run time, for work a body starts in the background.
  boost::asio::any_io_executor executor;
};

template <class C>
using SyncBody = std::function<CommandResult(const CommandContext&, typename C::Args)>;
// Takes its inputs by value: the task may outlive the call that started it.
template <class C>
using AsyncBody = std::function<boost::asio::awaitable<CommandResult>(CommandContext, typename C::Args)>;
template <class C>
using BodyOf = std::conditional_t<C::mode == Mode::Sync, SyncBody<C>, AsyncBody<C>>;

template <class C, class List>
struct IndexOf;
template <class C, class... Rest>
struct IndexOf<C, CommandList<C, Rest...>> : std::integral_constant<std::size_t, 0> {};
template <class C, class First, class... Rest>
struct IndexOf<C, CommandList<First, Rest...>>
    : std::integral_constant<std::size_t, 1 + IndexOf<C, CommandList<Rest...>>::value> {};

template <class C>
inline constexpr std::size_t command_index = IndexOf<C, AllCommands>::value;

// "command {} is not available yet": the answer of a row whose body has
// not been built.
std::string unavailable_text(std::string_view command);

template <class C>
BodyOf<C> unavailable_body() {
  if constexpr (C::mode == Mode::Sync) {
    return [](const CommandContext&, typename C::Args) -> CommandResult {
      return std::unexpected(unavailable_text(C::name));
    };
  } else {
    return [](CommandContext, typename C::Args) -> boost::asio::awaitable<CommandResult> {
      co_return std::unexpected(unavailable_text(C::name));
    };
  }
}

// One body per command; every row starts out unavailable.
class CommandBodies {
 public:
  CommandBodies() : bodies_(make_all(static_cast<AllCommands*>(nullptr))) {}

  template <class C>
  BodyOf<C>& body() {
    return std::get<command_index<C>>(bodies_);
  }
  template <class C>
  const BodyOf<C>& body() const {
    return std::get<command_index<C>>(bodies_);
  }

 private:
  template <class... C>
  static std::tuple<BodyOf<C>...> make_all(CommandList<C...>*) {
    return std::tuple<BodyOf<C>...>{unavailable_body<C>()...};
  }
  template <class List>
  struct TupleOf;
  template <class... C>
  struct TupleOf<CommandList<C...>> {
    using type = std::tuple<BodyOf<C>...>;
  };

  typename TupleOf<AllCommands>::type bodies_;
};

struct NetworkCommandOptions;

// The bodies built so far, each group installing its own rows; the network
// options default to the product's.
CommandBodies default_command_bodies();
CommandBodies default_command_bodies(const NetworkCommandOptions& options);

}  // namespace quorvane::app::commands
