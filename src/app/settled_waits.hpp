#pragma once
// A contact waits for room at the relay only while something of theirs is
// kept to send: what the relay refused may go by another road (the LAN, a
// relay's HTTP answer), or a copy the relay took once and the contact took
// in may be refused when it goes again, and then nothing is left to wait.

#include <string_view>

#include "app/full_relay_queues.hpp"
#include "app/guarded.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::app {

// Whether anything is kept to send to `peer_id`: a message or its file's
// chunks, a change, a receipt, a session start, a workspace copy. True when
// the vault cannot tell.
bool anything_kept_for(Guarded<store::ChatVault>& vault, std::string_view peer_id);

// Drops the wait of each contact nothing is kept for now. True when one went.
bool forget_settled_waits(FullRelayQueues& queues, Guarded<store::ChatVault>& vault);

}  // namespace quorvane::app
