/*
 * Measures a body by the byte length of its JSON, then wipes that temporary plaintext copy.
 */
#include "store/message_size.hpp"

#include <string>

#include "store/sealed_json.hpp"

namespace quorvane::store {

bool fits_one_envelope(const crypto::DecryptedMessageBody& body) {
  std::string text = body.to_json();
  const bool fits = plaintext_fits_one_envelope(text.size());
  wipe_text(text);
  return fits;
}

}  // namespace quorvane::store
