#include "net/descriptor_limit.hpp"

#include <filesystem>
#include <system_error>

#include <sys/resource.h>

namespace quorvane::net {

namespace {

// Taken for a hard limit of "unlimited", which no soft limit may reach.
constexpr rlim_t kUnlimitedStandIn = 1 << 20;

std::size_t open_descriptors() {
  std::error_code error;
  std::size_t count = 0;
  // Linux lists them under /proc; macOS and the BSDs under /dev/fd.
  for (const char* listing : {"/proc/self/fd", "/dev/fd"}) {
    std::filesystem::directory_iterator entries(listing, error);
    if (error) continue;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
      if (error) break;
      ++count;
    }
    return count;
  }
  return 0;
}

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kUnlimitedStandIn : limit.rlim_max;
  if (raised.rlim_cur > limit.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &raised);
}

std::size_t free_descriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const auto most = limit.rlim_cur == RLIM_INFINITY ? kUnlimitedStandIn : limit.rlim_cur;
  const auto open = open_descriptors();
  return most > open ? static_cast<std::size_t>(most - open) : 0;
}

}  // namespace quorvane::net
