#pragma once
// The profile's public bundle as peers get it: over the LAN and in every
// relay registration.

#include "crypto/bundle.hpp"
#include "store/sqlite_store.hpp"

namespace quorvane::app {

// `build_public_bundle`, without the relay URL when that names this machine
// (an in-app relay reached at 127.0.0.1, say): a peer would send to its own
// machine. Needs the unlocked vault.
store::StoreResult<crypto::PreKeyBundle> advertised_bundle(store::ChatVault& vault, bool include_opk);

}  // namespace quorvane::app
