/*
 * Builds the bundle from the vault and clears a loopback relay URL; a failed build is returned as
 * it came.
 */
#include "app/advertised_bundle.hpp"

#include "app/relay_urls.hpp"

namespace quorvane::app {

store::StoreResult<crypto::PreKeyBundle> advertised_bundle(store::ChatVault& vault, bool include_opk) {
  auto bundle = vault.build_public_bundle(include_opk);
  if (bundle && bundle->relay_url && is_loopback_relay_url(*bundle->relay_url)) {
    bundle->relay_url.reset();
  }
  return bundle;
}

}  // namespace quorvane::app
