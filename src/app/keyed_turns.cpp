/*
 * Hands each key's turn from one ticket to the next. A key is in lines_ only while its turn is
 * taken, and the holder's ticket is not in the deque, so an empty deque means held with nobody
 * waiting. take() joins the line and waits; destroying the Turn it returns calls pass(), which
 * wakes the front ticket or drops the key.
 */
#include "app/keyed_turns.hpp"

#include <algorithm>
#include <utility>

#include "net/async_wait.hpp"

namespace quorvane::app {

KeyedTurns::Turn::~Turn() {
  // Moving a Turn empties its turns_, so only the last owner passes the turn on.
  if (turns_) {
    turns_->pass(key_);
  }
}

boost::asio::awaitable<KeyedTurns::Turn> KeyedTurns::take(std::string key) {
  auto self = shared_from_this();
  auto ticket = std::make_shared<Ticket>();
  // Named, not temporaries: g++ 12 destroys a temporary argument of an
  // awaited coroutine call twice.
  std::function<bool(std::function<void()>)> join_line = [self, key, ticket](std::function<void()> wake) {
    return self->join(key, ticket, std::move(wake));
  };
  std::function<void()> leave = [self, key, ticket] { (void)self->leave_line(key, ticket); };
  try {
    co_await net::wait_until_ready(std::move(join_line), std::move(leave));
  } catch (...) {
    // Cancelled, perhaps just as the turn came: it goes to the next in line.
    if (leave_line(key, ticket)) {
      pass(key);
    }
    throw;
  }
  co_return Turn(std::move(self), std::move(key));
}

bool KeyedTurns::join(const std::string& key, const std::shared_ptr<Ticket>& ticket, std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  auto [line, free] = lines_.try_emplace(key);
  if (free) {
    ticket->given = true;
    return false;
  }
  ticket->wake = std::move(wake);
  line->second.waiting.push_back(ticket);
  return true;
}

bool KeyedTurns::leave_line(const std::string& key, const std::shared_ptr<Ticket>& ticket) {
  std::lock_guard lock(mutex_);
  if (auto line = lines_.find(key); line != lines_.end()) {
    std::erase(line->second.waiting, ticket);
  }
  // The wake holds the wait, which holds this ticket.
  ticket->wake = nullptr;
  // pass() sets given under the same mutex, so a cancelled ticket either left before its turn came
  // or must pass it on.
  return ticket->given;
}

void KeyedTurns::pass(const std::string& key) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    auto line = lines_.find(key);
    if (line == lines_.end()) {
      return;
    }
    if (line->second.waiting.empty()) {
      lines_.erase(line);
      return;
    }
    const std::shared_ptr<Ticket> next = std::move(line->second.waiting.front());
    line->second.waiting.pop_front();
    next->given = true;
    wake = std::move(next->wake);
  }
  // Called with mutex_ released, since what it wakes may come back into join() or pass().
  wake();
}

}  // namespace quorvane::app
