#pragma once
// Small steps shared by the vault's statements: prepare, bind and run with
// SQLite failures already turned into `StoreError::Sql`.

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/sqlite.hpp"
#include "store/store_error.hpp"

namespace quorvane::store::sql {

template <class T>
StoreResult<T> lift(sqlite::Result<T> result) {
  if (!result) {
    return std::unexpected(StoreError(std::move(result.error())));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Prepares `text` and binds the arguments to ?1, ?2, ... in order.
template <class... Args>
StoreResult<sqlite::Statement> prepare(sqlite::Database& db, std::string_view text, const Args&... args) {
  auto statement = db.prepare(text);
  if (!statement) {
    return std::unexpected(StoreError(std::move(statement.error())));
  }
  if constexpr (sizeof...(Args) > 0) {
    int index = 0;
    sqlite::Result<void> bound;
    const auto bind_next = [&](const auto& arg) {
      bound = statement->bind(++index, arg);
      return bound.has_value();
    };
    static_cast<void>((bind_next(args) && ...));
    if (!bound) {
      return std::unexpected(StoreError(std::move(bound.error())));
    }
  }
  return std::move(*statement);
}

// Runs a statement that returns no rows (INSERT, UPDATE, DELETE).
template <class... Args>
StoreResult<void> execute(sqlite::Database& db, std::string_view text, const Args&... args) {
  auto statement = prepare(db, text, args...);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (auto step = statement->step(); !step) {
    return std::unexpected(StoreError(std::move(step.error())));
  }
  return {};
}

// Steps to the next row: true for a row, false at the end.
inline StoreResult<bool> next_row(sqlite::Statement& statement) {
  auto step = statement.step();
  if (!step) {
    return std::unexpected(StoreError(std::move(step.error())));
  }
  return *step == sqlite::StepResult::Row;
}

}  // namespace quorvane::store::sql
