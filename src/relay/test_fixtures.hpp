#pragma once
// Helpers shared by the relay's tests: a temporary directory per test and
// envelopes with predictable fields.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bundle.hpp"
#include "crypto/envelope.hpp"
#include "crypto/identity.hpp"

namespace quorvane::relay::testing {

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir()
      : path_(std::filesystem::temp_directory_path() /
              ("quorvane_relay_" + std::to_string(std::random_device{}()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline crypto::WireEnvelope envelope(const std::string& id, const std::string& to, const std::string& from = "quor_sender",
                                     std::int64_t sent_at_ms = 1'000, const std::string& payload = "cGF5bG9hZA==") {
  crypto::WireEnvelope out;
  out.id = id;
  out.from_peer_id = from;
  out.to_peer_id = to;
  out.sent_at_ms = sent_at_ms;
  out.payload_b64 = payload;
  return out;
}

// A client identity with a signed pre-key, as a relay sees it.
struct TestPeer {
  crypto::IdentityKeyPair identity = crypto::IdentityKeyPair::generate();
  crypto::SignedPreKeyPair signed_prekey = identity.generate_signed_prekey(7);

  std::string peer_id() const { return identity.peer_id(); }

  crypto::PreKeyBundle bundle(const std::string& display_name = "Alice",
                              std::optional<crypto::PublicOneTimePreKey> own_opk = std::nullopt) const {
    return crypto::PreKeyBundle::build(identity, display_name, signed_prekey, own_opk, std::nullopt);
  }

  // `count` public one-time pre-keys with ids first, first + 1, ...
  static std::vector<crypto::PublicOneTimePreKey> one_time_keys(std::uint32_t first, std::uint32_t count) {
    std::vector<crypto::PublicOneTimePreKey> keys;
    for (std::uint32_t id = first; id < first + count; ++id) {
      keys.push_back(crypto::OneTimePreKeyPair::generate(id).to_public());
    }
    return keys;
  }
};

}  // namespace quorvane::relay::testing
