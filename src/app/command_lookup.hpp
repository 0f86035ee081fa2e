#pragma once
// Finding a command by the name the page sent: exact bytes, no trimming or
// case folding, and no allocation (the name's length picks at most nine
// candidates, which are then compared).

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "app/commands/command_list.hpp"

namespace quorvane::app {

inline constexpr std::size_t kCommandCount = commands::AllCommands::size;

namespace detail {
template <class... C>
constexpr std::array<std::string_view, sizeof...(C)> names_of(commands::CommandList<C...>*) {
  return {C::name...};
}
}  // namespace detail

// Command names in table order.
inline constexpr std::array<std::string_view, kCommandCount> kCommandNames =
    detail::names_of(static_cast<commands::AllCommands*>(nullptr));

// The command's index in table order, or none for any other name.
std::optional<std::size_t> find_command(std::string_view name) noexcept;

}  // namespace quorvane::app
