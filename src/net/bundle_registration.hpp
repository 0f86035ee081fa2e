#pragma once
// Body of POST "/v1/bundles": a pre-key bundle offered to a relay, answering
// a challenge from POST "/v1/challenge". JSON rules as in relay_bodies.hpp;
// the bundle and its one-time pre-keys keep their own encodings (keys as
// arrays of byte integers).

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/codec.hpp"
#include "crypto/bundle.hpp"
#include "crypto/identity.hpp"

namespace quorvane::net {

struct RegisterBundleRequest {
  std::string challenge_id;
  crypto::PreKeyBundle bundle;                    // `opk` and `relay_url` left out when absent
  std::vector<crypto::PublicOneTimePreKey> opks;  // required, may be empty
  std::string signature_b64;                      // `sign_bundle_registration` over the challenge's nonce
  bool discoverable = true;                       // may the peer appear in directory searches

  static constexpr std::string_view json_name = "RegisterBundleRequest";
  static constexpr auto json_fields() {
    return std::tuple{json::field("challenge_id", &RegisterBundleRequest::challenge_id),
                      json::field("bundle", &RegisterBundleRequest::bundle),
                      json::field("opks", &RegisterBundleRequest::opks),
                      json::field("signature_b64", &RegisterBundleRequest::signature_b64),
                      json::field("discoverable", &RegisterBundleRequest::discoverable, json::defaulted)};
  }
};

}  // namespace quorvane::net
