/*
 * Formats Unix milliseconds as RFC 3339 text and supplies the operating system's clock. Both
 * formatters split the time with to_civil and share date_and_time for the part up to the seconds;
 * they differ in how they write the fraction and the zone.
 */
#include "common/clock.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace quorvane {
namespace {

using Milliseconds = std::chrono::duration<std::int64_t, std::milli>;

struct CivilTime {
  int year;
  unsigned month, day, hour, minute, second, millisecond;
};

CivilTime to_civil(std::int64_t unix_ms) {
  using namespace std::chrono;
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z.
  constexpr std::int64_t kMinMs = -62167219200000;
  constexpr std::int64_t kMaxMs = 253402300799999;
  // Clamping comes before the split so that the year stays within the four digits the format has
  // room for.
  const sys_time<Milliseconds> time{Milliseconds{std::clamp(unix_ms, kMinMs, kMaxMs)}};
  // Floors instead of truncating, so times before the epoch keep a non-negative time of day: -1 ms
  // belongs to 1969-12-31 with 86399999 ms left over, which is 23:59:59.999.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<Milliseconds> clock{time - day};
  return {.year = static_cast<int>(date.year()),
          .month = static_cast<unsigned>(date.month()),
          .day = static_cast<unsigned>(date.day()),
          .hour = static_cast<unsigned>(clock.hours().count()),
          .minute = static_cast<unsigned>(clock.minutes().count()),
          .second = static_cast<unsigned>(clock.seconds().count()),
          .millisecond = static_cast<unsigned>(clock.subseconds().count())};
}

std::string date_and_time(const CivilTime& t) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

}  // namespace

std::string Clock::now() const {
  return rfc3339_utc(now_ms());
}

std::int64_t SystemClock::now_ms() const {
  using namespace std::chrono;
  return duration_cast<Milliseconds>(system_clock::now().time_since_epoch()).count();
}

Clock& system_clock() {
  // Built on the first call; the language makes this initialization happen once even when several
  // threads arrive together.
  static SystemClock clock;
  return clock;
}

std::string rfc3339_utc(std::int64_t unix_ms) {
  const CivilTime t = to_civil(unix_ms);
  return fmt::format("{}.{:03}Z", date_and_time(t), t.millisecond);
}

std::string rfc3339_utc_offset(std::int64_t unix_ms) {
  const CivilTime t = to_civil(unix_ms);
  if (t.millisecond == 0) {
    return fmt::format("{}+00:00", date_and_time(t));
  }
  return fmt::format("{}.{:03}+00:00", date_and_time(t), t.millisecond);
}

}  // namespace quorvane
