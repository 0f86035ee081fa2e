#pragma once
// One turn at a time per key, the others waiting in line, for coroutines on
// any thread. Attempts to one LAN endpoint take turns this way, so those
// made in the same instant learn from the first whether it answers before
// they knock. Holds only the keys whose turn is taken.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorvane::app {

class KeyedTurns : public std::enable_shared_from_this<KeyedTurns> {
 public:
  // The turn ends when this goes; the next in line then has it.
  class Turn {
   public:
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    friend class KeyedTurns;
    Turn(std::shared_ptr<KeyedTurns> turns, std::string key) : turns_(std::move(turns)), key_(std::move(key)) {}

    std::shared_ptr<KeyedTurns> turns_;
    std::string key_;
  };

  // Completes once the caller's turn for `key` has come, in the order asked.
  // A cancelled wait leaves the line (and passes on a turn it was just given).
  boost::asio::awaitable<Turn> take(std::string key);

 private:
  struct Ticket {
    std::function<void()> wake;
    bool given = false;
  };
  struct Line {
    std::deque<std::shared_ptr<Ticket>> waiting;
  };

  // False when the turn is free and now the ticket's; else the ticket waits.
  bool join(const std::string& key, const std::shared_ptr<Ticket>& ticket, std::function<void()> wake);
  // Takes the ticket out of the line; true when it had been given the turn.
  bool leave_line(const std::string& key, const std::shared_ptr<Ticket>& ticket);
  void pass(const std::string& key);

  std::mutex mutex_;
  std::map<std::string, Line, std::less<>> lines_;
};

}  // namespace quorvane::app
