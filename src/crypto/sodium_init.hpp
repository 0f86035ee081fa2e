#pragma once
// libsodium must be initialised once before its random source and its
// optimised implementations are used. Internal to the crypto library.

namespace quorvane::crypto {

// Idempotent and thread-safe; aborts when libsodium cannot start, since no
// secure operation could run then.
void ensure_sodium();

}  // namespace quorvane::crypto
