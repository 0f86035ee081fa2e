/*
 * Turns a `StoreError` into its display line, its diagnostic form and the text of a wrapped lower
 * error. Each method visits the stored variant with a set of lambdas and formats the payload of
 * the alternative it finds. The first two methods name every alternative, so a new one does not
 * compile until it has a text in both, while `source_text()` ends in a catch-all. Stream output
 * reuses the display line.
 */
#include "store/store_error.hpp"

namespace quorvane::store {
namespace {

// Merges the lambdas into one callable. The using-declaration brings each `operator()` into the
// same scope; without it the call would be ambiguous between the bases.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// The `?` format adds the double quotes and escapes what is inside, so `quor_"x` becomes
// `"quor_\"x"`.
std::string quoted(const std::string& text) { return fmt::format("{:?}", text); }

}  // namespace

std::string StoreError::to_string() const {
  using E = StoreError;
  // `std::visit` needs the same return type from every lambda, so fixed texts are wrapped in
  // `std::string` instead of being returned as literals.
  return std::visit(
      Overloaded{
          [](const E::Sql& e) { return fmt::format("database error: {}", e.error.message); },
          [](const E::Crypto& e) { return fmt::format("crypto error: {}", e.error.to_string()); },
          [](const E::Io& e) { return fmt::format("io error: {}", e.error.message()); },
          [](const E::Serialization& e) { return fmt::format("serialization error: {}", e.error.to_string()); },
          [](const E::VaultLocked&) { return std::string("vault is locked; unlock with your passphrase first"); },
          [](const E::NotInitialized&) { return std::string("vault is not initialized yet"); },
          [](const E::InvalidPassphrase&) { return std::string("invalid passphrase"); },
          [](const E::ContactNotFound& e) { return fmt::format("contact {} not found", e.peer_id); },
          [](const E::MissingContactBundle& e) {
            return fmt::format("no pre-key bundle available for contact {}", e.peer_id);
          },
          [](const E::DuplicateEnvelope& e) {
            return fmt::format("duplicate envelope already processed: {}", e.envelope_id);
          },
          [](const E::SpaceNotFound& e) { return fmt::format("workspace {} not found", e.space_id); },
          [](const E::ChannelNotFound& e) { return fmt::format("channel {} not found", e.channel_id); },
          [](const E::PermissionDenied& e) { return fmt::format("permission denied: {}", e.message); },
          [](const E::InvalidSpaceOperation& e) { return fmt::format("invalid workspace operation: {}", e.message); },
      },
      value_);
}

std::string StoreError::debug_string() const {
  using E = StoreError;
  return std::visit(
      Overloaded{
          [](const E::Sql& e) {
            // Doubled braces print as single ones: code 26 gives `Sql(SqliteError { code: 26,
            // message: "..." })`.
            return fmt::format("Sql(SqliteError {{ code: {}, message: {} }})", e.error.code, quoted(e.error.message));
          },
          [](const E::Crypto& e) { return fmt::format("Crypto({})", e.error.debug_string()); },
          [](const E::Io& e) {
            // `value()` is the bare number; the error's category is not part of the text.
            return fmt::format("Io(Os {{ code: {}, message: {} }})", e.error.value(), quoted(e.error.message()));
          },
          [](const E::Serialization& e) {
            return fmt::format("Serialization(Error({}))", quoted(e.error.to_string()));
          },
          [](const E::VaultLocked&) { return std::string("VaultLocked"); },
          [](const E::NotInitialized&) { return std::string("NotInitialized"); },
          [](const E::InvalidPassphrase&) { return std::string("InvalidPassphrase"); },
          [](const E::ContactNotFound& e) { return fmt::format("ContactNotFound({})", quoted(e.peer_id)); },
          [](const E::MissingContactBundle& e) { return fmt::format("MissingContactBundle({})", quoted(e.peer_id)); },
          [](const E::DuplicateEnvelope& e) { return fmt::format("DuplicateEnvelope({})", quoted(e.envelope_id)); },
          [](const E::SpaceNotFound& e) { return fmt::format("SpaceNotFound({})", quoted(e.space_id)); },
          [](const E::ChannelNotFound& e) { return fmt::format("ChannelNotFound({})", quoted(e.channel_id)); },
          [](const E::PermissionDenied& e) { return fmt::format("PermissionDenied({})", quoted(e.message)); },
          [](const E::InvalidSpaceOperation& e) {
            return fmt::format("InvalidSpaceOperation({})", quoted(e.message));
          },
      },
      value_);
}

std::optional<std::string> StoreError::source_text() const {
  // Overload resolution prefers the exactly typed lambdas to the generic one, which answers for
  // the rest. A new alternative that wraps a lower error therefore compiles without a lambda here,
  // but reports no source. The return types are spelled out because a string and `nullopt` would
  // otherwise differ.
  return std::visit(
      Overloaded{
          [](const Sql& e) -> std::optional<std::string> { return e.error.to_string(); },
          [](const Crypto& e) -> std::optional<std::string> { return e.error.to_string(); },
          [](const Io& e) -> std::optional<std::string> { return e.error.message(); },
          [](const Serialization& e) -> std::optional<std::string> { return e.error.to_string(); },
          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
      },
      value_);
}

std::ostream& operator<<(std::ostream& out, const StoreError& error) { return out << error.to_string(); }

}  // namespace quorvane::store
