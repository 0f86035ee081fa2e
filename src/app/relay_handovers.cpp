#include "app/relay_handovers.hpp"

#include <algorithm>
#include <random>
#include <utility>

#include "net/async_wait.hpp"

namespace quorvane::app {

boost::asio::awaitable<std::optional<bool>> HandoverAnswer::wait(std::chrono::steady_clock::duration timeout) {
  const std::vector<net::WaitSource> sources{net::ready_source(answers_),
                                             net::deadline_source(std::chrono::steady_clock::now() + timeout)};
  std::minstd_rand random(std::random_device{}());
  if (co_await net::wait_first(sources, random) != 0) {
    co_return std::nullopt;
  }
  // A closed queue without an answer: the entry was dropped unanswered.
  co_return answers_.try_receive().value_or(false);
}

void RelayHandovers::add(std::string envelope_id, RelayHandover handover) {
  std::lock_guard lock(mutex_);
  by_envelope_.insert_or_assign(std::move(envelope_id), Entry{.handover = std::move(handover), .answer = std::nullopt});
}

HandoverAnswer RelayHandovers::add_awaited(std::string envelope_id, RelayHandover handover) {
  auto [answer_tx, answer_rx] = make_unbounded_queue<bool>();
  std::lock_guard lock(mutex_);
  by_envelope_.insert_or_assign(std::move(envelope_id),
                                Entry{.handover = std::move(handover), .answer = std::move(answer_tx)});
  return HandoverAnswer(std::move(answer_rx));
}

std::optional<RelayHandover> RelayHandovers::finish(std::string_view envelope_id, bool taken,
                                                    const std::function<void(const RelayHandover&)>& record) {
  std::optional<RelayHandover> handover;
  {
    std::lock_guard lock(mutex_);
    auto found = by_envelope_.find(std::string(envelope_id));
    if (found == by_envelope_.end()) {
      return std::nullopt;
    }
    handover = found->second.handover;
  }
  // Still listed while the outcome is written: a flush that reads the vault
  // before the write must find it in flight, or it would send it again.
  if (record) {
    record(*handover);
  }
  std::optional<UnboundedSender<bool>> answer;
  {
    std::lock_guard lock(mutex_);
    if (auto found = by_envelope_.find(std::string(envelope_id)); found != by_envelope_.end()) {
      answer = std::move(found->second.answer);
      by_envelope_.erase(found);
    }
  }
  if (answer) {
    answer->send(taken);
  }
  return handover;
}

void RelayHandovers::forget_all() {
  std::unordered_map<std::string, Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(by_envelope_);
  }
  for (auto& [id, entry] : dropped) {
    if (entry.answer) {
      entry.answer->send(false);
    }
  }
}

bool RelayHandovers::message_in_flight(std::string_view message_id) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(by_envelope_,
                             [&](const auto& listed) { return listed.second.handover.message_id == message_id; });
}

bool RelayHandovers::change_in_flight(const store::PendingDmChange& change) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : by_envelope_) {
    if (entry.handover.change && entry.handover.change->row == change.row) {
      return true;
    }
  }
  return false;
}

bool RelayHandovers::receipt_in_flight(const store::PendingReceipt& receipt) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(by_envelope_, [&](const auto& listed) {
    return listed.second.handover.receipt && listed.second.handover.receipt->row == receipt.row;
  });
}

std::size_t RelayHandovers::size() const {
  std::lock_guard lock(mutex_);
  return by_envelope_.size();
}

}  // namespace quorvane::app
