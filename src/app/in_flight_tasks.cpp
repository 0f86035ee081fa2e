#include "app/in_flight_tasks.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace quorvane::app {

namespace asio = boost::asio;

// Once the task is posted, the signal and `cancelled` are only touched on its
// strand, where the task itself runs: a cancellation signal is not safe to
// use from another thread.
struct InFlightTasks::Task {
  explicit Task(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  bool cancelled = false;
};

void InFlightTasks::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto entry = std::make_shared<Task>(executor);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(*mutex_);
    id = next_id_++;
    running_->emplace(id, entry);
    entry->cancelled = cancelled_;
  }
  auto ended = [mutex = mutex_, running = running_, entry, id](std::exception_ptr) {
    std::lock_guard lock(*mutex);
    running->erase(id);
  };
  // Started from its strand, the task takes its first step before any
  // cancellation can reach it: a coroutine cancelled before that step
  // throws out of the run time and ends the process. A cancellation that
  // came first is kept in `cancelled` and given once the task waits.
  asio::post(entry->strand, [entry, task = std::move(task), ended = std::move(ended)]() mutable {
    asio::co_spawn(entry->strand, std::move(task), asio::bind_cancellation_slot(entry->signal.slot(), std::move(ended)));
    if (entry->cancelled) {
      entry->signal.emit(asio::cancellation_type::terminal);
    }
  });
}

void InFlightTasks::cancel_all() {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(*mutex_);
    cancelled_ = true;
    for (const auto& [id, task] : *running_) {
      tasks.push_back(task);
    }
  }
  for (const auto& task : tasks) {
    cancel(task);
  }
}

void InFlightTasks::cancel(const std::shared_ptr<Task>& task) {
  asio::post(task->strand, [task] {
    task->cancelled = true;
    task->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace quorvane::app
