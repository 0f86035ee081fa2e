#pragma once
// The command dispatcher: selects one of the 78 commands by name, reads its
// arguments in table order and runs its body, on the calling thread (sync)
// or as a task of the run time (async, answered from the task). Between
// calls it holds only the async tasks still running, to cancel them at
// exit. The state, the events and the run time must outlive every task the
// dispatcher started.

#include <array>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/app_state.hpp"
#include "app/command_lookup.hpp"
#include "app/in_flight_tasks.hpp"
#include "app/commands/command_bodies.hpp"
#include "app/page_events.hpp"
#include "app/page_link.hpp"

namespace quorvane::app {

class Dispatcher {
 public:
  Dispatcher(AppState& state, PageEvents events, boost::asio::any_io_executor executor,
             commands::CommandBodies bodies);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False, leaving `responder` unanswered, for a name that is not a
  // command; otherwise true, the call answered or left to its task.
  bool dispatch(std::string_view name, CommandPayload payload, Responder& responder);

  // Ends the waits of every async command still running (each then answers
  // with its failure), and of every one dispatched after this: the exit
  // does not wait out a silent peer. Any thread; never blocks.
  void cancel_in_flight();

 private:
  using Runner = void (*)(Dispatcher&, CommandPayload, Responder);

  template <class C>
  static void run(Dispatcher& self, CommandPayload payload, Responder responder);
  template <class... C>
  static std::array<Runner, sizeof...(C)> runners(commands::CommandList<C...>*);

  commands::CommandContext context(bool takes_handle) const;

  AppState& state_;
  PageEvents events_;
  boost::asio::any_io_executor executor_;
  commands::CommandBodies bodies_;
  std::array<Runner, kCommandCount> runners_;
  InFlightTasks in_flight_;
};

}  // namespace quorvane::app
