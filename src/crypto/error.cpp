/*
 * Turns a `CryptoError` into text in two forms: a sentence for messages, and a constructor-like
 * form that names the error kind and quotes its text. Each form visits the stored variant with one
 * lambda per alternative. Stream output uses the sentence form.
 */
#include "crypto/error.hpp"


namespace quorvane::crypto {
namespace {

// Merges the lambdas into one callable whose overloads are chosen by argument type. `std::visit`
// needs a match for each alternative, so a new error kind without its own lambda in both visitors
// stops the build.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      // Escaping the backslash itself keeps the output unambiguous: a real newline becomes `\n`,
      // while a backslash followed by the letter n becomes `\\n`.
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Where `char` is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters without the cast. With it they are copied as they are, so UTF-8 text
        // stays intact.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Message texts are inserted here unescaped. The wording is compared literally by the envelope
// tests, prefix included.
std::string CryptoError::to_string() const {
  using E = CryptoError;
  return std::visit(
      Overloaded{
          [](const E::InvalidKeyLength& e) {
            return fmt::format("invalid key length: expected {}, got {}", e.expected, e.actual);
          },
          [](const E::InvalidSignature&) { return std::string("invalid cryptographic signature"); },
          [](const E::PeerIdMismatch&) { return std::string("peer identifier does not match public identity keys"); },
          [](const E::NonContributoryDh&) { return std::string("low-order Diffie-Hellman point rejected"); },
          [](const E::UnknownSignedPreKey& e) { return fmt::format("signed pre-key id {} not found", e.id); },
          [](const E::UnknownOneTimePreKey& e) {
            return fmt::format("one-time pre-key id {} not found or already consumed", e.id);
          },
          [](const E::DecryptionFailed&) {
            return std::string("message authentication failed (ciphertext or header tampered)");
          },
          [](const E::SkippedMessageLimitExceeded& e) {
            return fmt::format("skipped message window exceeded limit ({})", e.limit);
          },
          [](const E::InvalidInviteBundle& e) {
            return fmt::format("invalid or unsupported invite bundle: {}", e.message);
          },
          [](const E::KeyDerivation& e) { return fmt::format("vault key derivation error: {}", e.message); },
          [](const E::EpochMismatch& e) {
            // `expected` is shown as the local epoch and `actual` as the packet's, so whoever
            // builds the error must fill them in that way round.
            return fmt::format("group epoch mismatch: local epoch {}, packet epoch {}", e.expected, e.actual);
          },
          [](const E::PermissionDenied& e) { return fmt::format("permission denied: {}", e.message); },
          [](const E::Serialization& e) { return fmt::format("serialization error: {}", e.message); },
      },
      value_);
}

// Text goes through `quoted`, so a serialization error with the message `bad "x"` reads
// `Serialization("bad \"x\"")` and stays on one line even if the message holds a newline.
std::string CryptoError::debug_string() const {
  using E = CryptoError;
  return std::visit(
      Overloaded{
          [](const E::InvalidKeyLength& e) {
            return fmt::format("InvalidKeyLength {{ expected: {}, actual: {} }}", e.expected, e.actual);
          },
          [](const E::InvalidSignature&) { return std::string("InvalidSignature"); },
          [](const E::PeerIdMismatch&) { return std::string("PeerIdMismatch"); },
          [](const E::NonContributoryDh&) { return std::string("NonContributoryDh"); },
          [](const E::UnknownSignedPreKey& e) { return fmt::format("UnknownSignedPreKey({})", e.id); },
          [](const E::UnknownOneTimePreKey& e) { return fmt::format("UnknownOneTimePreKey({})", e.id); },
          [](const E::DecryptionFailed&) { return std::string("DecryptionFailed"); },
          [](const E::SkippedMessageLimitExceeded& e) {
            return fmt::format("SkippedMessageLimitExceeded({})", e.limit);
          },
          [](const E::InvalidInviteBundle& e) { return "InvalidInviteBundle(" + quoted(e.message) + ")"; },
          [](const E::KeyDerivation& e) { return "KeyDerivation(" + quoted(e.message) + ")"; },
          [](const E::EpochMismatch& e) {
            return fmt::format("EpochMismatch {{ expected: {}, actual: {} }}", e.expected, e.actual);
          },
          [](const E::PermissionDenied& e) { return "PermissionDenied(" + quoted(e.message) + ")"; },
          [](const E::Serialization& e) { return "Serialization(" + quoted(e.message) + ")"; },
      },
      value_);
}

std::ostream& operator<<(std::ostream& out, const CryptoError& error) { return out << error.to_string(); }

}  // namespace quorvane::crypto
