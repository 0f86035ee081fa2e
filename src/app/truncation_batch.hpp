#pragma once
// Incoming envelopes that erase (an edit, a deletion) ask for the vault's
// write-ahead log to be truncated, which costs three disk syncs. A loop
// handles the envelopes that wait together as one batch: their truncations
// are gathered and done once, when nothing else waits or the batch is full,
// so a contact who floods changes pays a plain message's cost per envelope
// and holds up nobody else's.

#include <memory>

#include "app/guarded.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::app {

class TruncationBatch {
 public:
  // Envelopes one batch holds at most: what they erased leaves the log
  // after at most this many, however long a flood lasts.
  static constexpr int kMaxEnvelopes = 64;

  explicit TruncationBatch(std::shared_ptr<Guarded<store::ChatVault>> vault) : vault_(std::move(vault)) {}
  TruncationBatch(const TruncationBatch&) = delete;
  TruncationBatch& operator=(const TruncationBatch&) = delete;
  // A loop that ends leaves nothing gathered.
  ~TruncationBatch() { finish(); }

  // After one envelope was handled: the batch ends unless more wait and it
  // has room.
  void envelope_handled(bool more_waiting) {
    if (!more_waiting || ++handled_ >= kMaxEnvelopes) {
      finish();
    }
  }

 private:
  void finish() noexcept {
    handled_ = 0;
    if (auto vault = vault_->lock()) {
      (**vault).truncate_gathered_log();
    }
  }

  std::shared_ptr<Guarded<store::ChatVault>> vault_;
  int handled_ = 0;
};

}  // namespace quorvane::app
