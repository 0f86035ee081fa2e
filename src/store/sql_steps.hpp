#pragma once
// Small steps shared by the vault's statements: prepare, bind and run with
// SQLite failures already turned into `StoreError::Sql`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "store/row_reader.hpp"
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

// Whether a query gives any row.
template <class... Args>
StoreResult<bool> exists(sqlite::Database& db, std::string_view text, const Args&... args) {
  auto statement = prepare(db, text, args...);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  return next_row(*statement);
}

// Runs a query and gives its statement standing on the first row, for a
// reader of its own; none without a row.
template <class... Args>
StoreResult<std::optional<sqlite::Statement>> first_row(sqlite::Database& db, std::string_view text,
                                                        const Args&... args) {
  auto statement = prepare(db, text, args...);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  auto row = next_row(*statement);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  if (!*row) {
    return std::optional<sqlite::Statement>{};
  }
  return std::optional<sqlite::Statement>{std::move(*statement)};
}

// Runs a query that gives at most one row: none without a row, otherwise
// what `read` makes of the row's columns; a failed column read is `Sql`.
template <class Read, class... Args>
auto query_optional(sqlite::Database& db, std::string_view text, Read read, const Args&... args)
    -> StoreResult<std::optional<std::invoke_result_t<Read&, RowReader&>>> {
  using Row = std::invoke_result_t<Read&, RowReader&>;
  auto statement = first_row(db, text, args...);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  if (!*statement) {
    return std::optional<Row>{};
  }
  RowReader columns(**statement);
  Row value = read(columns);
  if (auto failed = columns.failure()) {
    return std::unexpected(std::move(*failed));
  }
  return std::optional<Row>(std::move(value));
}

// The first column of a query's first row as an integer, 0 when there is
// no row or anything fails: for counts where a failure may read as none.
template <class... Args>
std::int64_t int64_or_zero(sqlite::Database& db, std::string_view text, const Args&... args) {
  const auto value = query_optional(db, text, [](RowReader& columns) { return columns.int64(0); }, args...);
  return value && *value ? **value : 0;
}

// Runs a query and hands each row's columns to `visit`, in order. `visit`
// returns nothing, or a `StoreResult<void>` whose failure ends the loop;
// a failed step or column read ends it as `Sql`.
template <class Visit, class... Args>
StoreResult<void> for_each_row(sqlite::Database& db, std::string_view text, Visit visit, const Args&... args) {
  auto statement = prepare(db, text, args...);
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  for (;;) {
    auto row = next_row(*statement);
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) {
      return {};
    }
    RowReader columns(*statement);
    if constexpr (std::is_void_v<std::invoke_result_t<Visit&, RowReader&>>) {
      visit(columns);
      if (auto failed = columns.failure()) {
        return std::unexpected(std::move(*failed));
      }
    } else {
      auto visited = visit(columns);
      if (auto failed = columns.failure()) {
        return std::unexpected(std::move(*failed));
      }
      if (!visited) {
        return std::unexpected(std::move(visited.error()));
      }
    }
  }
}

// Every row of a query as what `read` makes of its columns, in order.
template <class Read, class... Args>
auto query_rows(sqlite::Database& db, std::string_view text, Read read, const Args&... args)
    -> StoreResult<std::vector<std::invoke_result_t<Read&, RowReader&>>> {
  std::vector<std::invoke_result_t<Read&, RowReader&>> rows;
  auto done = for_each_row(
      db, text, [&](RowReader& columns) { rows.push_back(read(columns)); }, args...);
  if (!done) {
    return std::unexpected(std::move(done.error()));
  }
  return rows;
}

}  // namespace quorvane::store::sql
