/*
 * Tries to leave a database file, created if absent, and its -wal and -shm companions open to
 * their owner alone; failures are ignored, and companions that do not exist are not created.
 */
#include "common/private_database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {

namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

}  // namespace

void prepare_private_database(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly);
  if (fd >= 0) {
    // The mode given to open applies only to a file it creates, so an existing one is tightened
    // here.
    static_cast<void>(::fchmod(fd, kOwnerOnly));
    ::close(fd);
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path side = path;
    side += suffix;
    static_cast<void>(::chmod(side.c_str(), kOwnerOnly));
  }
}

}  // namespace quorvane
