/*
 * Decides, contact by contact, whether a wait for relay room still has a purpose, by asking the
 * vault's stores for anything still kept to send.
 */
#include "app/settled_waits.hpp"

#include "store/pending_changes.hpp"
#include "store/pending_receipts.hpp"
#include "store/retry_queue.hpp"
#include "store/session_restart.hpp"
#include "store/space/space_outbox.hpp"

namespace quorvane::app {
namespace {

// A listing the vault refused tells nothing, so it counts as something kept.
template <class Listed>
bool holds_any(const store::StoreResult<Listed>& listed) {
  return !listed || !listed->empty();
}

}  // namespace

bool anything_kept_for(Guarded<store::ChatVault>& vault, std::string_view peer_id) {
  auto opened = vault.lock();
  if (!opened) {
    return true;
  }
  store::ChatVault& held = **opened;
  // The first listing that holds something or fails ends the search, so one entry is enough to ask
  // for where a limit is taken.
  return holds_any(store::list_pending_outgoing_dms_to(held, peer_id, 1)) ||
         holds_any(store::list_pending_dm_changes(held, 1, {}, peer_id)) ||
         holds_any(store::list_pending_receipts(held, 1, peer_id)) ||
         holds_any(store::kept_session_starts(held, peer_id)) ||
         holds_any(store::space::spaces_with_kept_copies(held, peer_id));
}

bool forget_settled_waits(FullRelayQueues& queues, Guarded<store::ChatVault>& vault) {
  bool forgot = false;
  for (const auto& [peer_id, mark] : queues.marks()) {
    // The vault is asked first, under a lock taken anew for each contact and released before
    // `settled` gets the mark read earlier.
    if (!anything_kept_for(vault, peer_id) && queues.settled(peer_id, mark)) {
      forgot = true;
    }
  }
  return forgot;
}

}  // namespace quorvane::app
