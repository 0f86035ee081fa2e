#pragma once
// Reads the columns of a statement's current row one after another and keeps
// the first failure, so a row of many columns is read first and checked once:
//
//   RowReader row(statement);
//   Record r{row.text(0), row.int64(1)};
//   if (auto failed = row.failure()) return std::unexpected(*failed);
//
// After a failure every further read gives an empty value.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "store/store_error.hpp"

namespace quorvane::store {

class RowReader {
 public:
  explicit RowReader(const sqlite::Statement& statement) noexcept : statement_(statement) {}

  std::string text(int column) { return take(statement_.column_text(column)); }
  std::int64_t int64(int column) { return take(statement_.column_int64(column)); }
  std::vector<std::uint8_t> blob(int column) { return take(statement_.column_blob(column)); }
  std::optional<std::string> optional_text(int column) { return take(statement_.column_optional_text(column)); }
  std::optional<std::int64_t> optional_int64(int column) { return take(statement_.column_optional_int64(column)); }
  std::optional<std::vector<std::uint8_t>> optional_blob(int column) {
    return take(statement_.column_optional_blob(column));
  }

  int column_count() const { return statement_.column_count(); }

  // The first failed read as `Sql`, none when every read succeeded.
  std::optional<StoreError> failure() const {
    if (!failure_) {
      return std::nullopt;
    }
    return StoreError(*failure_);
  }

 private:
  template <class T>
  T take(sqlite::Result<T> result) {
    if (failure_) {
      return T{};
    }
    if (!result) {
      failure_ = std::move(result.error());
      return T{};
    }
    return std::move(*result);
  }

  const sqlite::Statement& statement_;
  std::optional<sqlite::SqliteError> failure_;
};

}  // namespace quorvane::store
