/*
 * Pins the exact texts of `StoreError`, its debug form, its source text and its variant numbering.
 * Errors are built both from lower errors, which wrap themselves in the matching variant, and from
 * the variants directly. The expected strings are complete outputs, so rewording a wrapped error's
 * own text can fail these tests too.
 */
#include "store/store_error.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quorvane::store {
namespace {

TEST(StoreError, DisplayTextsAreFixed) {
  const std::pair<StoreError, std::string> cases[] = {
      {StoreError(sqlite::SqliteError{SQLITE_NOTADB, "file is not a database"}),
       "database error: file is not a database"},
      {StoreError(crypto::CryptoError(crypto::CryptoError::DecryptionFailed{})),
       "crypto error: message authentication failed (ciphertext or header tampered)"},
      {StoreError(std::make_error_code(std::errc::permission_denied)), "io error: Permission denied"},
      {StoreError(json::ReadError{"missing field `salt`", json::Position{1, 9}}),
       "serialization error: missing field `salt` at line 1 column 9"},
      {StoreError::VaultLocked{}, "vault is locked; unlock with your passphrase first"},
      {StoreError::NotInitialized{}, "vault is not initialized yet"},
      {StoreError::InvalidPassphrase{}, "invalid passphrase"},
      {StoreError::ContactNotFound{"quor_abc"}, "contact quor_abc not found"},
      {StoreError::MissingContactBundle{"quor_abc"}, "no pre-key bundle available for contact quor_abc"},
      {StoreError::DuplicateEnvelope{"e1"}, "duplicate envelope already processed: e1"},
      {StoreError::SpaceNotFound{"spc_1"}, "workspace spc_1 not found"},
      {StoreError::ChannelNotFound{"ch_1"}, "channel ch_1 not found"},
      {StoreError::PermissionDenied{"only admins"}, "permission denied: only admins"},
      {StoreError::InvalidSpaceOperation{"Vault passphrase must be at least 4 characters"},
       "invalid workspace operation: Vault passphrase must be at least 4 characters"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.to_string(), text);
    EXPECT_EQ(fmt::format("{}", error), text);
  }
}

TEST(StoreError, DebugFormNamesTheVariant) {
  EXPECT_EQ(StoreError(StoreError::VaultLocked{}).debug_string(), "VaultLocked");
  // The quote inside the id must come out escaped, so that the end of the payload stays
  // recognisable.
  EXPECT_EQ(StoreError(StoreError::ContactNotFound{"quor_\"x"}).debug_string(), R"(ContactNotFound("quor_\"x"))");
  EXPECT_EQ(fmt::format("{:?}", StoreError(crypto::CryptoError(crypto::CryptoError::DecryptionFailed{}))),
            "Crypto(DecryptionFailed)");
  EXPECT_EQ(StoreError(sqlite::SqliteError{SQLITE_NOTADB, "file is not a database"}).debug_string(),
            R"(Sql(SqliteError { code: 26, message: "file is not a database" }))");
}

TEST(StoreError, OnlyWrappingVariantsHaveASource) {
  // The source is the lower error's own text. For SQLite it equals the display text; for the
  // crypto error below it lacks the leading `crypto error: `.
  EXPECT_EQ(StoreError(sqlite::SqliteError{SQLITE_BUSY, "database is locked"}).source_text(),
            "database error: database is locked");
  EXPECT_EQ(StoreError(crypto::CryptoError(crypto::CryptoError::KeyDerivation{"time cost is too small"}))
                .source_text(),
            "vault key derivation error: time cost is too small");
  EXPECT_EQ(StoreError(StoreError::InvalidPassphrase{}).source_text(), std::nullopt);
  // Carrying a message is not wrapping: this variant has a payload but no lower error.
  EXPECT_EQ(StoreError(StoreError::PermissionDenied{"x"}).source_text(), std::nullopt);
}

TEST(StoreError, KindFollowsDeclarationOrder) {
  // The variant list and the `Kind` enum are written separately and must stay in step. Indexes 0,
  // 3 and 13 are checked; an entry added to just one list ahead of the last one shifts
  // `InvalidSpaceOperation` and fails here.
  EXPECT_EQ(StoreError(sqlite::SqliteError{}).kind(), StoreError::Kind::Sql);
  EXPECT_EQ(StoreError(json::ReadError{"x", std::nullopt}).kind(), StoreError::Kind::Serialization);
  EXPECT_EQ(StoreError(StoreError::InvalidSpaceOperation{"x"}).kind(), StoreError::Kind::InvalidSpaceOperation);
  EXPECT_TRUE(StoreError(StoreError::VaultLocked{}).is<StoreError::VaultLocked>());
}

}  // namespace
}  // namespace quorvane::store
