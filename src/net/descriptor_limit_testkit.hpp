#pragma once
// For tests and benchmarks: this process's descriptor limit set for a while,
// so a case sees the limit a machine of another kind would give it.

#include <sys/resource.h>

#include <optional>

namespace quorvane::net::testing {

// Sets the soft limit to `wanted` (the hard limit when that is lower) for its
// lifetime, and restores both limits after; none leaves them as they are.
class SoftDescriptorLimit {
 public:
  explicit SoftDescriptorLimit(std::optional<rlim_t> wanted) {
    if (!wanted || ::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit changed = saved_;
    changed.rlim_cur = *wanted < saved_.rlim_max ? *wanted : saved_.rlim_max;
    changed_ = ::setrlimit(RLIMIT_NOFILE, &changed) == 0;
  }
  ~SoftDescriptorLimit() {
    if (changed_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
  SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;

  bool changed() const { return changed_; }
  // The hard limit when this was made.
  rlim_t hard() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
  bool changed_ = false;
};

}  // namespace quorvane::net::testing
