#pragma once
// A JSON value held whole in memory. Unlike a map-based DOM it keeps object
// members in text order and keeps repeated keys, so reading from it can still
// refuse a duplicate field.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvane::json {

struct Content;
using ContentArray = std::vector<Content>;
using ContentObject = std::vector<std::pair<std::string, Content>>;

struct Content {
  using Value = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                             ContentArray, ContentObject>;
  Value value;

  bool is_null() const { return std::holds_alternative<std::monostate>(value); }
  // The value as it appears in "invalid type" messages.
  std::string describe() const;
};

// Overwrites every string and number held in `content` with zeros; keys stay.
void wipe(Content& content) noexcept;

// Wipes a buffered value when it goes out of scope: buffered members may
// hold key material (the epoch secret of a commit).
class WipedOnExit {
 public:
  explicit WipedOnExit(Content& content) noexcept : content_(content) {}
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;
  ~WipedOnExit() { wipe(content_); }

 private:
  Content& content_;
};

// Converts a parsed nlohmann value (command arguments arrive that way).
Content content_from(const nlohmann::json& value);
Content content_from(const nlohmann::ordered_json& value);

}  // namespace quorvane::json
