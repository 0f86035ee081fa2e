#pragma once
// Looking up many ids with one statement: a query names them "IN ({})"
// with `id_parameters(first)`, and `for_each_row_among` binds them
// `kIdBatch` at a time, the last repeated to fill a batch, so one prepared
// statement serves any number of ids.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/codec.hpp"
#include "store/sql_steps.hpp"

namespace quorvane::store::sql {

inline constexpr int kIdBatch = 64;

// `ids` as one text bound to a parameter ?n, which "SELECT value FROM
// json_each(?n)" reads back as a list of any length.
inline std::string id_list(std::span<const std::string> ids) {
  return json::to_compact(std::vector<std::string>(ids.begin(), ids.end()));
}

// "?first, ?first+1, ..." for `kIdBatch` parameters.
inline std::string id_parameters(int first) {
  std::string text;
  for (int slot = 0; slot < kIdBatch; ++slot) {
    text += (slot == 0 ? "?" : ", ?") + std::to_string(first + slot);
  }
  return text;
}

// Runs `text` over `ids` a batch at a time and hands each row's columns to
// `visit`; a failed step or column read ends it as `Sql`. `args` bind to
// ?1, ?2, ... and the ids follow them. Each distinct id is in one batch
// only, so the rows about one id come from one run of the query, in its
// order, and none twice.
template <class Visit, class... Args>
StoreResult<void> for_each_row_among(sqlite::Database& db, std::string_view text, std::span<const std::string> ids,
                                     Visit visit, const Args&... args) {
  std::vector<std::string_view> distinct(ids.begin(), ids.end());
  std::ranges::sort(distinct);
  distinct.erase(std::ranges::unique(distinct).begin(), distinct.end());
  constexpr int kFirstId = static_cast<int>(sizeof...(Args)) + 1;
  for (std::size_t first = 0; first < distinct.size(); first += kIdBatch) {
    auto statement = prepare(db, text, args...);
    if (!statement) {
      return std::unexpected(std::move(statement.error()));
    }
    const std::size_t last = std::min(distinct.size(), first + kIdBatch) - 1;
    for (int slot = 0; slot < kIdBatch; ++slot) {
      const std::size_t at = std::min(first + static_cast<std::size_t>(slot), last);
      if (auto bound = statement->bind(kFirstId + slot, distinct[at]); !bound) {
        return std::unexpected(StoreError(std::move(bound.error())));
      }
    }
    for (;;) {
      auto row = next_row(*statement);
      if (!row) {
        return std::unexpected(std::move(row.error()));
      }
      if (!*row) {
        break;
      }
      RowReader columns(*statement);
      visit(columns);
      if (auto failed = columns.failure()) {
        return std::unexpected(std::move(*failed));
      }
    }
  }
  return {};
}

}  // namespace quorvane::store::sql
