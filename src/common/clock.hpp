#pragma once
// Wall-clock time as Unix milliseconds. Code that reads the time takes a
// `Clock&` so tests can hold or move time without sleeping.

#include <atomic>
#include <cstdint>
#include <string>

namespace quorvane {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01T00:00:00Z (negative before it).
  virtual std::int64_t now_ms() const = 0;
  // The current time as `rfc3339_utc` text.
  std::string now() const;
};

// The operating system's real-time clock.
class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override;
};

// A clock that moves only when told to; safe to use from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_ms = 0) : now_ms_(start_ms) {}
  std::int64_t now_ms() const override { return now_ms_.load(); }
  void set_ms(std::int64_t ms) { now_ms_.store(ms); }
  void advance_ms(std::int64_t delta_ms) { now_ms_.fetch_add(delta_ms); }

 private:
  std::atomic<std::int64_t> now_ms_;
};

// A shared `SystemClock` (it holds no state).
Clock& system_clock();

// RFC 3339 in UTC with exactly three fraction digits and "Z",
// e.g. "2026-12-13T14:08:02.123Z". Years before 0 or after 9999 are not
// representable in RFC 3339; they are clamped to that range.
std::string rfc3339_utc(std::int64_t unix_ms);

// RFC 3339 in UTC with the numeric offset "+00:00" and a fraction only when
// the time is not a whole second, e.g. "2026-12-13T14:08:02.123+00:00" or
// "2026-12-13T14:08:02+00:00". Same clamping as `rfc3339_utc`.
std::string rfc3339_utc_offset(std::int64_t unix_ms);

}  // namespace quorvane
