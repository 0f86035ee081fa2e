#include "common/sqlite_wal_batching.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

namespace quorvane::sqlite {
namespace {

constexpr char kLayerName[] = "quorvane-wal-batching";

// A log frame starts with a header of this size; its second big-endian word
// is the database size in pages after a commit, and zero in every other frame.
constexpr int kFrameHeaderBytes = 24;

// Held log writes beyond this go out before more are held. SQLite's own
// unix layer cuts every write's length to 17 bits, so one write stays
// below 128 KiB; it also bounds the buffer of a large transaction.
constexpr std::size_t kMostBytesHeld = std::size_t{96} << 10;

bool is_commit_frame_header(const void* data, int amount) {
  if (amount != kFrameHeaderBytes) {
    return false;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

// The log writes not yet handed to the file: one contiguous run.
struct HeldWrites {
  std::vector<unsigned char> bytes;
  sqlite3_int64 offset = 0;
  // Where the page of a commit frame whose header went out is due. That
  // page, the commit's last write, goes out by itself.
  std::optional<sqlite3_int64> commit_page_offset;

  bool continues_at(sqlite3_int64 at) const {
    return bytes.empty() || at == offset + static_cast<sqlite3_int64>(bytes.size());
  }
};

// What SQLite sees as the file. The platform's own file object follows it
// in the same allocation; `held` exists for a write-ahead log only and is
// owned here, released when the file is closed (or its opening fails).
struct LayerFile {
  sqlite3_file base;
  sqlite3_file* platform;
  HeldWrites* held;
};
static_assert(sizeof(LayerFile) % 8 == 0, "the platform's file follows at an aligned offset");

LayerFile& layer(sqlite3_file* file) { return *reinterpret_cast<LayerFile*>(file); }
sqlite3_file* platform(sqlite3_file* file) { return layer(file).platform; }
const sqlite3_io_methods& platform_methods(sqlite3_file* file) { return *platform(file)->pMethods; }

// Hands everything held to the file. What was held is dropped even when
// the write fails: SQLite then fails the transaction and writes its frames
// again.
int write_out(sqlite3_file* file) {
  HeldWrites* held = layer(file).held;
  if (held == nullptr || held->bytes.empty()) {
    return SQLITE_OK;
  }
  const int rc = platform_methods(file).xWrite(platform(file), held->bytes.data(),
                                               static_cast<int>(held->bytes.size()), held->offset);
  held->bytes.clear();
  return rc;
}

// Adds one write to the held run, writing out first what it does not continue.
int hold(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  HeldWrites& held = *layer(file).held;
  const auto size = static_cast<std::size_t>(amount);
  if (!held.continues_at(offset) || held.bytes.size() + size > kMostBytesHeld) {
    if (const int rc = write_out(file); rc != SQLITE_OK) {
      return rc;
    }
  }
  if (size > kMostBytesHeld) {
    return platform_methods(file).xWrite(platform(file), data, amount, offset);
  }
  try {
    if (held.bytes.empty()) {
      held.offset = offset;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    held.bytes.insert(held.bytes.end(), bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    if (const int rc = write_out(file); rc != SQLITE_OK) {
      return rc;
    }
    return platform_methods(file).xWrite(platform(file), data, amount, offset);
  }
  return SQLITE_OK;
}

// ---- file methods: a log holds writes; everything else goes straight through ----

int close_file(sqlite3_file* file) {
  const int written = write_out(file);
  const int closed = platform_methods(file).xClose(platform(file));
  delete layer(file).held;
  layer(file).held = nullptr;
  return written != SQLITE_OK ? written : closed;
}

int read_file(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  if (const int rc = write_out(file); rc != SQLITE_OK) {
    return rc;
  }
  return platform_methods(file).xRead(platform(file), out, amount, offset);
}

int write_file(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  HeldWrites* held = layer(file).held;
  if (held == nullptr) {
    return platform_methods(file).xWrite(platform(file), data, amount, offset);
  }
  const bool is_commit_page = held->commit_page_offset == offset;
  held->commit_page_offset.reset();
  if (is_commit_page) {
    return platform_methods(file).xWrite(platform(file), data, amount, offset);
  }
  if (const int rc = hold(file, data, amount, offset); rc != SQLITE_OK) {
    return rc;
  }
  // A commit must be in the file when SQLite reports it done. Its header
  // goes out at once: SQLite may write it again (with new checksums) as the
  // commit's very last write, with no page after it.
  if (is_commit_frame_header(data, amount)) {
    held->commit_page_offset = offset + kFrameHeaderBytes;
    return write_out(file);
  }
  return SQLITE_OK;
}

int truncate_file(sqlite3_file* file, sqlite3_int64 size) {
  if (const int rc = write_out(file); rc != SQLITE_OK) {
    return rc;
  }
  return platform_methods(file).xTruncate(platform(file), size);
}

int sync_file(sqlite3_file* file, int flags) {
  if (const int rc = write_out(file); rc != SQLITE_OK) {
    return rc;
  }
  return platform_methods(file).xSync(platform(file), flags);
}

int file_size(sqlite3_file* file, sqlite3_int64* size) {
  if (const int rc = write_out(file); rc != SQLITE_OK) {
    return rc;
  }
  return platform_methods(file).xFileSize(platform(file), size);
}

int lock_file(sqlite3_file* file, int level) { return platform_methods(file).xLock(platform(file), level); }

int unlock_file(sqlite3_file* file, int level) {
  if (const int rc = write_out(file); rc != SQLITE_OK) {
    return rc;
  }
  return platform_methods(file).xUnlock(platform(file), level);
}

int check_reserved_lock(sqlite3_file* file, int* reserved) {
  return platform_methods(file).xCheckReservedLock(platform(file), reserved);
}

int file_control(sqlite3_file* file, int op, void* argument) {
  if (const int rc = write_out(file); rc != SQLITE_OK) {
    return rc;
  }
  return platform_methods(file).xFileControl(platform(file), op, argument);
}

int sector_size(sqlite3_file* file) { return platform_methods(file).xSectorSize(platform(file)); }

int device_characteristics(sqlite3_file* file) {
  return platform_methods(file).xDeviceCharacteristics(platform(file));
}

int shm_map(sqlite3_file* file, int region, int region_size, int extend, void volatile** out) {
  return platform_methods(file).xShmMap(platform(file), region, region_size, extend, out);
}

int shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  return platform_methods(file).xShmLock(platform(file), offset, count, flags);
}

void shm_barrier(sqlite3_file* file) { platform_methods(file).xShmBarrier(platform(file)); }

int shm_unmap(sqlite3_file* file, int delete_flag) {
  return platform_methods(file).xShmUnmap(platform(file), delete_flag);
}

int fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  if (const int rc = write_out(file); rc != SQLITE_OK) {
    return rc;
  }
  return platform_methods(file).xFetch(platform(file), offset, amount, out);
}

int unfetch(sqlite3_file* file, sqlite3_int64 offset, void* mapped) {
  return platform_methods(file).xUnfetch(platform(file), offset, mapped);
}

// A file offers exactly the method versions its platform file offers.
constexpr sqlite3_io_methods methods_of_version(int version) {
  sqlite3_io_methods methods{};
  methods.iVersion = version;
  methods.xClose = close_file;
  methods.xRead = read_file;
  methods.xWrite = write_file;
  methods.xTruncate = truncate_file;
  methods.xSync = sync_file;
  methods.xFileSize = file_size;
  methods.xLock = lock_file;
  methods.xUnlock = unlock_file;
  methods.xCheckReservedLock = check_reserved_lock;
  methods.xFileControl = file_control;
  methods.xSectorSize = sector_size;
  methods.xDeviceCharacteristics = device_characteristics;
  if (version >= 2) {
    methods.xShmMap = shm_map;
    methods.xShmLock = shm_lock;
    methods.xShmBarrier = shm_barrier;
    methods.xShmUnmap = shm_unmap;
  }
  if (version >= 3) {
    methods.xFetch = fetch;
    methods.xUnfetch = unfetch;
  }
  return methods;
}

constexpr std::array<sqlite3_io_methods, 3> kMethodsByVersion = {methods_of_version(1), methods_of_version(2),
                                                                  methods_of_version(3)};

// ---- the layer's own methods: opening wraps the file, the rest is the platform's ----

sqlite3_vfs* platform_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  LayerFile& opened = layer(file);
  opened.base.pMethods = nullptr;
  opened.platform = reinterpret_cast<sqlite3_file*>(&opened + 1);
  opened.held = nullptr;
  if ((flags & SQLITE_OPEN_WAL) != 0) {
    opened.held = new (std::nothrow) HeldWrites();
    if (opened.held == nullptr) {
      return SQLITE_NOMEM;
    }
  }
  sqlite3_vfs* below = platform_vfs(vfs);
  const int rc = below->xOpen(below, name, opened.platform, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite closes only files whose methods are set, and ours are not.
    if (opened.platform->pMethods != nullptr) {
      opened.platform->pMethods->xClose(opened.platform);
    }
    delete opened.held;
    opened.held = nullptr;
    return rc;
  }
  const int version = std::clamp(opened.platform->pMethods->iVersion, 1, 3);
  opened.base.pMethods = &kMethodsByVersion[static_cast<std::size_t>(version - 1)];
  return SQLITE_OK;
}

int delete_file(sqlite3_vfs* vfs, const char* name, int sync_directory) {
  return platform_vfs(vfs)->xDelete(platform_vfs(vfs), name, sync_directory);
}

int access_file(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  return platform_vfs(vfs)->xAccess(platform_vfs(vfs), name, flags, result);
}

int full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return platform_vfs(vfs)->xFullPathname(platform_vfs(vfs), name, size, out);
}

void* dl_open(sqlite3_vfs* vfs, const char* name) { return platform_vfs(vfs)->xDlOpen(platform_vfs(vfs), name); }

void dl_error(sqlite3_vfs* vfs, int size, char* out) { platform_vfs(vfs)->xDlError(platform_vfs(vfs), size, out); }

using Symbol = void (*)();
Symbol dl_sym(sqlite3_vfs* vfs, void* library, const char* symbol) {
  return platform_vfs(vfs)->xDlSym(platform_vfs(vfs), library, symbol);
}

void dl_close(sqlite3_vfs* vfs, void* library) { platform_vfs(vfs)->xDlClose(platform_vfs(vfs), library); }

int randomness(sqlite3_vfs* vfs, int size, char* out) {
  return platform_vfs(vfs)->xRandomness(platform_vfs(vfs), size, out);
}

int sleep_for(sqlite3_vfs* vfs, int microseconds) {
  return platform_vfs(vfs)->xSleep(platform_vfs(vfs), microseconds);
}

int current_time(sqlite3_vfs* vfs, double* out) { return platform_vfs(vfs)->xCurrentTime(platform_vfs(vfs), out); }

int last_error(sqlite3_vfs* vfs, int size, char* out) {
  return platform_vfs(vfs)->xGetLastError(platform_vfs(vfs), size, out);
}

int current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return platform_vfs(vfs)->xCurrentTimeInt64(platform_vfs(vfs), out);
}

int set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  return platform_vfs(vfs)->xSetSystemCall(platform_vfs(vfs), name, call);
}

sqlite3_syscall_ptr get_system_call(sqlite3_vfs* vfs, const char* name) {
  return platform_vfs(vfs)->xGetSystemCall(platform_vfs(vfs), name);
}

const char* next_system_call(sqlite3_vfs* vfs, const char* name) {
  return platform_vfs(vfs)->xNextSystemCall(platform_vfs(vfs), name);
}

// The layer's registration. SQLite keeps a pointer to `vfs_` for the rest of
// the process, so it lives in a function-local static and is never changed
// after construction.
class Registration {
 public:
  Registration() {
    // Before SQLite starts: nothing here reads its memory statistics, and
    // keeping them takes a process-wide lock around every allocation.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_vfs* below = sqlite3_vfs_find(nullptr);
    if (below == nullptr) {
      return;
    }
    vfs_.iVersion = std::min(below->iVersion, 3);
    vfs_.szOsFile = static_cast<int>(sizeof(LayerFile)) + below->szOsFile;
    vfs_.mxPathname = below->mxPathname;
    vfs_.zName = kLayerName;
    vfs_.pAppData = below;
    vfs_.xOpen = open_file;
    vfs_.xDelete = delete_file;
    vfs_.xAccess = access_file;
    vfs_.xFullPathname = full_pathname;
    vfs_.xDlOpen = dl_open;
    vfs_.xDlError = dl_error;
    vfs_.xDlSym = dl_sym;
    vfs_.xDlClose = dl_close;
    vfs_.xRandomness = randomness;
    vfs_.xSleep = sleep_for;
    vfs_.xCurrentTime = current_time;
    vfs_.xGetLastError = last_error;
    if (vfs_.iVersion >= 2) {
      vfs_.xCurrentTimeInt64 = current_time_int64;
    }
    if (vfs_.iVersion >= 3) {
      vfs_.xSetSystemCall = set_system_call;
      vfs_.xGetSystemCall = get_system_call;
      vfs_.xNextSystemCall = next_system_call;
    }
    registered_ = sqlite3_vfs_register(&vfs_, /*makeDflt=*/0) == SQLITE_OK;
  }

  const char* name() const noexcept { return registered_ ? kLayerName : nullptr; }

 private:
  sqlite3_vfs vfs_{};
  bool registered_ = false;
};

}  // namespace

const char* wal_batching_vfs_name() noexcept {
  static Registration registration;
  return registration.name();
}

}  // namespace quorvane::sqlite
