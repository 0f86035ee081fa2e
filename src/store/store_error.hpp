#pragma once
// The one error type of every vault operation, direct-message and workspace
// side alike. The page sees a failure only as `to_string()`, so the texts are
// fixed. Lower errors (SQLite, crypto, file system, JSON) convert implicitly,
// so `return std::unexpected(StoreError(sqlite_error));` needs no mapping code.

#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "common/error_value.hpp"
#include "common/json/read_error.hpp"
#include "common/sqlite.hpp"
#include "crypto/error.hpp"

namespace quorvane::store {

class StoreError : public ErrorVariantAccess<StoreError> {
 public:
  // Variants, in their fixed order (the order is the `kind()` index).
  struct Sql {
    sqlite::SqliteError error;
  };
  struct Crypto {
    crypto::CryptoError error;
  };
  struct Io {
    std::error_code error;
  };
  struct Serialization {
    json::ReadError error;  // a reader's error, or a writer's message without a position
  };
  struct VaultLocked {};
  struct NotInitialized {};
  struct InvalidPassphrase {};
  struct ContactNotFound {
    std::string peer_id;
  };
  struct MissingContactBundle {
    std::string peer_id;
  };
  struct DuplicateEnvelope {
    std::string envelope_id;
  };
  struct SpaceNotFound {
    std::string space_id;
  };
  struct ChannelNotFound {
    std::string channel_id;
  };
  struct PermissionDenied {
    std::string message;
  };
  // The store's general validation error: a sentence for the user.
  struct InvalidSpaceOperation {
    std::string message;
  };

  using Variant = std::variant<Sql, Crypto, Io, Serialization, VaultLocked, NotInitialized, InvalidPassphrase,
                               ContactNotFound, MissingContactBundle, DuplicateEnvelope, SpaceNotFound,
                               ChannelNotFound, PermissionDenied, InvalidSpaceOperation>;

  enum class Kind {
    Sql,
    Crypto,
    Io,
    Serialization,
    VaultLocked,
    NotInitialized,
    InvalidPassphrase,
    ContactNotFound,
    MissingContactBundle,
    DuplicateEnvelope,
    SpaceNotFound,
    ChannelNotFound,
    PermissionDenied,
    InvalidSpaceOperation,
  };

  // From any variant: `StoreError(StoreError::VaultLocked{})`.
  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, StoreError>)
  StoreError(V&& variant) : value_(std::forward<V>(variant)) {}  // NOLINT(google-explicit-constructor)

  // The automatic wrapping of lower errors.
  StoreError(sqlite::SqliteError error) : value_(Sql{std::move(error)}) {}               // NOLINT
  StoreError(crypto::CryptoError error) : value_(Crypto{std::move(error)}) {}            // NOLINT
  StoreError(std::error_code error) : value_(Io{error}) {}                               // NOLINT
  StoreError(json::ReadError error) : value_(Serialization{std::move(error)}) {}         // NOLINT

  const Variant& variant() const noexcept { return value_; }

  // The display text, e.g. "contact quor_… not found".
  std::string to_string() const;
  // The variant name, with its payload in parentheses unless it has none,
  // e.g. `VaultLocked` or `ContactNotFound("quor_…")`.
  std::string debug_string() const;
  // The display text of the wrapped lower error (Sql, Crypto, Io,
  // Serialization); absent for the variants that wrap nothing.
  std::optional<std::string> source_text() const;

 private:
  Variant value_;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// The refusals many operations share.
inline StoreError invalid(std::string_view sentence) {
  return StoreError(StoreError::InvalidSpaceOperation{std::string(sentence)});
}
inline StoreError permission_denied(std::string_view sentence) {
  return StoreError(StoreError::PermissionDenied{std::string(sentence)});
}
// `Crypto` carrying `DecryptionFailed`: stored or received content that does
// not open, or does not match what was announced.
inline StoreError decryption_failed() { return StoreError(crypto::CryptoError(crypto::CryptoError::DecryptionFailed{})); }

// Prints the display text (also what GoogleTest shows).
std::ostream& operator<<(std::ostream& out, const StoreError& error);

}  // namespace quorvane::store

// Formats as the display text; `{:?}` gives the diagnostic form.
template <>
struct fmt::formatter<quorvane::store::StoreError> : quorvane::ErrorFormatter<quorvane::store::StoreError> {};
