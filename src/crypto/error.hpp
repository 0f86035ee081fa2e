#pragma once
// The one error type of the crypto library. Every fallible crypto operation
// returns `std::expected<T, CryptoError>`; the display text (`to_string`) is
// what other layers show or pass on, so its wording is fixed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "common/error_value.hpp"

namespace quorvane::crypto {

class CryptoError : public ErrorVariantAccess<CryptoError> {
 public:
  // Variants, in their fixed order (the order is the `kind()` index).
  struct InvalidKeyLength {
    std::size_t expected = 0;
    std::size_t actual = 0;
    bool operator==(const InvalidKeyLength&) const = default;
  };
  struct InvalidSignature {
    bool operator==(const InvalidSignature&) const = default;
  };
  struct PeerIdMismatch {
    bool operator==(const PeerIdMismatch&) const = default;
  };
  struct NonContributoryDh {
    bool operator==(const NonContributoryDh&) const = default;
  };
  struct UnknownSignedPreKey {
    std::uint32_t id = 0;
    bool operator==(const UnknownSignedPreKey&) const = default;
  };
  struct UnknownOneTimePreKey {
    std::uint32_t id = 0;
    bool operator==(const UnknownOneTimePreKey&) const = default;
  };
  struct DecryptionFailed {
    bool operator==(const DecryptionFailed&) const = default;
  };
  struct SkippedMessageLimitExceeded {
    std::uint32_t limit = 0;
    bool operator==(const SkippedMessageLimitExceeded&) const = default;
  };
  struct InvalidInviteBundle {
    std::string message;
    bool operator==(const InvalidInviteBundle&) const = default;
  };
  struct KeyDerivation {
    std::string message;
    bool operator==(const KeyDerivation&) const = default;
  };
  struct EpochMismatch {
    std::uint64_t expected = 0;  // the local epoch
    std::uint64_t actual = 0;    // the epoch the packet names
    bool operator==(const EpochMismatch&) const = default;
  };
  struct PermissionDenied {
    std::string message;
    bool operator==(const PermissionDenied&) const = default;
  };
  struct Serialization {
    std::string message;
    bool operator==(const Serialization&) const = default;
  };

  using Variant = std::variant<InvalidKeyLength, InvalidSignature, PeerIdMismatch, NonContributoryDh,
                               UnknownSignedPreKey, UnknownOneTimePreKey, DecryptionFailed,
                               SkippedMessageLimitExceeded, InvalidInviteBundle, KeyDerivation, EpochMismatch,
                               PermissionDenied, Serialization>;

  enum class Kind {
    InvalidKeyLength,
    InvalidSignature,
    PeerIdMismatch,
    NonContributoryDh,
    UnknownSignedPreKey,
    UnknownOneTimePreKey,
    DecryptionFailed,
    SkippedMessageLimitExceeded,
    InvalidInviteBundle,
    KeyDerivation,
    EpochMismatch,
    PermissionDenied,
    Serialization,
  };

  // Implicit from any variant, so `return std::unexpected(CryptoError::DecryptionFailed{});` works.
  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, CryptoError>)
  CryptoError(V&& variant) : value_(std::forward<V>(variant)) {}

  const Variant& variant() const noexcept { return value_; }

  // The display text, e.g. "invalid key length: expected 32, got 31".
  std::string to_string() const;
  // The diagnostic form: the variant name with its payload,
  // e.g. `InvalidKeyLength { expected: 32, actual: 31 }` or `Serialization("bad")`.
  std::string debug_string() const;

  bool operator==(const CryptoError&) const = default;

 private:
  Variant value_;
};

template <class T>
using CryptoResult = std::expected<T, CryptoError>;

// Prints the display text (also what GoogleTest shows for a failed expectation).
std::ostream& operator<<(std::ostream& out, const CryptoError& error);

}  // namespace quorvane::crypto

// Formats as the display text; `{:?}` gives the diagnostic form.
template <>
struct fmt::formatter<quorvane::crypto::CryptoError> : quorvane::ErrorFormatter<quorvane::crypto::CryptoError> {};
