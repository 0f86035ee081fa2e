/*
 * Places a small header with a counter pointer in front of each file the underlying VFS opens and
 * passes the operations on. `open` finds the counter by file name and installs the method table,
 * whose `xSync` entry bumps it. Counters stay in the map after a file is closed, so reopening it
 * adds to the old total. The cost of a single step is therefore the difference between two
 * readings.
 */
#pragma once
// Counts the disk syncs SQLite asks for, file by file: while a `SyncCounter`
// lives it is the default VFS, and it hands every call to the VFS that was
// the default before, counting each file's syncs on the way. Only files
// opened while it lives are counted; it must outlive them (declare it before
// the vaults it watches).

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorvane::store::testing {

class SyncCounter {
 public:
  SyncCounter() : base_(sqlite3_vfs_find(nullptr)) {
    vfs_ = sqlite3_vfs{};
    // Version 2 covers `xCurrentTimeInt64`; the system-call hooks of version 3 are not offered and
    // stay null.
    vfs_.iVersion = 2;
    // SQLite allocates this many bytes per open file, so it must hold the header plus the base
    // VFS's own file structure.
    vfs_.szOsFile = static_cast<int>(sizeof(CountedFile)) + base_->szOsFile;
    vfs_.mxPathname = base_->mxPathname;
    vfs_.zName = "quorvane-sync-counter";
    vfs_.pAppData = this;
    vfs_.xOpen = &SyncCounter::open;
    vfs_.xDelete = [](sqlite3_vfs* vfs, const char* name, int sync_dir) {
      // The base VFS gets itself as the first argument, since its code expects its own structure
      // and `pAppData` there.
      return base(vfs)->xDelete(base(vfs), name, sync_dir);
    };
    vfs_.xAccess = [](sqlite3_vfs* vfs, const char* name, int flags, int* out) {
      return base(vfs)->xAccess(base(vfs), name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* vfs, const char* name, int size, char* out) {
      return base(vfs)->xFullPathname(base(vfs), name, size, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* vfs, const char* name) { return base(vfs)->xDlOpen(base(vfs), name); };
    vfs_.xDlError = [](sqlite3_vfs* vfs, int size, char* out) { base(vfs)->xDlError(base(vfs), size, out); };
    vfs_.xDlSym = [](sqlite3_vfs* vfs, void* handle, const char* symbol) {
      return base(vfs)->xDlSym(base(vfs), handle, symbol);
    };
    vfs_.xDlClose = [](sqlite3_vfs* vfs, void* handle) { base(vfs)->xDlClose(base(vfs), handle); };
    vfs_.xRandomness = [](sqlite3_vfs* vfs, int size, char* out) {
      return base(vfs)->xRandomness(base(vfs), size, out);
    };
    vfs_.xSleep = [](sqlite3_vfs* vfs, int micros) { return base(vfs)->xSleep(base(vfs), micros); };
    vfs_.xCurrentTime = [](sqlite3_vfs* vfs, double* out) { return base(vfs)->xCurrentTime(base(vfs), out); };
    vfs_.xGetLastError = [](sqlite3_vfs* vfs, int size, char* out) {
      return base(vfs)->xGetLastError(base(vfs), size, out);
    };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* vfs, sqlite3_int64* out) {
      return base(vfs)->xCurrentTimeInt64(base(vfs), out);
    };
    sqlite3_vfs_register(&vfs_, 1);
  }
  // SQLite keeps the address of `vfs_`, and `pAppData` points to this object, so it must not be
  // copied or moved.
  SyncCounter(const SyncCounter&) = delete;
  SyncCounter& operator=(const SyncCounter&) = delete;
  ~SyncCounter() {
    sqlite3_vfs_unregister(&vfs_);
    // Registering a VFS that is already known is allowed and makes it the default again.
    sqlite3_vfs_register(base_, 1);
  }

  // The syncs of the file at `path` so far.
  std::uint64_t syncs_of(const std::filesystem::path& path) {
    const std::scoped_lock lock(mutex_);
    // Keys are the names SQLite passed to `xOpen`, which are full paths. A relative path, or a
    // file not opened yet, finds nothing and reads as 0.
    const auto found = counts_.find(path.string());
    return found == counts_.end() ? 0 : found->second->load();
  }
  // The syncs of a database file and of its write-ahead log.
  std::uint64_t database_syncs(const std::filesystem::path& database) {
    std::filesystem::path log = database;
    // `+=` appends without a separator: `ann.db` becomes `ann.db-wal`. A rollback journal has
    // another name and is not in the sum.
    log += "-wal";
    return syncs_of(database) + syncs_of(log);
  }

 private:
  // Lies in front of the base VFS's own file, which follows it.
  struct CountedFile {
    // Must stay the first member: SQLite sees only a `sqlite3_file*`, and the callbacks cast it
    // back to `CountedFile`.
    sqlite3_file file;
    std::atomic<std::uint64_t>* syncs;
  };

  static sqlite3_vfs* base(sqlite3_vfs* vfs) { return static_cast<SyncCounter*>(vfs->pAppData)->base_; }
  static sqlite3_file* real(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + sizeof(CountedFile));
  }

  std::atomic<std::uint64_t>* counter_for(const char* name) {
    const std::scoped_lock lock(mutex_);
    // Files opened without a name, as SQLite does for temporary ones, share one counter.
    auto& slot = counts_[name == nullptr ? std::string() : std::string(name)];
    if (!slot) {
      slot = std::make_unique<std::atomic<std::uint64_t>>(0);
    }
    return slot.get();
  }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto& self = *static_cast<SyncCounter*>(vfs->pAppData);
    auto* counted = reinterpret_cast<CountedFile*>(file);
    // SQLite calls `xClose` whenever `pMethods` is set, even after a failed open. The header
    // therefore starts with null and gets its table exactly when the base file has one, whatever
    // `opened` says.
    counted->file.pMethods = nullptr;
    counted->syncs = self.counter_for(name);
    const int opened = self.base_->xOpen(self.base_, name, real(file), flags, out_flags);
    if (real(file)->pMethods != nullptr) {
      counted->file.pMethods = &kMethods;
    }
    return opened;
  }

  // Version 3 announces the shared-memory methods that write-ahead logging uses and the `xFetch`
  // pair. Calls are passed on without a look at the base file's own version, so that file has to
  // provide them too.
  static constexpr sqlite3_io_methods kMethods = {
      .iVersion = 3,
      .xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
      .xRead = [](sqlite3_file* f, void* out, int size, sqlite3_int64 at) {
        return real(f)->pMethods->xRead(real(f), out, size, at);
      },
      .xWrite = [](sqlite3_file* f, const void* in, int size, sqlite3_int64 at) {
        return real(f)->pMethods->xWrite(real(f), in, size, at);
      },
      .xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); },
      .xSync =
          [](sqlite3_file* f, int flags) {
            // Counted before the call, so a sync that fails counts as well, and a data-only sync
            // counts like a full one.
            reinterpret_cast<CountedFile*>(f)->syncs->fetch_add(1);
            return real(f)->pMethods->xSync(real(f), flags);
          },
      .xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); },
      .xLock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); },
      .xUnlock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); },
      .xCheckReservedLock = [](sqlite3_file* f,
                               int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
      .xFileControl = [](sqlite3_file* f, int op,
                         void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
      .xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
      .xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
      .xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
      },
      .xShmLock = [](sqlite3_file* f, int offset, int count,
                     int flags) { return real(f)->pMethods->xShmLock(real(f), offset, count, flags); },
      .xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
      .xShmUnmap = [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); },
      .xFetch = [](sqlite3_file* f, sqlite3_int64 at, int size, void** out) {
        return real(f)->pMethods->xFetch(real(f), at, size, out);
      },
      .xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* page) {
        return real(f)->pMethods->xUnfetch(real(f), at, page);
      },
  };

  sqlite3_vfs* base_;
  sqlite3_vfs vfs_;
  // Guards the map, not the numbers; those are atomic, so `xSync` takes no lock.
  std::mutex mutex_;
  // Open files hold raw pointers to these counters, so an entry must not be erased while a file
  // uses it.
  std::map<std::string, std::unique_ptr<std::atomic<std::uint64_t>>> counts_;
};

}  // namespace quorvane::store::testing
