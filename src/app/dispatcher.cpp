/*
 * Turns a known command name into a call of that command's body and one answer. The name is looked
 * up once to an index, and the index picks a function pointer instantiated for the command's type,
 * so the argument reading and the body call behind it are typed at compile time. Sync bodies run
 * inside dispatch; async ones become coroutines in in_flight_, which cancel_in_flight ends. Errors
 * returned by a body and exceptions it throws both reach the responder as text.
 */
#include "app/dispatcher.hpp"

#include <exception>
#include <utility>


namespace quorvane::app {

namespace {

// A body that throws has a fault; the call still gets its one answer, and a
// lock it held while unwinding is poisoned.
std::string failed_text(std::string_view command, const char* what) {
  return fmt::format("command {} failed: {}", command, what);
}

void answer(Responder& responder, commands::CommandResult result) {
  if (result) {
    responder.answer(std::move(*result).text());
  } else {
    responder.answer(std::unexpected(std::move(result.error())));
  }
}

// The payload, context and responder are taken by value because the coroutine outlives the call
// that starts it. The body is only referenced: it lives in the dispatcher's bodies_, which must
// therefore stay in place until the task ends.
template <class C>
boost::asio::awaitable<void> run_async(const commands::AsyncBody<C>& body, commands::CommandContext context,
                                       CommandPayload payload, Responder responder) {
  commands::CommandResult result;
  try {
    auto args = read_arguments<typename C::Args>(C::name, payload);
    if (!args) {
      responder.answer(std::unexpected(std::move(args.error())));
      co_return;
    }
    result = co_await body(std::move(context), std::move(*args));
  } catch (const std::exception& e) {
    result = std::unexpected(failed_text(C::name, e.what()));
  } catch (...) {
    result = std::unexpected(failed_text(C::name, "unknown error"));
  }
  answer(responder, std::move(result));
}

}  // namespace

// The null pointer carries the command list purely as a type, from which runners deduces its pack;
// it is never read.
Dispatcher::Dispatcher(AppState& state, PageEvents events, boost::asio::any_io_executor executor,
                       commands::CommandBodies bodies)
    : state_(state),
      events_(std::move(events)),
      executor_(std::move(executor)),
      bodies_(std::move(bodies)),
      runners_(runners(static_cast<commands::AllCommands*>(nullptr))) {}

bool Dispatcher::dispatch(std::string_view name, CommandPayload payload, Responder& responder) {
  const auto index = find_command(name);
  if (!index) {
    return false;
  }
  runners_[*index](*this, std::move(payload), std::move(responder));
  return true;
}

void Dispatcher::cancel_in_flight() { in_flight_.cancel_all(); }

commands::CommandContext Dispatcher::context(bool takes_handle) const {
  return commands::CommandContext{
      .state = state_, .events = takes_handle ? &events_ : nullptr, .executor = executor_};
}

template <class... C>
std::array<Dispatcher::Runner, sizeof...(C)> Dispatcher::runners(commands::CommandList<C...>*) {
  // Entry i belongs to the i-th type of the list, so the list must keep the order in which
  // find_command numbers the names.
  return {&Dispatcher::run<C>...};
}

template <class C>
void Dispatcher::run(Dispatcher& self, CommandPayload payload, Responder responder) {
  const auto& body = self.bodies_.body<C>();
  if constexpr (C::mode == commands::Mode::Sync) {
    auto args = read_arguments<typename C::Args>(C::name, payload);
    if (!args) {
      responder.answer(std::unexpected(std::move(args.error())));
      return;
    }
    commands::CommandResult result;
    try {
      result = body(self.context(C::takes_handle), std::move(*args));
    } catch (const std::exception& e) {
      result = std::unexpected(failed_text(C::name, e.what()));
    } catch (...) {
      result = std::unexpected(failed_text(C::name, "unknown error"));
    }
    answer(responder, std::move(result));
  } else {
    self.in_flight_.spawn(self.executor_,
                          run_async<C>(body, self.context(C::takes_handle), std::move(payload), std::move(responder)));
  }
}

}  // namespace quorvane::app
